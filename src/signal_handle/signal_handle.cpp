/*
 * Maps a forwarded argument list to a toggle, a cancel or showing the window, and turns
 * termination signals into bytes on a pipe. The signal handler only writes the signal number;
 * ordinary threads read it back through take_termination_signal. SecondSignal reads the same pipe
 * on its own thread and uses an eventfd to be told to stop.
 */
#include "signal_handle/signal_handle.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "main_window/main_window.hpp"
#include "logging/log.hpp"
#include "signal_handle/coordinator_seam.hpp"

namespace velto::signal_handle {

namespace {

constexpr std::string_view kTarget = "velto_app_lib::signal_handle";

std::mutex g_cancel_mu;
CancelOperation g_cancel;

bool has(const std::vector<std::string>& args, std::string_view s) {
  return std::find(args.begin(), args.end(), s) != args.end();
}

void default_cancel(const platform::shell::AppHandle&) {
  log::info("velto_app_lib::utils", "Initiating operation cancellation...");
  log::info("velto_app_lib::utils", "Operation cancellation completed - returned to idle state");
}

int g_signal_write_fd = -1;

extern "C" void on_termination_signal(int signo) {
  // The handler can interrupt code that is about to read errno, so write must not leave its own
  // value there.
  const int saved = errno;
  if (g_signal_write_fd >= 0) {
    const char b = static_cast<char>(signo);
    [[maybe_unused]] auto n = ::write(g_signal_write_fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

void set_cancel_operation(CancelOperation op) {
  std::lock_guard<std::mutex> lk(g_cancel_mu);
  g_cancel = std::move(op);
}

void cancel_current_operation(const platform::shell::AppHandle& app) {
  CancelOperation op;
  {
    // Only the copy is made under the lock; the operation runs after it is released, so it may
    // itself call set_cancel_operation without deadlock.
    std::lock_guard<std::mutex> lk(g_cancel_mu);
    op = g_cancel;
  }
  if (op)
    op(app);
  else
    default_cancel(app);
}

void handle_second_instance_args(const platform::shell::AppHandle& app,
                                 const std::vector<std::string>& args, const std::string& cwd) {
  (void)cwd;
  if (args.empty()) {
    app::show_main_window(app);
    return;
  }
  std::string binding;
  if (has(args, "--toggle-transcription")) {
    binding = "transcribe";
  } else if (has(args, "--toggle-post-process")) {
    binding = "transcribe_with_post_process";
  } else {
    if (has(args, "--cancel"))
      cancel_current_operation(app);
    else
      app::show_main_window(app);
    return;
  }
  auto coordinator = app.try_state<coordinator::TranscriptionCoordinator>();
  if (!coordinator) {
    log::warn(kTarget, "TranscriptionCoordinator not initialized");
    return;
  }
  // A command line has no key release to report, so one press in Toggle mode stands for the whole
  // action.
  coordinator->send_input(binding, "CLI", true, false, coordinator::ActivationMode::Toggle, 0, true);
}

int termination_signal_fd() {
  // The static initialiser runs once, even with concurrent first callers, and a failure is
  // remembered too: later calls return the same -1.
  static int read_fd = [] {
    int fds[2];
    // Non-blocking at both ends: the handler cannot hang on a full pipe, and a read from an empty
    // one returns at once.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    // Set before the handlers are installed, so the first signal already finds a descriptor to
    // write to.
    g_signal_write_fd = fds[1];
    struct sigaction sa {};
    sa.sa_handler = on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    // The session's end (a hang-up) ends the program in order as well.
    ::sigaction(SIGHUP, &sa, nullptr);
    return fds[0];
  }();
  return read_fd;
}

int take_termination_signal(int fd) {
  char b = 0;
  const ssize_t n = ::read(fd, &b, 1);
  return n == 1 ? static_cast<unsigned char>(b) : 0;
}

SecondSignal::SecondSignal(int fd, std::function<void(int)> cut_short) {
  if (fd < 0) return;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return;
  // The thread gets copies of both descriptors and owns the callback, so it reads no member of
  // this object.
  thread_ = std::thread([fd, stop = stop_fd_, cut_short = std::move(cut_short)] {
    ::pthread_setname_np(::pthread_self(), "second-signal");
    int seen = 0;
    for (;;) {
      int last = 0;
      // Empties the pipe before the first poll, which is how bytes already waiting are counted.
      // With one SIGTERM waiting, seen becomes 1 and the thread polls; a later SIGINT makes it 2
      // and cut_short receives SIGINT.
      for (int sig; (sig = take_termination_signal(fd)) > 0;) {
        ++seen;
        last = sig;
      }
      if (seen >= 2 && last > 0) {
        cut_short(last);
        return;
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // The stop request wins when both descriptors are ready: a signal arriving together with it
      // is left unread.
      if (fds[1].revents != 0) return;
    }
  });
}

SecondSignal::~SecondSignal() {
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
  }
  // Joined before the close, so the thread cannot poll a descriptor number that has been closed or
  // reused.
  if (thread_.joinable()) thread_.join();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

}  // namespace velto::signal_handle
