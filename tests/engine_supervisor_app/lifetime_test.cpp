// No worker outlives the application, even when the application is killed:
// the worker sees the end of its input and exits by itself.
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "platform/process/process.hpp"

namespace velto::engine_supervisor {
namespace {

using namespace testing;

TEST(WorkerLifetime, AKilledApplicationLeavesNoWorkerBehind) {
  // Orphaned workers are re-parented to this test, so their exit can be seen.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  WorkerDir dir("app-killed");
  dir.model(R"({"runs":[{"text":"x"}]})");

  platform::process::SpawnOptions o;
  o.program = std::string(VELTO_BINARY_DIR) + "/supervisor-app-helper";
  o.args = {dir.launcher(), dir.model_path()};
  o.pipe_stdin = false;
  o.pipe_stderr = false;
  auto app = platform::process::Child::spawn(o);
  ASSERT_TRUE(app);
  auto out = app->take_stdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_EQ(line, "loaded");
  int worker = dir.pids().at(0);
  ASSERT_TRUE(pid_alive(worker));

  ASSERT_TRUE(app->kill());
  ASSERT_TRUE(app->wait());

  int status = 0;
  bool reaped = eventually([&] {
    pid_t r = ::waitpid(worker, &status, WNOHANG);
    return r == worker || (r < 0 && !pid_alive(worker));
  });
  ASSERT_TRUE(reaped);
  if (WIFEXITED(status) || WIFSIGNALED(status)) {
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace velto::engine_supervisor
