// A program killed with SIGKILL in the middle of a burst of saves leaves a
// database that opens, passes SQLite's integrity check and holds every entry
// whose save had returned.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "history/support.hpp"

namespace velto::test {
namespace {

// The child: saves entries as fast as it can and reports each returned id on
// the pipe in VELTO_BURST_FD. Runs only when started by the test below.
TEST(HistoryDurabilityChild, Burst) {
  const char* dir = std::getenv("VELTO_BURST_DIR");
  const char* fd = std::getenv("VELTO_BURST_FD");
  if (dir == nullptr || fd == nullptr) GTEST_SKIP() << "started by HistoryDurability only";
  const history::HistoryDeps deps = count_rule_deps(dir, 1000000);
  auto m = history::HistoryManager::create(deps);
  ASSERT_TRUE(m);
  const int out = std::atoi(fd);
  for (std::int64_t i = 0;; ++i) {
    auto e = (*m)->save_dictation("velto-" + std::to_string(i) + ".wav", std::string(200, 'x'), false, {}, {},
                                  std::nullopt, std::nullopt);
    if (!e) std::abort();
    if (::write(out, &e->id, sizeof e->id) != sizeof e->id) std::abort();
  }
}

TEST(HistoryDurability, SigkillDuringABurstOfSavesLosesNoCommittedEntry) {
  HistoryFixture f;
  ASSERT_TRUE(f.open());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string dir_env = "VELTO_BURST_DIR=" + f.data().string();
    const std::string fd_env = "VELTO_BURST_FD=" + std::to_string(fds[1]);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      char exe[] = "/proc/self/exe";
      char filter[] = "--gtest_filter=HistoryDurabilityChild.Burst";
      char* argv[] = {exe, filter, nullptr};
      char* envp[] = {const_cast<char*>(dir_env.c_str()), const_cast<char*>(fd_env.c_str()), nullptr};
      ::execve(exe, argv, envp);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::vector<std::int64_t> reported;
    std::int64_t id = 0;
    // Kill somewhere in the middle of the burst, at a different point each round.
    const std::size_t kill_after = 150 + 70 * static_cast<std::size_t>(round);
    while (reported.size() < kill_after && ::read(fds[0], &id, sizeof id) == sizeof id) reported.push_back(id);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    while (::read(fds[0], &id, sizeof id) == sizeof id) reported.push_back(id);
    ::close(fds[0]);
    ASSERT_GE(reported.size(), kill_after);

    f.manager.reset();
    ASSERT_TRUE(f.open());
    RawDb db(f.db_path());
    EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
    for (auto rid : reported) {
      auto e = f.m().get_entry_by_id(rid);
      ASSERT_TRUE(e) << e.error();
      ASSERT_TRUE(e->has_value()) << "entry " << rid << " was committed but is missing";
    }
  }
}

}  // namespace
}  // namespace velto::test
