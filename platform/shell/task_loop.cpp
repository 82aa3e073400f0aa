/*
 * Runs work on one thread for callers on others: posting a task or asking for an exit stores it
 * under the mutex, then writes to an eventfd that wakes the poll in the loop. Each turn runs the
 * queued tasks, checks for an exit, sleeps in poll and then calls the handlers of ready
 * descriptors.
 */
#include "platform/shell/task_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velto::platform::shell {

TaskLoop::TaskLoop() { wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

TaskLoop::~TaskLoop() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

namespace {
void signal_fd(int fd) {
  if (fd < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}
void drain_fd(int fd) {
  // One read resets the eventfd counter to zero, so three posts before it cost one wakeup.
  std::uint64_t v;
  [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}
}  // namespace

void TaskLoop::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    tasks_.push_back(std::move(task));
  }
  signal_fd(wake_fd_);
}

void TaskLoop::request_exit(int status) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!exit_) exit_ = status;
  }
  signal_fd(wake_fd_);
}

std::optional<int> TaskLoop::exit_requested() const {
  std::lock_guard<std::mutex> lk(mu_);
  return exit_;
}

void TaskLoop::watch_fd(int fd, std::function<void()> on_ready) {
  watched_.emplace_back(fd, std::move(on_ready));
}

std::size_t TaskLoop::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Swapping the queue out lets tasks run unlocked, so a task may call post(); what it posts
    // waits for the next batch.
    batch.swap(tasks_);
  }
  for (auto& t : batch) {
    if (exit_requested()) break;
    if (t) t();
  }
  return batch.size();
}

int TaskLoop::run(const std::function<void()>& on_start) {
  if (on_start) on_start();
  std::vector<pollfd> fds;
  fds.push_back({wake_fd_, POLLIN, 0});
  // The poll set is built once, after `on_start`, so descriptors registered there are included.
  for (auto& w : watched_) fds.push_back({w.first, POLLIN, 0});
  for (;;) {
    run_pending();
    if (auto e = exit_requested()) return *e;
    for (auto& p : fds) p.revents = 0;
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      // poll itself failing leaves no way to wait; end the loop cleanly.
      return exit_requested().value_or(1);
    }
    // Draining comes before the next run_pending(), so a post arriving in between signals again
    // and is not lost.
    if (fds[0].revents & POLLIN) drain_fd(wake_fd_);
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) watched_[i - 1].second();
  }
}

}  // namespace velto::platform::shell
