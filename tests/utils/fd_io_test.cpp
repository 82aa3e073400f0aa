// Whole buffers through real pipes and sockets: reads gathered from pieces,
// early ends and passed deadlines, writes into a peer that has gone, into a
// full non-blocking pipe, and calls interrupted by a signal.
#include "utils/fd_io.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace velto::utils {
namespace {

struct Pair {
  int fd[2] = {-1, -1};
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close(int i) {
    ::close(fd[i]);
    fd[i] = -1;
  }
};

Pair pipe_pair(int flags = 0) {
  Pair p;
  EXPECT_EQ(::pipe2(p.fd, O_CLOEXEC | flags), 0);
  return p;
}

// A record socket: each read returns at most one write's bytes, so a read
// of several pieces takes several calls.
Pair record_pair() {
  Pair p;
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, p.fd), 0);
  return p;
}

std::string read_text(int fd, std::size_t n, std::optional<std::chrono::steady_clock::time_point> deadline = {}) {
  std::string out(n, '\0');
  if (!read_exact(fd, std::as_writable_bytes(std::span(out)), deadline)) return "(failed)";
  return out;
}

// Fills a pipe until it takes no more; returns how much that was.
std::size_t fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::size_t total = 0;
  for (ssize_t n; (n = ::write(fd, "xxxxxxxxxxxxxxxx", 16)) > 0;) total += static_cast<std::size_t>(n);
  EXPECT_EQ(errno, EAGAIN);
  ::fcntl(fd, F_SETFL, flags);
  return total;
}

TEST(FdIo, ReadExactGathersPiecesAndFailsAtAnEarlyEndOrAPassedDeadline) {
  using namespace std::chrono;
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool close_after;
    std::size_t want;
    bool deadline_passed;
    std::string read;
  };
  const Case cases[] = {
      {"three pieces", {"ab", "cd", "ef"}, false, 6, false, "abcdef"},
      {"fewer bytes than asked, then the end", {"abcd"}, true, 6, false, "(failed)"},
      {"the end at once", {}, true, 1, false, "(failed)"},
      {"nothing by a passed deadline", {}, false, 1, true, "(failed)"},
      {"bytes waiting at a passed deadline", {"ab", "c"}, false, 3, true, "abc"},
  };
  for (const auto& c : cases) {
    Pair s = record_pair();
    for (const auto& piece : c.pieces) ASSERT_EQ(::write(s.fd[1], piece.data(), piece.size()), ssize_t(piece.size()));
    if (c.close_after) s.close(1);
    const auto deadline = c.deadline_passed ? std::optional(steady_clock::now()) : std::nullopt;
    EXPECT_EQ(read_text(s.fd[0], c.want, deadline), c.read) << c.what;
  }
}

TEST(FdIo, WriteToASocketWhosePeerHasGoneFailsWithoutASignal) {
  Pair s = record_pair();
  s.close(0);
  // Raised, SIGPIPE would end this test program.
  const auto written = write_all(s.fd[1], "launch", {.socket = true});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), EPIPE);
}

TEST(FdIo, AFullNonBlockingPipeFailsWaitsOrGivesUp) {
  const std::string data(200000, 'd');
  {
    Pair p = pipe_pair(O_NONBLOCK);
    fill(p.fd[1]);
    const auto written = write_all(p.fd[1], "more");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), EAGAIN);
  }
  {
    Pair p = pipe_pair(O_NONBLOCK), give_up = pipe_pair();
    fill(p.fd[1]);
    ASSERT_EQ(::write(give_up.fd[1], "!", 1), 1);
    const auto written = write_all(p.fd[1], "more", {.give_up_fd = give_up.fd[0]});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), ECANCELED);
  }
  {
    Pair p = pipe_pair(), give_up = pipe_pair();
    ASSERT_EQ(::fcntl(p.fd[1], F_SETFL, O_NONBLOCK), 0);
    std::string got;
    std::thread reader([&] { got = read_text(p.fd[0], data.size()); });
    EXPECT_TRUE(write_all(p.fd[1], data, {.give_up_fd = give_up.fd[0]}));
    p.close(1);  // a reader still waiting then meets the end
    reader.join();
    EXPECT_TRUE(got == data);
  }
}

std::atomic<int> g_signals{0};

// Waits until thread `tid` is blocked in system call `nr`.
bool blocked_in(pid_t tid, long nr) {
  return test::eventually([&] {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long current = -1;
    return f >> current && current == nr;
  });
}

TEST(FdIo, ACallInterruptedByASignalIsMadeAgain) {
  struct sigaction sa {}, old {};
  sa.sa_handler = [](int) { ++g_signals; };  // no SA_RESTART: the blocked call fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  const std::string data = "interrupted, then done";
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "read" : "write");
    Pair p = pipe_pair();
    // A write blocks before it has written a byte only into a full pipe.
    const std::size_t full = reading ? 0 : fill(p.fd[1]);
    std::atomic<pid_t> tid{0};
    bool ok = false;
    std::thread blocked([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      ok = reading ? read_text(p.fd[0], data.size()) == data : write_all(p.fd[1], data).has_value();
    });
    ASSERT_TRUE(test::eventually([&] { return tid.load() != 0; }));
    ASSERT_TRUE(blocked_in(tid, reading ? SYS_read : SYS_write));
    const int before = g_signals;
    ASSERT_EQ(::pthread_kill(blocked.native_handle(), SIGUSR1), 0);
    ASSERT_TRUE(test::eventually([&] { return g_signals > before; }));
    // The other side then moves the data, and the interrupted call carries on.
    if (reading) {
      EXPECT_TRUE(write_all(p.fd[1], data));
      blocked.join();
    } else {
      EXPECT_EQ(read_text(p.fd[0], full), std::string(full, 'x'));
      blocked.join();
      p.close(1);
      EXPECT_EQ(read_text(p.fd[0], data.size()), data);
    }
    EXPECT_TRUE(ok);
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace velto::utils
