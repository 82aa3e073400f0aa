/*
 * Stamps each input with the clock's time and passes it to the connected sink, or queues it on the
 * channel while there is none. One mutex covers both that choice and the hand-over in connect, so
 * the two routes cannot interleave.
 */
#include "signal_handle/coordinator_seam.hpp"

#include "logging/log.hpp"

namespace velto::coordinator {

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
  // Copied first because the input is moved away below, while the debug line still needs both
  // strings.
  const std::string binding = in.binding_id;
  const std::string source = in.shortcut;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (sink_) {
      sink_(std::move(in));
    } else if (!channel_->send(std::move(in))) {
      log::warn("velto_app_lib::transcription_coordinator", "Transcription coordinator channel closed");
      return;
    }
  }
  log::debug("velto_app_lib::transcription_coordinator", "Coordinator input queued: binding={} source={} pressed={}",
             binding, source, pressed);
}

void TranscriptionCoordinator::connect(InputSink sink) {
  // Held across drain and assignment: an input sent between them would otherwise stay queued with
  // nobody left to drain it.
  std::lock_guard<std::mutex> lk(mu_);
  while (auto waiting = channel_->try_recv()) sink(std::move(*waiting));
  sink_ = std::move(sink);
}

}  // namespace velto::coordinator
