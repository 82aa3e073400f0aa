#pragma once
// A main-thread task loop: FIFO tasks posted from any thread, an exit request
// from any thread, and optional file descriptors watched for readability.
// Shared by the headless and fake shells.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace velto::platform::shell {

class TaskLoop {
 public:
  TaskLoop();
  ~TaskLoop();
  TaskLoop(const TaskLoop&) = delete;
  TaskLoop& operator=(const TaskLoop&) = delete;

  // Any thread; never blocks.
  void post(std::function<void()> task);
  // Any thread. The first request wins; later ones are ignored.
  void request_exit(int status);
  std::optional<int> exit_requested() const;

  // Calls `on_ready` on the loop thread whenever `fd` is readable. Register
  // before run().
  void watch_fd(int fd, std::function<void()> on_ready);

  // Runs `on_start`, then tasks and watched fds until an exit is requested;
  // returns the status. Tasks still queued at exit are dropped.
  int run(const std::function<void()>& on_start);

  // Runs the tasks queued so far (tests without a running loop).
  std::size_t run_pending();

 private:
  int wake_fd_ = -1;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_;
  std::vector<std::pair<int, std::function<void()>>> watched_;
};

}  // namespace velto::platform::shell
