/*
 * Implements a one-shot signal between a sender and a receiver that share one mutex-guarded state.
 * Sending, overwriting and destroying the sender all end in the same closing step, which wakes a
 * waiter, and the receiver tells delivery from abandonment by the two flags.
 */
#include "managers/audio/first_audio.hpp"

namespace velto::managers::audio {

struct FirstAudioSender::State {
  std::mutex mu;
  std::condition_variable cv;
  bool sent = false;
  bool closed = false;
};

namespace {
void close_state(const std::shared_ptr<FirstAudioSender::State>& s, bool send) {
  if (!s) return;
  {
    std::lock_guard lk(s->mu);
    if (send) s->sent = true;
    s->closed = true;
  }
  s->cv.notify_all();
}
}  // namespace

FirstAudioSender& FirstAudioSender::operator=(FirstAudioSender&& other) noexcept {
  if (this != &other) {
    // The receiver of the overwritten sender learns Closed here instead of waiting out its bound.
    close_state(state_, false);
    state_ = std::move(other.state_);
  }
  return *this;
}

FirstAudioSender::~FirstAudioSender() { close_state(state_, false); }

void FirstAudioSender::send() {
  close_state(state_, true);
  // With the state let go, the destructor has nothing left to close.
  state_.reset();
}

FirstAudioReceiver::Status FirstAudioReceiver::poll() const {
  if (!state_) return Status::Closed;
  std::lock_guard lk(state_->mu);
  if (state_->sent) return Status::Received;
  return state_->closed ? Status::Closed : Status::Pending;
}

FirstAudioReceiver::Status FirstAudioReceiver::wait_for(utils::Clock& clock, std::chrono::nanoseconds bound) const {
  if (!state_) return Status::Closed;
  std::unique_lock lk(state_->mu);
  // A send sets closed as well, so this one condition covers both endings.
  clock.wait_for(lk, state_->cv, bound, [&] { return state_->closed; });
  if (state_->sent) return Status::Received;
  return state_->closed ? Status::Closed : Status::Pending;
}

std::pair<FirstAudioSender, FirstAudioReceiver> make_first_audio_channel() {
  auto s = std::make_shared<FirstAudioSender::State>();
  FirstAudioSender tx;
  tx.state_ = s;
  FirstAudioReceiver rx;
  rx.state_ = s;
  return {std::move(tx), std::move(rx)};
}

}  // namespace velto::managers::audio
