// Child processes with piped streams, against real /bin/sh helpers.
#include "platform/process/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "utils/clock.hpp"

namespace velto::platform::process {
namespace {

// Reads until end of file, which a pipe reports only when its last write end is closed, so this
// returns once the child and its heirs are done with it. An interrupted read is repeated; another
// error ends the loop with what was read so far.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The script is a single argument after -c, so `$$` inside it is the pid of the spawned child
// itself.
Child sh(const std::string& script, std::vector<std::pair<std::string, std::string>> env = {}) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  o.env = std::move(env);
  auto c = Child::spawn(o);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(Process, PipesCarryStreamsAndTheExitCode) {
  Child c = sh("read line; echo \"out:$line:$FOO\"; echo err >&2; exit 3", {{"FOO", "bar"}});
  UniqueFd in = c.take_stdin(), out = c.take_stdout(), err = c.take_stderr();
  ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
  in.reset();
  EXPECT_EQ(read_all(out.get()), "out:hello:bar\n");
  EXPECT_EQ(read_all(err.get()), "err\n");
  auto st = c.wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->signaled);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->describe(), "exit code: 3");
}

TEST(Process, StatusTexts) {
  // The values are signaled, code, signal and core dumped. 3221225477 does not fit a 32-bit int
  // and becomes -1073741819, which must still read as 0xc0000005.
  struct Case {
    ExitStatus status;
    const char* text;
  } cases[] = {
      {{false, 0, 0, false}, "exit code: 0"},
      {{false, 1, 0, false}, "exit code: 1"},
      {{false, static_cast<int>(3221225477u), 0, false}, "exit code: 0xc0000005"},
      {{true, 0, SIGKILL, false}, "signal: 9 (SIGKILL)"},
      {{true, 0, SIGABRT, true}, "signal: 6 (SIGABRT) (core dumped)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.describe(), c.text);
}

TEST(Process, DeathBySignalIsReported) {
  Child c = sh("kill -SEGV $$");
  auto st = c.wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->signaled);
  EXPECT_EQ(st->signal, SIGSEGV);
  // Only the start is compared: "(core dumped)" may follow, depending on the system's core
  // settings.
  EXPECT_EQ(st->describe().rfind("signal: 11 (SIGSEGV)", 0), 0u) << st->describe();
}

TEST(Process, KillEndsAHungChildAndIsHarmlessAfterReaping) {
  // With exec the sleep takes over the shell's pid, so the kill reaches it and leaves no orphan.
  Child c = sh("exec sleep 1000");
  EXPECT_TRUE(c.uses_pidfd() || c.pid() > 0);
  utils::VirtualClock clock;
  // The deadline has already come: the child is still running.
  auto st = c.wait_until(clock, clock.now());
  // The outer result says the wait worked; the empty inner one says the child still runs.
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
  ASSERT_TRUE(c.kill());
  auto end = c.wait();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->describe(), "signal: 9 (SIGKILL)");
  // Reaped: a second kill signals nobody, even if the pid were reused.
  EXPECT_TRUE(c.kill());
  EXPECT_TRUE(c.try_wait().value().has_value());
}

TEST(Process, WaitUntilNoticesAnExitWithoutTimePassing) {
  Child c = sh("exit 0");
  utils::VirtualClock clock;
  // Nothing advances this clock, so only the exit itself can end the wait with a status.
  auto st = c.wait_until(clock, clock.now() + std::chrono::seconds(2));
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->has_value());
  EXPECT_TRUE((*st)->success());
}

TEST(Process, PipesAreNotInheritedByOtherChildren) {
  // cat ends when the last write end of its input closes; a copy held by `b` would keep it
  // waiting.
  Child a = sh("cat >/dev/null; exit 7");
  Child b = sh("exec sleep 1000");  // would keep a's input open if it inherited it
  a.take_stdin().reset();
  utils::RealClock clock;
  auto st = a.wait_until(clock, clock.now() + std::chrono::seconds(20));
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->has_value());
  EXPECT_EQ((*st)->code, 7);
  ASSERT_TRUE(b.kill());
}

TEST(Process, WritingToAGoneChildFailsInsteadOfKillingUs) {
  Child c = sh("exit 0");
  UniqueFd in = c.take_stdin();
  // After the exit no read end is left; an earlier write could still land in the pipe's buffer.
  ASSERT_TRUE(c.wait());
  ssize_t n = ::write(in.get(), "x", 1);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(Process, MissingProgramFailsToSpawn) {
  SpawnOptions o;
  o.program = "/nonexistent/velto-helper";
  auto c = Child::spawn(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().value(), ENOENT);
}

TEST(Process, DestructorKillsARunningChild) {
  pid_t pid;
  {
    Child c = sh("exec sleep 1000");
    pid = c.pid();
  }
  // A zombie would still accept signal 0, so the failure shows that the child was reaped too.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace velto::platform::process
