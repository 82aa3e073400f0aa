#pragma once
// The first-audio signal of one recording: the sink sends one message when
// the first chunk arrives; the receiver also learns when the sending side
// was dropped without sending (the recording never delivered).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "utils/clock.hpp"

namespace velto::managers::audio {

class FirstAudioReceiver;

class FirstAudioSender {
 public:
  FirstAudioSender() = default;
  FirstAudioSender(FirstAudioSender&&) noexcept = default;
  FirstAudioSender& operator=(FirstAudioSender&& other) noexcept;
  ~FirstAudioSender();
  // Sends the one message (a receiver that is gone is ignored) and closes.
  void send();
  explicit operator bool() const { return state_ != nullptr; }

  struct State;

 private:
  friend std::pair<FirstAudioSender, FirstAudioReceiver> make_first_audio_channel();
  std::shared_ptr<State> state_;
  friend class FirstAudioReceiver;
};

class FirstAudioReceiver {
 public:
  enum class Status { Received, Closed, Pending };
  FirstAudioReceiver() = default;

  // Without waiting.
  Status poll() const;
  // Waits on `clock` for at most `bound`; Pending when the bound passed.
  Status wait_for(utils::Clock& clock, std::chrono::nanoseconds bound) const;

 private:
  friend std::pair<FirstAudioSender, FirstAudioReceiver> make_first_audio_channel();
  std::shared_ptr<FirstAudioSender::State> state_;
};

std::pair<FirstAudioSender, FirstAudioReceiver> make_first_audio_channel();

}  // namespace velto::managers::audio
