// Autostart as an XDG desktop entry: a valid entry whose Exec line starts the
// right file whatever its path holds, removed again when turned off.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <sstream>

#include "main_window/main_window.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "platform/shell/linux/autostart.hpp"
#include "support/command.hpp"
#include "support/syscall_trace.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace velto::platform::shell;

namespace {

// A file that cannot be opened reads as an empty string, so a caller that looks for text in it
// fails its check.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the validator's exit code, or -1 when no status was obtained, which cannot be taken for
// the 0 of a valid entry. What the validator printed is appended to output.
int validate(const fs::path& entry, std::string* output) {
  int status = -1;
  *output += velto::test::command_output("desktop-file-validate '" + entry.string() + "' 2>&1", &status);
  return status < 0 ? -1 : WEXITSTATUS(status);
}

XdgAutostart::Options options(const fs::path& dir, fs::path exe) {
  XdgAutostart::Options o;
  o.directory = dir;
  o.file_name = "tw.ornel.quibquibquib.desktop";
  o.app_name = "Quibquibquib";
  o.executable = std::move(exe);
  return o;
}

}  // namespace

TEST(Autostart, OnWritesAValidEntryAndOffRemovesIt) {
  velto::test::TempDir dir("autostart");
  // The name holds the characters that are special in an Exec line: space, double quote, dollar,
  // percent, backtick and backslash. The file is not created, so enable() must not depend on its
  // being there.
  const fs::path exe = dir.path() / "odd \"place\" $HOME 100% `x`\\" / "velto";
  XdgAutostart a(options(dir.path() / "autostart", exe));
  ASSERT_TRUE(a.enable());
  const fs::path entry = dir.path() / "autostart" / "tw.ornel.quibquibquib.desktop";
  ASSERT_TRUE(fs::exists(entry));
  std::string output;
  EXPECT_EQ(validate(entry, &output), 0) << output << read(entry);
  // The validator can print warnings and still exit with 0, so silence is asked for as well.
  EXPECT_TRUE(output.empty()) << output;
  EXPECT_EQ(a.is_enabled().value_or(false), true);
  ASSERT_TRUE(a.disable());
  EXPECT_FALSE(fs::exists(entry));
  // The fallback is the opposite of the expected answer, here and above, so a failed query fails
  // the test.
  EXPECT_EQ(a.is_enabled().value_or(true), false);
  EXPECT_TRUE(a.disable()) << "turning off twice is fine";
}

TEST(Autostart, ExecArgumentsAreQuotedByTheDesktopEntryRules) {
  // Two layers of escaping add up. Quoting puts a backslash before a quote, dollar or backslash,
  // and the entry's own string rules then double each backslash: a"b becomes a\"b and then a\\"b,
  // and a single backslash ends as four. A percent sign is doubled because it starts a field code,
  // and that alone needs no quotes.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/velto", "/usr/bin/velto"},
      {"/opt/my app/velto", "\"/opt/my app/velto\""},
      {"/opt/a\"b/velto", "\"/opt/a\\\\\"b/velto\""},
      {"/opt/$HOME/velto", "\"/opt/\\\\$HOME/velto\""},
      {"/opt/100%/velto", "/opt/100%%/velto"},
      {"/opt/a\\b/velto", "\"/opt/a\\\\\\\\b/velto\""},
      {"", "\"\""},
  };
  for (const auto& [arg, written] : cases) EXPECT_EQ(desktop_exec_argument(arg), written) << arg;
}

TEST(Autostart, ApplyFollowsTheSettingAndLogsAFailure) {
  velto::test::TempDir dir("autostart-apply");
  auto shell = std::make_shared<FakeShell>();
  shell->state().manage(std::shared_ptr<Autostart>(
      std::make_shared<XdgAutostart>(options(dir.path() / "autostart", "/usr/bin/velto"))));
  AppHandle app(shell);
  velto::autostart::apply(app, true);
  EXPECT_TRUE(fs::exists(dir.path() / "autostart" / "tw.ornel.quibquibquib.desktop"));
  velto::autostart::apply(app, false);
  EXPECT_FALSE(fs::exists(dir.path() / "autostart" / "tw.ornel.quibquibquib.desktop"));
  // A folder that cannot be made: the failure is only logged.
  std::ofstream(dir.path() / "file") << "x";
  auto blocked = std::make_shared<FakeShell>();
  blocked->state().manage(
      std::shared_ptr<Autostart>(std::make_shared<XdgAutostart>(options(dir.path() / "file" / "a", "/v"))));
  // Getting past this call is the check: an exception from it would fail the test.
  velto::autostart::apply(AppHandle(blocked), true);
}

// Turning autostart on twice: the second entry replaces the first. Run on its
// own it is a plain test; the test below watches it under strace.
TEST(AutostartOnDisk, TheEntryIsWrittenTwice) {
  // Under the trace the folder belongs to the test below, which must know the paths; otherwise
  // this one makes its own and keeps it until the end.
  std::optional<velto::test::TempDir> own;
  const char* given = std::getenv("VELTO_TRACE_DIR");
  if (given == nullptr) own.emplace("autostart");
  const fs::path dir = given != nullptr ? fs::path(given) : own->path();
  XdgAutostart a(options(dir / "autostart", dir / "velto"));
  ASSERT_TRUE(a.enable());
  ASSERT_TRUE(a.enable());
  EXPECT_NE(read(dir / "autostart" / "tw.ornel.quibquibquib.desktop").find("Exec="), std::string::npos);
}

TEST(AutostartOnDisk, TheEntryIsReplacedInOneStepThatReachesTheDisk) {
  velto::test::TempDir dir("autostart-durable");
  ::setenv("VELTO_TRACE_DIR", dir.path().c_str(), 1);
  // The string must stay equal to the suite and name of the test above.
  const auto trace = velto::test::SyscallTrace::of_test("AutostartOnDisk.TheEntryIsWrittenTwice");
  ::unsetenv("VELTO_TRACE_DIR");
  ASSERT_TRUE(trace.ok()) << trace.output();
  const auto moves = trace.moves_under(dir.path());
  // One rename for each enable(). An entry written in place would leave none, and a reader could
  // then meet it half written.
  ASSERT_EQ(moves.size(), 2u);
  for (const auto& m : moves) {
    EXPECT_EQ(m.to, (dir.path() / "autostart" / "tw.ornel.quibquibquib.desktop").string());
    EXPECT_EQ(trace.durability_fault(m), "");
  }
}
