#pragma once
// The coordinator's input side: records queued on a channel in the shared
// state. The coordinator thread (added with the transcription pipeline)
// consumes them in order; until then they wait on the channel.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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

// Forwarded inputs wait here for the coordinator.
using InputChannel = utils::Channel<Input>;

// The coordinator as the rest of the program reaches it.
class TranscriptionCoordinator {
 public:
  explicit TranscriptionCoordinator(std::shared_ptr<utils::Clock> clock = utils::real_clock_ptr());

  // Queues one input, stamped with the current time, and returns at once.
  // A closed channel logs "Transcription coordinator channel closed" and
  // drops the input.
  void send_input(std::string binding_id, std::string shortcut, bool pressed, bool key_repeat,
                  ActivationMode mode, std::uint64_t hold_threshold_ms, bool instant);

  InputChannel& channel() { return *channel_; }

 private:
  std::shared_ptr<utils::Clock> clock_;
  std::shared_ptr<InputChannel> channel_;
};

}  // namespace velto::coordinator
