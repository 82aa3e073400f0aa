#include "signal_handle/coordinator_seam.hpp"

#include "logging/log.hpp"

namespace velto::coordinator {

bool InputChannel::send(Input input) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(input));
  }
  cv_.notify_one();
  return true;
}

std::optional<Input> InputChannel::try_recv() {
  std::lock_guard<std::mutex> lk(mu_);
  if (queue_.empty()) return std::nullopt;
  Input in = std::move(queue_.front());
  queue_.pop_front();
  return in;
}

std::optional<Input> InputChannel::recv_for(utils::Clock& clock, utils::Clock::Duration bound) {
  std::unique_lock<std::mutex> lk(mu_);
  clock.wait_for(lk, cv_, bound, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return std::nullopt;
  Input in = std::move(queue_.front());
  queue_.pop_front();
  return in;
}

void InputChannel::close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool InputChannel::closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

std::size_t InputChannel::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return queue_.size();
}

TranscriptionCoordinator::TranscriptionCoordinator(std::shared_ptr<utils::Clock> clock)
    : clock_(std::move(clock)), channel_(std::make_shared<InputChannel>()) {}

void TranscriptionCoordinator::send_input(std::string binding_id, std::string shortcut, bool pressed,
                                          bool key_repeat, ActivationMode mode,
                                          std::uint64_t hold_threshold_ms, bool instant) {
  Input in;
  in.binding_id = std::move(binding_id);
  in.shortcut = std::move(shortcut);
  in.pressed = pressed;
  in.key_repeat = key_repeat;
  in.mode = mode;
  in.hold_threshold_ms = hold_threshold_ms;
  in.instant = instant;
  in.stamped = clock_->now();
  const std::string binding = in.binding_id;
  const std::string source = in.shortcut;
  if (!channel_->send(std::move(in))) {
    log::warn("velto_app_lib::transcription_coordinator", "Transcription coordinator channel closed");
    return;
  }
  log::debug("velto_app_lib::transcription_coordinator", "Coordinator input queued: binding={} source={} pressed={}",
             binding, source, pressed);
}

}  // namespace velto::coordinator
