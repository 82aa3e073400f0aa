/*
 * Checks the logger from line layout, capture and filter rules to the file on disk. The file tests
 * share a fixture that points the process-wide logger at a fresh folder and a virtual clock, and
 * resets the global level and web flag around each test. File contents are read back while the
 * logger still runs, so a line has to be in the file by the time its log call returns.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "logging/log.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace lg = velto::log;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 2025-01-31T08:05:09Z
constexpr std::int64_t kStamp = 1738310709;

class FileLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is only named here, not created, so a test can put its own files in place before
    // the logger starts.
    dir_ = tmp_.path() / "t";
    clock_ = std::make_shared<velto::utils::VirtualClock>(
        velto::utils::Clock::SystemTime(std::chrono::seconds(kStamp)));
    lg::set_file_log_level(4);
    lg::set_webview_logging(false);
  }
  void TearDown() override {
    lg::shutdown();
    lg::set_file_log_level(4);
    lg::set_webview_logging(false);
    fs::remove_all(dir_);
  }
  // Starts the file target with the console off. The clock is shared with the logger, so advancing
  // clock_ later moves the stamps of new lines.
  void start(std::function<void(const lg::Record&)> web = {}) {
    lg::Config c;
    c.console = false;
    c.log_dir = (dir_ / "logs").string();
    c.clock = clock_;
    c.web_sink = std::move(web);
    lg::init(std::move(c));
  }
  fs::path file() const { return dir_ / "logs" / "velto.log"; }

  velto::test::TempDir tmp_;
  fs::path dir_;
  std::shared_ptr<velto::utils::VirtualClock> clock_;
};

}  // namespace

TEST(LogFormat, LineLayout) {
  lg::Record r{lg::Level::Info, "velto_app_lib::settings", "loaded", "", 0};
  EXPECT_EQ(lg::format_line(r, kStamp), "[2025-01-31][08:05:09][velto_app_lib::settings][INFO] loaded");
  const std::pair<lg::Level, const char*> names[] = {{lg::Level::Error, "ERROR"}, {lg::Level::Warn, "WARN"},
                                                     {lg::Level::Info, "INFO"},   {lg::Level::Debug, "DEBUG"},
                                                     {lg::Level::Trace, "TRACE"}};
  for (auto [level, name] : names) {
    r.level = level;
    EXPECT_EQ(lg::format_line(r, 0), std::string("[1970-01-01][00:00:00][velto_app_lib::settings][") +
                                         name + "] loaded");
  }
}

TEST(LogCapture, RecordsEveryLevelWithItsSourceLine) {
  lg::Capture cap;
  // The trace call has to stay on the very next line, because its recorded line number is compared
  // with this value.
  const std::uint32_t line = __LINE__ + 1;
  lg::trace("velto_recorder::capture::engine", "frames {} of {}", 3, 4);
  lg::error("t", fmt::runtime("plain {}"), "text");
  auto records = cap.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, lg::Level::Trace);
  EXPECT_EQ(records[0].target, "velto_recorder::capture::engine");
  EXPECT_EQ(records[0].message, "frames 3 of 4");
  EXPECT_EQ(records[0].line, line);
  EXPECT_NE(records[0].file.find("log_test.cpp"), std::string::npos);
  EXPECT_TRUE(cap.contains(lg::Level::Error, "plain text"));
  EXPECT_FALSE(cap.contains(lg::Level::Warn, "plain text"));
}

// Each case asks for the highest level a target may log. A directive for a target prefix overrides
// the bare level there: with warn,velto_app_lib::settings=trace, velto_app_lib::settings::load
// gets 5, while velto_app_lib itself stays at 2.
TEST(EnvFilter, Directives) {
  struct Case {
    const char* spec;
    const char* target;
    // 0 is off, then 1 error, 2 warn, 3 info, 4 debug and 5 trace.
    std::uint8_t level;
  } cases[] = {
      {"debug", "anything", 4},
      {"velto_app_lib=debug", "velto_app_lib", 4},
      {"velto_app_lib=debug", "velto_app_lib::settings", 4},
      {"velto_app_lib=debug", "velto_recorder", 0},  // no directive matches: dropped
      {"warn,velto_app_lib::settings=trace", "velto_app_lib::settings::load", 5},
      {"warn,velto_app_lib::settings=trace", "velto_app_lib", 2},
      {"velto_app_lib=error,velto_app_lib::shortcut=info", "velto_app_lib::shortcut", 3},
      {"velto_app_lib=error,velto_app_lib::shortcut=info", "velto_app_lib::tray", 1},
      {"velto_app_lib", "velto_app_lib::x", 5},  // a bare target admits every level
      {"info,info=off", "info::x", 0},
      {"a=info,a=trace", "a", 5},  // a later directive replaces an earlier one
      {"DEBUG", "x", 4},
      {" debug , x = warn ", "x", 2},
      {",,", "x", 1},  // no directives: error
      {"off", "x", 0},
  };
  for (const auto& c : cases) {
    auto f = lg::EnvFilter::parse(c.spec);
    ASSERT_TRUE(f.has_value()) << c.spec << ": " << f.error();
    EXPECT_EQ(f->max_level_for(c.target), c.level) << c.spec << " / " << c.target;
  }
  for (const char* bad : {"velto=loud", "a=b=c", "has space=info", "=info", "x=", "[span]"}) {
    EXPECT_FALSE(lg::EnvFilter::parse(bad).has_value()) << bad;
  }
}

// An unset, blank or non-UTF-8 value gives level 3 without a warning. A text value that does not
// parse also falls back to 3, but leaves a warning.
TEST(EnvFilter, StartUpRule) {
  std::string warning;
  auto absent = lg::EnvFilter::from_value(std::nullopt, &warning);
  EXPECT_EQ(absent.max_level_for("x"), 3);
  auto blank = lg::EnvFilter::from_value(std::string("  \t "), &warning);
  EXPECT_EQ(blank.max_level_for("x"), 3);
  auto not_utf8 = lg::EnvFilter::from_value(std::string("\xff"), &warning);
  EXPECT_EQ(not_utf8.max_level_for("x"), 3);
  EXPECT_TRUE(warning.empty());

  auto rejected = lg::EnvFilter::from_value(std::string("velto=loud"), &warning);
  EXPECT_EQ(rejected.max_level_for("velto"), 3);
  EXPECT_NE(warning.find("\"velto=loud\""), std::string::npos) << warning;
  EXPECT_NE(warning.find("unknown level"), std::string::npos) << warning;
  EXPECT_NE(warning.find("falling back to info-level console logging"), std::string::npos);

  ::setenv("VELTO_LOG", "velto_app_lib=trace", 1);
  warning.clear();
  auto env = lg::EnvFilter::from_env(&warning);
  EXPECT_EQ(env.max_level_for("velto_app_lib::x"), 5);
  // The variable names one target and no bare level, so other targets are off instead of at the
  // info default.
  EXPECT_EQ(env.max_level_for("other"), 0);
  ::unsetenv("VELTO_LOG");
}

// The file level starts at 4, so info (3) passes and trace (5) does not; at level 1 the warning
// (2) is dropped too. The 61-second step turns 08:05:09 into 08:06:10.
TEST_F(FileLog, WritesTheExactLineFormatUpToTheFileLevel) {
  start();
  lg::info("velto_app_lib::settings", "loaded {} entries", 2);
  lg::trace("velto_app_lib::settings", "not at debug");
  clock_->advance(61s);
  lg::error("velto_recorder::capture::engine", "stream failed");
  lg::set_file_log_level(1);
  lg::warn("velto_app_lib", "dropped at error level");
  EXPECT_EQ(read_file(file()),
            "[2025-01-31][08:05:09][velto_app_lib::settings][INFO] loaded 2 entries\n"
            "[2025-01-31][08:06:10][velto_recorder::capture::engine][ERROR] stream failed\n");
}

TEST_F(FileLog, ClosingTheConsoleKeepsTheFile) {
  lg::Config c;
  c.console = true;
  c.console_to_stderr = true;
  c.log_dir = (dir_ / "logs").string();
  c.clock = clock_;
  lg::init(std::move(c));
  // Capture starts after init, so the console target must write to the stderr in place when each
  // line is logged.
  testing::internal::CaptureStderr();
  lg::warn("t", "before");
  lg::close_console();
  lg::warn("t", "after");
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(console, "[2025-01-31][08:05:09][t][WARN] before\n");
  EXPECT_EQ(read_file(file()), "[2025-01-31][08:05:09][t][WARN] before\n[2025-01-31][08:05:09][t][WARN] after\n");
}

TEST_F(FileLog, AppendsToAnExistingFile) {
  fs::create_directories(dir_ / "logs");
  std::ofstream(file()) << "earlier\n";
  start();
  lg::info("t", "next");
  EXPECT_EQ(read_file(file()), "earlier\n[2025-01-31][08:05:09][t][INFO] next\n");
}

// A record that would take the file past the cap empties it first, so the older lines are lost.
// Reaching the cap exactly is still allowed.
TEST_F(FileLog, RestartsTheFileWhenARecordWouldPassTheCap) {
  // The prefix is 32 characters long, so the message gets 67 and the line break makes 100.
  const std::string prefix = "[2025-01-31][08:05:09][t][INFO] ";
  // A 100-byte line (with its line break).
  const std::string message(100 - prefix.size() - 1, 'm');
  fs::create_directories(dir_ / "logs");
  {
    std::ofstream out(file(), std::ios::binary);
    out << std::string(lg::kMaxFileBytes - 10, 'x');
  }
  start();
  lg::info("t", "{}", message);
  EXPECT_EQ(read_file(file()), prefix + message + "\n");

  // Filling the fresh file exactly to the cap keeps it; the next record restarts it.
  lg::shutdown();
  {
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    // 100 bytes are left, so the first line lands exactly on the cap and the second one restarts
    // the file.
    out << std::string(lg::kMaxFileBytes - 100, 'x');
  }
  start();
  lg::info("t", "{}", message);
  EXPECT_EQ(fs::file_size(file()), lg::kMaxFileBytes);
  lg::info("t", "{}", message);
  EXPECT_EQ(read_file(file()), prefix + message + "\n");
}

// A record longer than the cap would not fit in a fresh file either, so an empty file takes it
// whole. The file is then over the cap, and the next record restarts it.
TEST_F(FileLog, AnOversizedRecordStillStartsAnEmptyFile) {
  start();
  const std::string big(lg::kMaxFileBytes + 10, 'b');
  lg::info("t", "{}", big);
  EXPECT_GT(fs::file_size(file()), lg::kMaxFileBytes);
  lg::info("t", "small");
  EXPECT_EQ(read_file(file()), "[2025-01-31][08:05:09][t][INFO] small\n");
}

// The web target needs both its flag and the file level: an error is not sent while the flag is
// off, and trace (5) has to wait until the level goes from 4 to 5.
TEST_F(FileLog, WebTargetFollowsTheFlagAndTheFileLevel) {
  std::vector<std::string> sent;
  start([&](const lg::Record& r) { sent.push_back(r.message); });
  lg::error("t", "off: not sent");
  lg::set_webview_logging(true);
  lg::debug("t", "sent at debug");
  lg::trace("t", "trace is past the file level");
  lg::set_file_log_level(5);
  lg::trace("t", "sent at trace");
  EXPECT_EQ(sent, (std::vector<std::string>{"sent at debug", "sent at trace"}));
}

TEST_F(FileLog, AFolderThatCannotBeCreatedLeavesOnlyTheOtherTargets) {
  fs::create_directories(dir_);
  // A regular file with the folder's name makes creating the folder fail; init must still return
  // and records must still reach the capture.
  std::ofstream(dir_ / "logs") << "a file where the folder should be";
  start();
  lg::Capture cap;
  lg::error("t", "still delivered");
  EXPECT_TRUE(cap.contains("still delivered"));
  EXPECT_FALSE(fs::exists(file()));
}

// With umask 022 a default create would give 0644 and 0755, so the logger has to ask for the
// narrower modes itself.
TEST_F(FileLog, TheFileAndItsFolderArePrivate) {
  ::umask(022);
  start();
  lg::info("t", "dictated words may reach the log");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Opening an existing file or folder leaves its mode alone, so both have to be changed explicitly.
TEST_F(FileLog, AFileLeftWideByAnOlderVersionIsNarrowed) {
  fs::create_directories(dir_ / "logs");
  std::ofstream(file()) << "earlier\n";
  fs::permissions(file(), fs::perms(0644), fs::perm_options::replace);
  fs::permissions(dir_ / "logs", fs::perms(0755), fs::perm_options::replace);
  start();
  lg::info("t", "next");
  EXPECT_EQ(static_cast<unsigned>(fs::status(file()).permissions()) & 0777, 0600u);
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir_ / "logs").permissions()) & 0777, 0700u);
}

// Another process sharing the file (a headless run beside the resident
// instance) rotated it: the next line goes into the file now at the path,
// not into the deleted one.
TEST_F(FileLog, AFileReplacedByAnotherProcessIsReopened) {
  start();
  lg::info("t", "before");
  // An open descriptor still refers to the unlinked file, so writing on without checking the path
  // again would lose the line.
  ASSERT_EQ(::unlink(file().c_str()), 0);
  std::ofstream(file()) << "other process\n";
  lg::info("t", "after");
  EXPECT_EQ(read_file(file()), "other process\n[2025-01-31][08:05:09][t][INFO] after\n");

  ASSERT_EQ(::unlink(file().c_str()), 0);
  lg::info("t", "recreated");
  EXPECT_EQ(read_file(file()), "[2025-01-31][08:05:09][t][INFO] recreated\n");
}

// Two processes filling the file past the cap together: every line of both
// ends up in the file that the path names at the time it was written, so the
// file on disk holds the tail of both, and never more than the cap.
TEST_F(FileLog, TwoProcessesRotatingTheSameFileLoseNoLineToADeletedFile) {
  start();
  const std::string message(900, 'p');
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child inherits a copy of the parent's logger, so it shuts that down and starts its own
    // before logging.
    lg::shutdown();
    start();
    for (int i = 0; i < 2000; ++i) lg::info("child", "{}", message);
    // _Exit skips destructors and exit handlers, so the child neither removes the folder the
    // parent still uses nor reports test results of its own.
    std::_Exit(0);
  }
  for (int i = 0; i < 2000; ++i) lg::info("parent", "{}", message);
  int status = 0;
  // The child must be done before the last line is logged; otherwise one of its lines could come
  // after it and break the check on the end of the file.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  lg::info("parent", "last");
  const std::string text = read_file(file());
  EXPECT_LE(text.size(), lg::kMaxFileBytes);
  EXPECT_TRUE(text.ends_with("[parent][INFO] last\n"));
  // Whole lines only: the file starts with a line of one of the two.
  EXPECT_TRUE(text.starts_with("[2025-01-31][08:05:09][")) << text.substr(0, 80);
}
