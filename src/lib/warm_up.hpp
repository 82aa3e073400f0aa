#pragma once
// The start-up warm-up: the normal-mode set-up starts it once, after the
// transcription manager has been placed in the shared state, and does not
// wait for it.
//
// On its own thread ("warm-up") it builds the process-wide HTTP client (so
// that the first pool is ready before the first rewrite or model listing;
// libcurl's global set-up has been done on the main thread before any thread
// started), then runs the transcription manager's start-up GPU policy and
// asks it for the compute devices once, discarding the list: the engine's
// device probe (and the ARM64 answer) are then cached before the first
// dictation or settings page needs them.
//
// The thread is owned: a WarmUp in the shared state holds it, and the run
// ends by finish_warm_up(), which joins it (waiting at most kWarmUpExitBound;
// a thread still inside the engine by then is left running, with a warning,
// and the program ends without static destructors). The thread holds the
// transcription manager, never the shell, so the shell's state (and the
// WarmUp with it) is never destroyed on the thread itself.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/shell/shell.hpp"

namespace velto::transcription {
class TranscriptionManager;
}

namespace velto::app {

inline constexpr std::chrono::seconds kWarmUpExitBound{5};

// The thread's body. A missing transcription manager stops the process with
// a message naming it (a set-up fault).
void warm_up_thread_body(const platform::shell::AppHandle& app);

// The owner of the warm-up thread.
class WarmUp {
 public:
  explicit WarmUp(std::shared_ptr<transcription::TranscriptionManager> manager);
  ~WarmUp();  // finish(kWarmUpExitBound)
  WarmUp(const WarmUp&) = delete;
  WarmUp& operator=(const WarmUp&) = delete;

  // Whether the thread runs (false when it could not be started).
  bool started() const { return thread_.joinable() || finished_; }
  // Waits at most `bound` for the thread to end and joins it; true when it
  // ended. A thread still running after `bound` is detached with a warning.
  bool finish(std::chrono::milliseconds bound);

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Done> done_ = std::make_shared<Done>();
  std::thread thread_;
  bool finished_ = false;
};

// Starts the warm-up thread and places its owner in the shared state; a
// thread that cannot be started is logged and the warm-up is skipped
// (everything it fills is also filled on first use).
void start_warm_up_thread(platform::shell::AppHandle app);

// Joins the warm-up thread of `app`, if one was started (see WarmUp::finish
// with kWarmUpExitBound).
void finish_warm_up(const platform::shell::AppHandle& app);

}  // namespace velto::app
