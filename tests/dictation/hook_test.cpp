// The transcription hook with real child processes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "logging/log.hpp"
#include "support/temp_dir.hpp"
#include "transcription_hook/hook.hpp"
#include "utils/clock.hpp"

namespace fs = std::filesystem;
namespace hook = velto::transcription_hook;
using velto::log::Capture;
using velto::log::Level;

namespace {

// A temporary data folder with a hooks directory. script() replaces the hook each time, so one
// folder can serve a whole table of cases.
class HookDir {
 public:
  explicit HookDir(const std::string& name) : dir_("velto-hook-" + name) {
    fs::create_directories(dir_.path() / "hooks");
  }
  void script(const std::string& body) {
    auto p = hook::hook_path(dir_.path());
    // The unnamed stream is closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream(p, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  velto::test::TempDir dir_;
};

// The keep-going test for runs that are not to be abandoned.
bool always() { return true; }

// A missing file reads as empty, so a poll may begin before the hook has written anything.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A process is gone when it no longer exists or is only a zombie.
bool process_gone(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string all;
  std::getline(in, all);
  // The name in parentheses may itself contain a ')', so the last one is the end of it. The state
  // letter stands two characters further on: in "12 (sh) Z 1" that is the Z.
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

bool eventually(const std::function<bool()>& pred) {
  // Ten thousand sleeps of a millisecond, so a condition that stays false is given up after ten
  // seconds or a little more.
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace

TEST(TranscriptionHook, OutputBecomesTheText) {
  struct Row {
    std::string body;
    std::string expected;
  };
  // One final newline is dropped and nothing else: a second newline or a carriage return stays.
  // Empty output is a valid answer and clears the text. The byte \377 is not valid UTF-8 and
  // becomes U+FFFD; its literal is split because a following "b" would be read as part of the hex
  // escape.
  const std::vector<Row> rows = {
      {"exec tr a-z A-Z", "HELLO THERE"},
      {"exec cat", "hello there"},
      {"cat >/dev/null; printf 'rewritten\\n'", "rewritten"},
      {"cat >/dev/null; printf 'rewritten\\n\\n'", "rewritten\n"},
      {"cat >/dev/null; printf 'rewritten\\r\\n'", "rewritten\r"},
      {"cat >/dev/null; exit 0", ""},
      {"printf 'early\\n'; exit 0", "early"},  // answers without reading its input
      {"cat >/dev/null; printf 'a\\377b'", "a\xEF\xBF\xBD" "b"},
  };
  HookDir dir("table");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    dir.script(row.body);
    Capture cap;
    auto out = hook::run_hook(dir.path(), "hello there", velto::utils::real_clock(), always);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, row.expected);
    EXPECT_FALSE(cap.contains(Level::Error, "Transcription hook failed"));
  }
}

TEST(TranscriptionHook, AFailingHookKeepsTheOriginalText) {
  HookDir dir("fail");
  dir.script("cat >/dev/null; echo 'no dictionary here' >&2; exit 1");
  Capture cap;
  auto out = hook::run_hook(dir.path(), "keep me", velto::utils::real_clock(), always);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "keep me");
  bool found = false;
  for (const auto& r : cap.records()) {
    // The exact message: the exit code, then what the hook wrote to its error stream without the
    // final newline.
    if (r.message == "Transcription hook failed, using original text: exited with exit code: 1: no dictionary here") {
      found = true;
      EXPECT_EQ(r.level, Level::Error);
      EXPECT_EQ(r.target, "velto_app_lib::transcription_hook");
    }
  }
  EXPECT_TRUE(found);
}

TEST(TranscriptionHook, NothingRunsWithoutAHookOrText) {
  HookDir dir("absent");
  // One capture spans the cases down to the empty check, so having no hook, no data folder, no
  // text, or a folder in the hook's place must all pass without a log record.
  Capture cap;
  EXPECT_EQ(hook::run_hook(dir.path(), "text", velto::utils::real_clock(), always), "text");
  EXPECT_EQ(hook::run_hook(std::nullopt, "text", velto::utils::real_clock(), always), "text");
  // An empty text never starts the hook.
  dir.script("touch '" + (dir.path() / "ran").string() + "'; cat");
  EXPECT_EQ(hook::run_hook(dir.path(), "", velto::utils::real_clock(), always), "");
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
  // A folder of that name is not run.
  fs::remove(hook::hook_path(dir.path()));
  fs::create_directories(hook::hook_path(dir.path()));
  EXPECT_EQ(hook::run_hook(dir.path(), "text", velto::utils::real_clock(), always), "text");
  EXPECT_TRUE(cap.records().empty());
  // A file that cannot be executed is a start failure.
  fs::remove(hook::hook_path(dir.path()));
  // Written without the chmod that script() does, so starting it fails with a permission error.
  // Unlike a missing hook, this is logged.
  std::ofstream(hook::hook_path(dir.path())) << "not a program";
  EXPECT_EQ(hook::run_hook(dir.path(), "text", velto::utils::real_clock(), always), "text");
  EXPECT_TRUE(cap.contains(Level::Error, "Transcription hook failed, using original text: Permission denied"));
}

TEST(TranscriptionHook, AFortySecondHookIsKilledAtThirtySeconds) {
  HookDir dir("slow");
  const auto pids = dir.path() / "pids";
  // The hook and a child of its own both sleep 40 s.
  dir.script("sleep 40 & echo $$ $! > '" + pids.string() + "'; wait");
  // Time moves only when the test advances it, so the limit is checked to the millisecond without
  // waiting thirty seconds.
  auto clock = std::make_shared<velto::utils::VirtualClock>();
  Capture cap;
  auto run = std::async(std::launch::async, [&] { return hook::run_hook(dir.path(), "original", *clock, always); });
  // The shell creates the file before echo fills it, so its existence is not enough; the space
  // shows that both numbers are being written.
  ASSERT_TRUE(eventually([&] { return read_file(pids).find(' ') != std::string::npos; }));
  int leader = 0, child = 0;
  std::istringstream(read_file(pids)) >> leader >> child;
  ASSERT_GT(leader, 0);
  ASSERT_GT(child, 0);

  clock->advance(std::chrono::milliseconds(29999));
  // 29999 ms have passed on the virtual clock. The 200 ms of real time give a kill that came too
  // early the chance to show; the next single millisecond makes it 30000.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "not before 30 s";
  EXPECT_FALSE(process_gone(leader));
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(run.get(), "original");
  EXPECT_TRUE(cap.contains(Level::Error, "Transcription hook failed, using original text: timed out"));
  EXPECT_TRUE(process_gone(leader));
  // Polled, unlike the leader: the sleep is the hook's child and not the test's, so its end may
  // become visible a little later.
  EXPECT_TRUE(eventually([&] { return process_gone(child); })) << "the whole process group is killed";
}

TEST(TranscriptionHook, AnAbandonedRunKillsTheHook) {
  HookDir dir("abandon");
  const auto pids = dir.path() / "pids";
  // exec puts sleep in the shell's place under the same pid, so the number written is that of the
  // process to be killed.
  dir.script("echo $$ > '" + pids.string() + "'; exec sleep 40");
  std::atomic<bool> keep{true};
  auto run = std::async(std::launch::async, [&] {
    return hook::run_hook(dir.path(), "original", velto::utils::real_clock(), [&] { return keep.load(); });
  });
  ASSERT_TRUE(eventually([&] { return !read_file(pids).empty(); }));
  int leader = std::stoi(read_file(pids));
  keep = false;
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // An abandoned run gives no text at all, which sets it apart from a failed or timed-out hook,
  // where the original text comes back.
  EXPECT_EQ(run.get(), std::nullopt);
  EXPECT_TRUE(process_gone(leader));
}

TEST(TranscriptionHook, AProcessThatLeftTheGroupDoesNotHoldTheDictation) {
  HookDir dir("escaped");
  const auto pids = dir.path() / "pids";
  // A daemon in a session of its own keeps the hook's output open.
  dir.script("setsid sleep 40 & echo $! > '" + pids.string() + "'; exec sleep 40");
  auto clock = std::make_shared<velto::utils::VirtualClock>();
  auto run = std::async(std::launch::async, [&] { return hook::run_hook(dir.path(), "original", *clock, always); });
  ASSERT_TRUE(eventually([&] { return !read_file(pids).empty(); }));
  // setsid takes this process out of the hook's group, so the kill at the limit misses it. The pid
  // is kept so that the test can end it itself.
  const int escaped = std::stoi(read_file(pids));
  // Makes sure the run is already waiting on the virtual clock, so the jump below has a waiter to
  // wake.
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(hook::kTimeLimit);
  // The escaped process holds the output pipe open for 40 s of real time, so a run that read on to
  // the end of the output would miss these ten seconds.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(run.get(), "original");
  ::kill(escaped, SIGKILL);
}

TEST(TranscriptionHook, OutputIsCappedAtOneMebibytePerStream) {
  const std::string cap = std::to_string(hook::kOutputCap);
  // More than twice the cap, 2097159 bytes, so the hook still has plenty to write after the limit
  // is reached.
  const std::string more = std::to_string(2 * hook::kOutputCap + 7);
  HookDir dir("cap");

  // Exactly the cap is delivered whole.
  dir.script("cat >/dev/null; head -c " + cap + " /dev/zero | tr '\\000' a");
  {
    // A capture of its own for each case, so an error logged by one cannot satisfy or spoil the
    // check of another.
    Capture cap_log;
    auto out = hook::run_hook(dir.path(), "original", velto::utils::real_clock(), always);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, std::string(hook::kOutputCap, 'a'));
    EXPECT_FALSE(cap_log.contains(Level::Error, "Transcription hook failed"));
  }
  // Past the cap the text is never cut short: the original is kept.
  dir.script("cat >/dev/null; head -c " + more + " /dev/zero | tr '\\000' a");
  {
    Capture cap_log;
    EXPECT_EQ(hook::run_hook(dir.path(), "original", velto::utils::real_clock(), always), "original");
    EXPECT_TRUE(cap_log.contains(
        Level::Error, "Transcription hook failed, using original text: output longer than 1048576 bytes"));
  }
  // A flood on the error stream neither blocks the hook nor fills memory; the
  // logged error text is its first mebibyte.
  dir.script("cat >/dev/null; head -c " + more + " /dev/zero | tr '\\000' e >&2; exit 3");
  {
    Capture cap_log;
    EXPECT_EQ(hook::run_hook(dir.path(), "original", velto::utils::real_clock(), always), "original");
    // Here the cap shortens the text but does not change the outcome: the failure reported is the
    // exit code 3, not an output that was too long.
    EXPECT_TRUE(cap_log.contains(Level::Error, "exited with exit code: 3: " + std::string(hook::kOutputCap, 'e')));
  }
}
