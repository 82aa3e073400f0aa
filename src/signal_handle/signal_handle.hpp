#pragma once
// What the running instance does with a launch forwarded by a second process,
// and the termination-signal pipe of the event loop.

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/shell.hpp"

namespace velto::signal_handle {

// Turns a forwarded argument list into one action (main thread):
// "--toggle-transcription" > "--toggle-post-process" > "--cancel" > show the
// main window. Toggles go to the TranscriptionCoordinator in the shared state
// as a press ("CLI", toggle, 0 ms, instant); without a coordinator the warning
// "TranscriptionCoordinator not initialized" is logged and the toggle dropped.
void handle_second_instance_args(const platform::shell::AppHandle& app,
                                 const std::vector<std::string>& args, const std::string& cwd);

// The cancel operation used for "--cancel". The pipeline installs its own;
// until then the default logs the cancellation lines (nothing is running).
using CancelOperation = std::function<void(const platform::shell::AppHandle&)>;
void set_cancel_operation(CancelOperation op);
void cancel_current_operation(const platform::shell::AppHandle& app);

// Installs SIGTERM, SIGINT and SIGHUP handlers that write to a pipe and
// returns its read end (the event loop ends when it becomes readable).
// Idempotent; -1 on failure.
int termination_signal_fd();
// The number of the signal that made the pipe readable (SIGTERM, SIGINT,
// SIGHUP), or 0 when nothing could be read. Does not block.
int take_termination_signal(int fd);

// Watches the termination-signal pipe `fd` while the program ends in order,
// on a thread of its own. Every signal counts, those that came before the
// watch too (the one that began the end): once two have come, as a user
// presses Ctrl+C again to stop waiting, `cut_short` runs on that thread with
// the last signal's number. It is expected to end the process. The watch
// ends when this goes (bounded: the thread only polls).
class SecondSignal {
 public:
  SecondSignal(int fd, std::function<void(int)> cut_short);
  ~SecondSignal();
  SecondSignal(const SecondSignal&) = delete;
  SecondSignal& operator=(const SecondSignal&) = delete;

 private:
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace velto::signal_handle
