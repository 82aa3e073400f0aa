#pragma once
// Child processes with redirected standard streams.
//
// A Child is started with posix_spawn; each standard stream that is asked
// for is a pipe made with pipe2(O_CLOEXEC), so no other child started by this
// process inherits the parent's ends. SIGPIPE is ignored process-wide the
// first time a child is spawned, so writing to a child that has gone fails
// with EPIPE instead of ending the program.
//
// The process is tracked through a pidfd (pidfd_open) when the kernel has
// one, and otherwise through its pid, which stays reserved for us until we
// reap it: kill() is only ever sent to a child that has not been reaped, so
// a pid reused by an unrelated process is never signalled.
//
// Contracts (every call may come from any thread; a Child is not itself
// locked, callers serialise access, see WorkerProcess):
//   spawn      - does not block beyond process creation; fails with errno.
//   try_wait   - never blocks; reaps the child once it has ended.
//   wait_until - blocks at most until `deadline` of the given clock, polling
//                every `poll` (the clock's own time).
//   kill       - SIGKILL; never blocks; a child already reaped is left alone.
//   wait       - blocks until the child has ended; only call after kill().
//   capture_output - blocks at most until its deadline (or until the caller
//                gives up), then kills and reaps the child.
// The destructor kills and reaps a child that is still running.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "utils/clock.hpp"

namespace velto::platform::process {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// How a child ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit code when !signaled
  int signal = 0;  // signal number when signaled
  bool core_dumped = false;

  bool success() const { return !signaled && code == 0; }
  // "exit code: 1"; a code whose top bit is set (as a 32-bit value) in
  // lower-case hexadecimal, "exit code: 0xc0000005"; death by a signal as
  // "signal: 6 (SIGABRT)" with " (core dumped)" when the kernel wrote one.
  std::string describe() const;
};

// The name of a signal ("SIGKILL"), or "" for one without a usual name.
std::string signal_name(int sig);

struct SpawnOptions {
  std::string program;                 // path of the executable (no PATH search)
  std::vector<std::string> args;       // arguments after argv[0]
  // Variables set (or replaced) on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  bool pipe_stdin = true;
  bool pipe_stdout = true;
  bool pipe_stderr = true;
  // Start the child as the leader of a new process group (pgid = its pid),
  // so the caller can signal it together with everything it starts.
  bool own_process_group = false;
  // Standard streams that are not piped read from and write to /dev/null
  // instead of sharing the parent's.
  bool null_unpiped = false;
  // Every signal starts with its default disposition in the child (not only
  // SIGPIPE, which is always reset), for programs that are not ours.
  bool reset_all_signals = false;
};

class Child {
 public:
  static std::expected<Child, std::error_code> spawn(const SpawnOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool uses_pidfd() const { return static_cast<bool>(pidfd_); }

  // The parent's ends of the pipes; each can be taken once.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // The status once the child has ended (reaping it), nullopt while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Polls try_wait until the child has ended or `deadline` has come.
  std::expected<std::optional<ExitStatus>, std::error_code> wait_until(
      utils::Clock& clock, utils::Clock::SteadyTime deadline,
      utils::Clock::Duration poll = std::chrono::milliseconds(5));
  // Blocks until the child has ended.
  std::expected<ExitStatus, std::error_code> wait();
  // SIGKILL. A child that was already reaped is not signalled (success).
  // A child started as the leader of its own process group is killed with
  // its whole group.
  std::expected<void, std::error_code> kill();

  // The status once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

 private:
  Child() = default;
  void release_all();

  pid_t pid_ = -1;
  bool group_leader_ = false;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
};

// One exchange with a child through its standard streams.
struct CaptureLimits {
  // Bytes kept of each of the output and error streams. What comes past the
  // cap is still read (so the child never blocks on a full pipe) and dropped,
  // and the stream is marked truncated.
  std::size_t max_bytes_per_stream = std::size_t{1} << 20;
  // How often `keep_going` is asked, in the clock's time.
  utils::Clock::Duration slice = std::chrono::milliseconds(25);
};

struct Captured {
  enum class End { Exited, TimedOut, Abandoned };
  End end = End::Exited;
  std::string out, err;  // raw bytes, each at most the cap
  bool out_truncated = false;
  bool err_truncated = false;
  // How the child ended (always set once it was reaped).
  std::optional<ExitStatus> status;
  // A failure of the exchange itself (reading the pipes, waiting).
  std::optional<std::error_code> error;
};

// Writes `input` to the child's standard input (then closes it) while reading
// its standard output and error, all at once, so a child that answers before
// reading everything cannot block on a full pipe; a child that closes its
// input early is not an error. Ends when the child has exited and both
// outputs are closed (Exited), when `deadline` of `clock` comes (TimedOut) or
// when `keep_going` turns false (Abandoned, asked every `limits.slice`). On
// the last two the child is killed (with its group when it leads one); in
// every case it is reaped before the call returns, and the pumps stop even
// when a process outside the group still holds the pipes open. The child
// must have been spawned with all three streams piped.
Captured capture_output(Child child, std::string input, utils::Clock& clock, utils::Clock::SteadyTime deadline,
                        const std::function<bool()>& keep_going, const CaptureLimits& limits = {});

// Ignores SIGPIPE for the whole process (idempotent).
void ignore_sigpipe();

}  // namespace velto::platform::process
