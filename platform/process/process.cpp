/*
 * Starts child processes with posix_spawn, waits for or kills them, and collects their output. A
 * Child owns its process: the exit status is kept once it has been reaped, and destroying a child
 * that was not reaped kills and reaps it. capture_output() moves the pipe ends out of the Child
 * into a writer and a reader thread, then waits on a shared CaptureState until the reader is done,
 * the deadline passes or the caller gives up. It joins both threads before it reaps, so the pid
 * stays valid for signalling throughout.
 */
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <poll.h>

#include "utils/fd_io.hpp"

extern char** environ;

namespace velto::platform::process {

namespace {

// The default argument is evaluated at each call and so reads the current errno; calls that return
// their error number pass it in instead.
std::error_code last_error(int e = errno) { return {e, std::system_category()}; }

int sys_pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  // The same error an old kernel gives for an unknown system call, so callers need only one
  // fallback.
  errno = ENOSYS;
  return -1;
#endif
}

int sys_pidfd_send_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

// Only one of signal and code is filled in. On Linux the wait status 0x0300 is an exit with code 3
// and 0x0009 a death by signal 9.
ExitStatus from_wait_status(int st) {
  ExitStatus s;
  if (WIFSIGNALED(st)) {
    s.signaled = true;
    s.signal = WTERMSIG(st);
#ifdef WCOREDUMP
    s.core_dumped = WCOREDUMP(st);
#endif
  } else if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  }
  return s;
}

struct Pipe {
  UniqueFd read, write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  // Close-on-exec is set as the pipe is made, so a child started by another thread at that moment
  // cannot inherit an end and hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// A negative number means no descriptor, so resetting an empty one closes nothing.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Signals not listed, such as the real-time ones, give an empty name, and describe() then shows
// the number alone.
std::string signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGSYS: return "SIGSYS";
    default: return "";
  }
}

// Signal 11 with a core dump gives "signal: 11 (SIGSEGV) (core dumped)".
std::string ExitStatus::describe() const {
  char buf[96];
  if (signaled) {
    std::string name = signal_name(signal);
    std::string text = "signal: " + std::to_string(signal);
    if (!name.empty()) text += " (" + name + ")";
    if (core_dumped) text += " (core dumped)";
    return text;
  }
  const auto bits = static_cast<std::uint32_t>(code);
  // Codes with the top bit set are shown in hexadecimal: -1 becomes 0xffffffff, while 3 stays
  // "exit code: 3".
  if (bits & 0x80000000u)
    std::snprintf(buf, sizeof buf, "exit code: %#x", bits);
  else
    std::snprintf(buf, sizeof buf, "exit code: %d", code);
  return buf;
}

// Applies to the whole process: writing to a child that has closed its input then fails with EPIPE
// instead of ending this program.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

std::expected<Child, std::error_code> Child::spawn(const SpawnOptions& options) {
  ignore_sigpipe();

  // Each end closes itself, so the early returns below leak no descriptor.
  Pipe in, out, err;
  if (options.pipe_stdin) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    in = std::move(*p);
  }
  if (options.pipe_stdout) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    out = std::move(*p);
  }
  if (options.pipe_stderr) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    err = std::move(*p);
  }

  // argv and envp.
  std::vector<std::string> argv_store;
  argv_store.push_back(options.program);
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers are taken only when argv_store is complete, since adding strings could move the
  // earlier ones. The same holds for env_store below.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    // An inherited variable that the options set again is left out, so its name does not appear
    // twice in the child's environment.
    for (const auto& [k, v] : options.env)
      if (k == name) replaced = true;
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const auto& [k, v] : options.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the target; the originals close at exec.
  if (in.read) posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  if (out.write) posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  if (err.write) posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  if (options.null_unpiped) {
    // A stream without a pipe would otherwise be shared with this process; this way input ends at
    // once and output is discarded.
    if (!in.read) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!out.write) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!err.write) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  if (options.reset_all_signals)
    sigfillset(&defaults);
  else
    sigaddset(&defaults, SIGPIPE);  // ignored here, default in the child
  // Blocked signals are inherited through exec, so an empty mask lets the child start with none
  // blocked.
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    // Group 0 means a new group whose id is the child's own pid, which is what kill() relies on
    // when it signals -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  // posix_spawn does no PATH search, so the program must be given as a path. It returns its error
  // number instead of setting errno.
  int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(last_error(rc));

  Child c;
  c.pid_ = pid;
  c.group_leader_ = options.own_process_group;
  // The child is not reaped yet, so the pid cannot have passed to another process. Without a
  // pidfd, waiting falls back to polling and killing to the plain pid.
  int pfd = sys_pidfd_open(pid);
  if (pfd >= 0) {
    ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
    c.pidfd_.reset(pfd);
  }
  // Only this side's ends are kept. The child's ends close when the local pipes go out of scope;
  // an output end left open here would keep the reader from ever seeing end of file.
  c.stdin_ = std::move(in.write);
  c.stdout_ = std::move(out.read);
  c.stderr_ = std::move(err.read);
  return c;
}

// The source's pid becomes -1, so its destructor does not kill the process that has moved here.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      group_leader_(o.group_leader_),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(std::move(o.status_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // A child still held here is killed and reaped before the new one takes its place.
    release_all();
    pid_ = std::exchange(o.pid_, -1);
    group_leader_ = o.group_leader_;
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    status_ = std::move(o.status_);
  }
  return *this;
}

Child::~Child() { release_all(); }

// Kills before it waits, because wait() has no time limit. The pidfd closes after that, since
// kill() may need it.
void Child::release_all() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !status_) {
    (void)kill();
    (void)wait();
  }
  pidfd_.reset();
  pid_ = -1;
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  // A child can be reaped only once, so later calls answer from the kept status.
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(last_error(ECHILD));
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r == pid_) {
      status_ = from_wait_status(st);
      return status_;
    }
    if (errno == EINTR) continue;
    return std::unexpected(last_error());
  }
}

// Returns no value when the deadline passes; the child is then still running and still owned.
std::expected<std::optional<ExitStatus>, std::error_code> Child::wait_until(utils::Clock& clock,
                                                                             utils::Clock::SteadyTime deadline,
                                                                             utils::Clock::Duration poll) {
  // On the real clock a pidfd becomes readable when the child ends, so the
  // wait wakes at once instead of at the next poll step.
  if (pidfd_ && &clock == &utils::real_clock()) {
    for (;;) {
      // The child is checked before the time, so an exit is reported even when the deadline has
      // already passed.
      auto s = try_wait();
      if (!s || *s) return s;
      const auto now = clock.now();
      if (now >= deadline) return std::optional<ExitStatus>{};
      // Rounded up, because a remainder of 0.4 ms would otherwise become a zero timeout and make
      // the loop spin.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      pollfd p{pidfd_.get(), POLLIN, 0};
      // The cap keeps the value within an int; a longer wait just takes another round. A poll
      // error other than EINTR leaves for the stepwise wait below.
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000))) < 0 && errno != EINTR) break;
    }
  }
  // Local and never notified; they are here because the clock's wait needs a lock and a condition
  // variable.
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  for (;;) {
    auto s = try_wait();
    if (!s || *s) return s;
    auto now = clock.now();
    if (now >= deadline) return std::optional<ExitStatus>{};
    // With 100 ms left and a poll of 30 ms the steps are 30, 30, 30 and 10.
    auto step = std::min(deadline, now + poll);
    // The predicate polls the child, so a clock that re-checks predicates
    // on its own (the virtual clock) notices the exit without time passing.
    clock.wait_until(lk, cv, step, [this] {
      auto r = try_wait();
      // An error ends the wait too, and the next round of the loop returns it.
      return !r || r->has_value();
    });
  }
}

std::expected<ExitStatus, std::error_code> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected(last_error(ECHILD));
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) {
      status_ = from_wait_status(st);
      return *status_;
    }
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(last_error());
  }
}

std::expected<void, std::error_code> Child::kill() {
  // Once the child is reaped its pid may belong to another process, so nothing is sent and the
  // call succeeds.
  if (status_ || pid_ <= 0) return {};
  // Until the leader is reaped its pid, and so the group id, stays ours.
  if (group_leader_ && ::kill(-pid_, SIGKILL) == 0) return {};
  if (pidfd_) {
    if (sys_pidfd_send_signal(pidfd_.get(), SIGKILL) == 0) return {};
    // The process has already ended, which is what the caller wanted.
    if (errno == ESRCH) return {};
    // Only a missing system call goes on to the plain kill; other errors are returned.
    if (errno != ENOSYS) return std::unexpected(last_error());
  }
  // Not reaped yet, so the pid still names our child.
  if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return {};
  return std::unexpected(last_error());
}

namespace {

// The state the pump threads of one capture share with the caller.
struct CaptureState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // both outputs closed and the child has exited (not reaped)
  // The reader fills these just before it sets done; the caller takes them after joining it.
  std::string out, err;
  bool out_truncated = false, err_truncated = false;
  std::optional<std::error_code> error;
};

// Writes the child's input until all is written, the child closes its input
// early, or the capture is given up (`wake` becomes readable).
void write_input(UniqueFd fd, const std::string& input, int wake) {
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  (void)utils::write_all(fd.get(), input, {.give_up_fd = wake});
}

// One thread polls both outputs, so a child that fills one pipe is not stuck while the other is
// being read. The text is gathered locally and published once at the end, also after an error or
// when given up.
void read_both(UniqueFd out, UniqueFd err, int wake, pid_t pid, std::size_t cap, CaptureState& st) {
  std::string text[2];
  bool truncated[2] = {false, false};
  std::optional<std::error_code> error;
  pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {wake, POLLIN, 0}};
  int open_count = 2;
  std::vector<char> buf(65536);
  bool given_up = false;
  while (open_count > 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      break;
    }
    if (fds[2].revents != 0) {
      given_up = true;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // poll() skips negative descriptors and clears their revents, so a stream closed below drops
      // out of the loop.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t n = ::read(fds[k].fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file and a read error both end this stream only; the other is read on.
      if (n <= 0) {
        fds[k].fd = -1;
        --open_count;
        continue;
      }
      // With a cap of 100 and 90 bytes held, a read of 30 keeps 10 and marks the stream truncated.
      // Reading goes on past the cap so that the child does not block on a full pipe.
      const std::size_t room = cap - std::min(cap, text[k].size());
      const std::size_t got = static_cast<std::size_t>(n);
      text[k].append(buf.data(), std::min(room, got));
      if (got > room) truncated[k] = true;
    }
  }
  // Waits for the exit without reaping: only the caller reaps, so the pid
  // and its group stay ours for as long as the caller may signal them.
  if (!given_up && !error) {
    siginfo_t info{};
    // The wake pipe does not interrupt this wait; if the caller gives up meanwhile, its kill ends
    // it.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      error = last_error();
      break;
    }
  }
  std::lock_guard<std::mutex> lk(st.mu);
  st.out = std::move(text[0]);
  st.err = std::move(text[1]);
  st.out_truncated = truncated[0];
  st.err_truncated = truncated[1];
  st.error = error;
  st.done = true;
  st.cv.notify_all();
}

}  // namespace

// Takes the child over and returns after trying to reap it, whichever way the capture ends. All
// three streams must be pipes.
Captured capture_output(Child child, std::string input, utils::Clock& clock, utils::Clock::SteadyTime deadline,
                        const std::function<bool()>& keep_going, const CaptureLimits& limits) {
  Captured result;
  UniqueFd in = child.take_stdin(), out = child.take_stdout(), err = child.take_stderr();
  int wake_fds[2];
  if (!in || !out || !err || ::pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // With all pipes present only pipe2 can have failed, so errno is its error; otherwise the
    // child was not set up for a capture.
    result.error = in && out && err ? last_error() : std::make_error_code(std::errc::invalid_argument);
    result.end = Captured::End::Abandoned;
    (void)child.kill();
    if (auto s = child.wait()) result.status = *s;
    return result;
  }
  // One byte written here is never read, so the pipe stays readable and wakes both threads.
  UniqueFd wake_r(wake_fds[0]), wake_w(wake_fds[1]);
  // Both threads use st, input or the wake descriptor of this frame, so they must be joined before
  // the function returns.
  CaptureState st;
  std::thread writer(write_input, std::move(in), std::cref(input), wake_r.get());
  std::thread reader(read_both, std::move(out), std::move(err), wake_r.get(), child.pid(),
                     limits.max_bytes_per_stream, std::ref(st));
  bool kill_child = false;
  {
    std::unique_lock<std::mutex> lk(st.mu);
    for (;;) {
      // Looked at first, so a capture that has finished is not reported as abandoned or timed out.
      if (st.done) {
        kill_child = st.error.has_value();  // the exit may not have been seen
        break;
      }
      // Called with st.mu held, here and in the predicate below, so a slow keep_going() delays the
      // reader when it publishes its result.
      if (!keep_going()) {
        result.end = Captured::End::Abandoned;
        break;
      }
      const auto now = clock.now();
      if (now >= deadline) {
        result.end = Captured::End::TimedOut;
        break;
      }
      // Nothing notifies cv when keep_going() changes its answer, so the wait is cut into slices
      // after which it is asked again.
      clock.wait_until(lk, st.cv, std::min(deadline, now + limits.slice),
                       [&] { return st.done || !keep_going(); });
    }
  }
  // Must come before the joins: the reader may be waiting for output or for the exit, and the
  // writer for room in the pipe.
  if (kill_child || result.end != Captured::End::Exited) {
    (void)child.kill();
    char c = 1;
    (void)!::write(wake_w.get(), &c, 1);
  }
  reader.join();
  writer.join();
  // Both threads have ended, so st is read without the lock.
  result.out = std::move(st.out);
  result.err = std::move(st.err);
  result.out_truncated = st.out_truncated;
  result.err_truncated = st.err_truncated;
  result.error = st.error;
  // Reaps the child. An error from the reader is kept in preference to one from this wait.
  if (auto s = child.wait())
    result.status = *s;
  else if (!result.error)
    result.error = s.error();
  return result;
}

}  // namespace velto::platform::process
