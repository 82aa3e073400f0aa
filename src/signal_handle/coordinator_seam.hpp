#pragma once
// The coordinator's input side, in the shared state: the shortcut handler
// and second-instance forwarding send their inputs here. Once the
// coordinator is connected, each input goes straight onto the coordinator's
// own channel on the sender's thread, so that presses, releases, cancels and
// "pipeline finished" notices reach it in one order, the order they were
// sent. Inputs sent before it is connected wait on this seam's channel and
// go first when it is.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "utils/clock.hpp"
#include "utils/channel.hpp"

namespace velto::coordinator {

enum class ActivationMode { Toggle, PushToTalk, HoldOrToggle };

struct Input {
  std::string binding_id;
  std::string shortcut;
  bool pressed = false;
  bool key_repeat = false;
  ActivationMode mode = ActivationMode::Toggle;
  std::uint64_t hold_threshold_ms = 0;
  bool instant = false;
  std::chrono::steady_clock::time_point stamped{};
};

// Inputs wait here until the coordinator is connected.
using InputChannel = utils::Channel<Input>;
// Where inputs go once the coordinator is connected (called with the seam's
// lock held, so it must only queue).
using InputSink = std::function<void(Input)>;

// The coordinator as the rest of the program reaches it.
class TranscriptionCoordinator {
 public:
  explicit TranscriptionCoordinator(std::shared_ptr<utils::Clock> clock = utils::real_clock_ptr());

  // Queues one input, stamped with the current time, and returns at once.
  // A closed channel logs "Transcription coordinator channel closed" and
  // drops the input.
  void send_input(std::string binding_id, std::string shortcut, bool pressed, bool key_repeat,
                  ActivationMode mode, std::uint64_t hold_threshold_ms, bool instant);

  // Hands the waiting inputs to `sink`, in order, and every later one as it
  // is sent.
  void connect(InputSink sink);

  InputChannel& channel() { return *channel_; }

 private:
  std::shared_ptr<utils::Clock> clock_;
  std::shared_ptr<InputChannel> channel_;
  std::mutex mu_;
  InputSink sink_;  // guarded by mu_
};

}  // namespace velto::coordinator
