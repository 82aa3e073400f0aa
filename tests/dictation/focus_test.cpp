// Focused application capture and the privilege test against the fake focus
// source.
#include <gtest/gtest.h>

#include "actions/focused_app.hpp"
#include "logging/log.hpp"
#include "platform/input/focus/fake/fake_focus.hpp"

using namespace velto::actions;
using velto::platform::input::FakeFocus;
using velto::log::Capture;

namespace {
// Builds a source with a single active window, number 1, whose process runs as user 1000. The pid
// links the window to its process entry, so both must use the same one.
FakeFocus window_of(const std::string& exe_path, const std::string& title, std::uint32_t pid = 100) {
  FakeFocus f;
  f.active = 1;
  f.windows[1] = FakeFocus::Window{pid, title, {}};
  f.processes[pid] = FakeFocus::Process{std::filesystem::path(exe_path), 1000};
  return f;
}
}  // namespace

TEST(FocusedApp, CategoriesByExecutableAndBrowserTitle) {
  struct Row {
    std::string exe, title;
    std::string exe_name;
    AppCategory category;
  };
  // The rows separate the two sources of a category. A known program gets its own, whatever the
  // title says; a browser gets it from the title. Hence "Gmail" in vim stays Other, and in the
  // Discord and Notion title the later name decides.
  const std::vector<Row> rows = {
      {"/opt/office/WINWORD.EXE", "Report", "winword.exe", AppCategory::Document},
      {"/usr/bin/thunderbird.exe", "Inbox", "thunderbird.exe", AppCategory::Email},
      {"/opt/chrome.exe", "Inbox (3) - Gmail - Google Chrome", "chrome.exe", AppCategory::Email},
      {"/opt/chrome.exe", "Discord | #general - Notion - Google Chrome", "chrome.exe", AppCategory::Document},
      {"/opt/chrome.exe", "Weather - Google Chrome", "chrome.exe", AppCategory::Other},
      {"/opt/firefox.exe", "Slack | Microsoft Teams", "firefox.exe", AppCategory::Chat},
      {"/usr/bin/vim", "Gmail", "vim", AppCategory::Other},
      // Lower-casing is Unicode-wide, not ASCII only.
      {"/opt/ÜBER.EXE", "Über", "über.exe", AppCategory::Other},
      {"/opt/ΣΗΜΕΊΩΣΗ.EXE", "", "σημείωση.exe", AppCategory::Other},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exe + " " + row.title);
    // The captured application is kept between calls, so without a reset a capture that did
    // nothing could pass on the previous row's value.
    reset_focus_state();
    auto f = window_of(row.exe, row.title);
    // Must exist before the capture below, whose log line it is to collect.
    Capture cap;
    capture_focused_app(&f);
    auto app = current_focused_app();
    EXPECT_EQ(app.exe_name, row.exe_name);
    EXPECT_EQ(app.image_path, std::filesystem::path(row.exe));
    EXPECT_EQ(app.category, row.category);
    EXPECT_TRUE(cap.contains("Recording in " + row.exe_name + " (" + std::string(category_wire_name(row.category)) + ")"));
  }
}

TEST(FocusedApp, TitleRulesMatchUnderFullLowerCasing) {
  AppRules rules;
  rules.browsers = {"chrome.exe"};
  // The rules are in capitals and the titles in mixed case, with accented Latin and Greek letters,
  // so a match needs both sides lowered. With both words present the one further right wins:
  // swapping them in the title swaps the result, though the order of the rules stays the same.
  rules.titles = {{"ÉCOLE", AppCategory::Document}, {"ΤΑΧΥΔΡΟΜΕΊΟ", AppCategory::Email}};
  EXPECT_EQ(categorize(rules, "chrome.exe", "Mon école - Chrome"), AppCategory::Document);
  EXPECT_EQ(categorize(rules, "chrome.exe", "ÉCOLE · ταχυδρομείο - Chrome"), AppCategory::Email);
  EXPECT_EQ(categorize(rules, "chrome.exe", "ταχυδρομείο · École - Chrome"), AppCategory::Document);
}

TEST(FocusedApp, OwnWindowOrNothingGivesTheNoCaptureValue) {
  reset_focus_state();
  EXPECT_EQ(current_focused_app(), FocusedApp{});
  auto own = window_of("/usr/bin/velto", "Velto", 4242);  // the program's own pid
  Capture cap;
  capture_focused_app(&own);
  EXPECT_EQ(current_focused_app(), FocusedApp{});
  EXPECT_TRUE(cap.contains("Recording in unknown app (other)"));
  // A source with no active window, and after it no source at all; both must give the same empty
  // value as the program's own window.
  FakeFocus none;
  capture_focused_app(&none);
  EXPECT_EQ(current_focused_app(), FocusedApp{});
  capture_focused_app(nullptr);
  EXPECT_EQ(current_focused_app(), FocusedApp{});
}

TEST(FocusedApp, AFrameHostTakesItsHostedApplication) {
  reset_focus_state();
  FakeFocus f;
  f.active = 1;
  // The active window belongs to the frame host, process 10, and has two children. Child 2 is the
  // host's own, so the search must pass over it and take child 3, whose process 20 is olk.exe.
  f.windows[1] = FakeFocus::Window{10, "Mail", {2, 3}};
  f.windows[2] = FakeFocus::Window{10, "", {}};
  f.windows[3] = FakeFocus::Window{20, "", {}};
  f.processes[10] = FakeFocus::Process{std::filesystem::path("/apps/ApplicationFrameHost.exe"), 1000};
  f.processes[20] = FakeFocus::Process{std::filesystem::path("/apps/olk.exe"), 1000};
  capture_focused_app(&f);
  EXPECT_EQ(current_focused_app().exe_name, "olk.exe");
  EXPECT_EQ(current_focused_app().category, AppCategory::Email);
}

TEST(FocusedApp, BlankTitleRulesNeverMatchAndCachedRulesWin) {
  reset_focus_state();
  AppRules rules;
  rules.browsers = {"browser"};
  rules.titles = {{"   ", AppCategory::Email}, {"Board", AppCategory::Chat}};
  // The title ends in three blanks, to the right of "Board". Were the blank rule allowed to match,
  // the rightmost match would be Email instead of Chat.
  auto f = window_of("/usr/bin/browser", "Task Board -   ");
  capture_focused_app(&f, [&] { return std::optional<AppRules>(rules); });
  EXPECT_EQ(current_focused_app().category, AppCategory::Chat);
  EXPECT_EQ(categorize(rules, "browser", "   only blanks   "), AppCategory::Other);
  // Leaves no captured application or rules from here to the tests that follow.
  reset_focus_state();
}

TEST(FocusedApp, PrivilegeOfTheFocusedProcess) {
  struct Row {
    // Either the user the focused process runs as, or the errno from trying to find out. The two
    // errors differ in meaning: a refusal counts as elevated, a vanished process does not.
    std::expected<uid_t, int> euid;
    uid_t own;
    bool elevated;
  };
  const std::vector<Row> rows = {
      {1000, 1000, false},                    // the user's own process
      {0, 1000, true},                        // root
      {1001, 1000, true},                     // another user
      {std::unexpected(EACCES), 1000, true},  // may not look at it
      {std::unexpected(ESRCH), 1000, false},  // undetermined
      {1000, 0, false},                       // the program itself runs as root
  };
  for (const auto& row : rows) {
    auto f = window_of("/usr/bin/app", "App");
    // 100 is the default pid of window_of(), so this changes the process behind the active window.
    f.processes[100].euid = row.euid;
    f.self_euid = row.own;
    EXPECT_EQ(focused_window_integrity(&f), row.elevated);
  }
  // With no focused window there is nothing to compare, and the answer is false.
  FakeFocus none;
  EXPECT_FALSE(focused_window_integrity(&none));
}
