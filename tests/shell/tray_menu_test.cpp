// The tray menu's actions on a recording shell: whole-id matching, the
// update-check gate, and the copy of the last transcript from a real history
// database onto a clipboard.
#include <gtest/gtest.h>

#include "clipboard/services.hpp"
#include "lib/tray_menu.hpp"
#include "managers/history/manager.hpp"
#include "platform/clipboard/fake/fake_board.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"
#include "utils/clock.hpp"

using namespace velto;
using platform::shell::AppHandle;
using platform::shell::FakeShell;

namespace {

// Each test gets a new fixture, so history, shell and clipboard start empty, and what one test
// saves or shows cannot reach the other.
class TrayMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both tests run against a settings file in the test's own folder, so the settings::update
    // calls below write there.
    settings::set_store_path(dir_.path() / "settings_store.json");
    shell_ = std::make_shared<FakeShell>();
    app_ = AppHandle(shell_);
    platform::shell::WindowSpec main;
    main.label = "main";
    // The window starts hidden, so a later visible == true can only come from a menu action.
    main.visible = false;
    ASSERT_TRUE(shell_->create_window(main));
    auto h = history::HistoryManager::create(
        {.data_dir = dir_.path(), .events = ipc::callback_emitter(nullptr), .clock = clock_});
    ASSERT_TRUE(h) << h.error();
    history_ = *h;
    app_.state().manage(history_);
    board_ = std::make_shared<platform::clipboard::FakeBoard>(utils::real_clock_ptr());
    auto services = std::make_shared<clipboard::DeliveryServices>();
    services->clipboard = std::make_shared<platform::clipboard::ClipboardService>(board_->factory());
    app_.state().manage(services);
  }

  void save(std::string text, std::optional<std::string> post_processed = std::nullopt) {
    clock_->advance(std::chrono::seconds(5));  // entries are ordered by their time
    // The arguments may be evaluated in any order. The has_value() flag is right either way,
    // because an optional that has been moved from still holds a value. The counter gives each
    // entry its own file name: velto-1.wav, then velto-2.wav.
    ASSERT_TRUE(history_->save_dictation("velto-" + std::to_string(++saved_) + ".wav", std::move(text),
                                         post_processed.has_value(), std::move(post_processed), std::nullopt,
                                         std::nullopt, std::nullopt));
  }
  std::optional<std::string> clipboard_text() const { return board_->read("UTF8_STRING"); }

  // Declared first and so destroyed last: the folder outlives the history manager that keeps its
  // data there.
  test::TempDir dir_{"tray-menu"};
  std::shared_ptr<utils::VirtualClock> clock_ = std::make_shared<utils::VirtualClock>();
  std::shared_ptr<FakeShell> shell_;
  AppHandle app_;
  std::shared_ptr<history::HistoryManager> history_;
  std::shared_ptr<platform::clipboard::FakeBoard> board_;
  int saved_ = 0;
};

}  // namespace

TEST_F(TrayMenu, CopiesTheNewestTranscriptAndLeavesTheClipboardAloneWithoutOne) {
  // Nothing saved yet: nothing copied.
  app::handle_tray_menu_event(app_, "copy_last_transcript");
  EXPECT_FALSE(board_->owned_by_program());
  struct Case {
    std::string text;
    std::optional<std::string> post_processed;
    std::optional<std::string> expected;  // none: the clipboard keeps what it had
  };
  const Case cases[] = {
      {"first words", std::nullopt, "first words"},
      {"  spoken  ", std::nullopt, "  spoken  "},  // copied unchanged
      {"raw text", "Polished text.", "Polished text."},
      {" \t\n", std::nullopt, std::nullopt},  // only white space: skipped
  };
  // Carries the expected clipboard across rows, as the history and the board do. The white-space
  // row expects none, so last stays "Polished text." and the clipboard must still read that.
  std::optional<std::string> last;
  for (const auto& c : cases) {
    save(c.text, c.post_processed);
    app::handle_tray_menu_event(app_, "copy_last_transcript");
    if (c.expected) last = c.expected;
    EXPECT_EQ(clipboard_text(), last) << c.text;
  }
}

TEST_F(TrayMenu, IdsMatchWholeAndUpdateChecksFollowTheSetting) {
  // Near misses on both sides: "quitx" extends "quit", while "check" cuts "check_updates" short.
  // Matching by prefix in either direction would act on one of them.
  for (const char* id : {"settings1", "quitx", "cancel_", "copy_last_transcript2", "", "model_select", "check"}) {
    app::handle_tray_menu_event(app_, id);
  }
  EXPECT_TRUE(shell_->exit_requests().empty());
  EXPECT_FALSE(shell_->window("main")->visible);
  EXPECT_TRUE(shell_->events().empty());

  // The disabled case must run first: once the enabled case has shown the window and emitted its
  // event, the checks for "still hidden" and "no events" could not hold.
  settings::update([](settings::AppSettings& s) { s.update_checks_enabled = false; });
  app::handle_tray_menu_event(app_, "check_updates");
  EXPECT_FALSE(shell_->window("main")->visible);
  EXPECT_TRUE(shell_->events().empty());

  settings::update([](settings::AppSettings& s) { s.update_checks_enabled = true; });
  app::handle_tray_menu_event(app_, "check_updates");
  EXPECT_TRUE(shell_->window("main")->visible);
  // Fatal on a mismatch, since the next line indexes the first event.
  ASSERT_EQ(shell_->events().size(), 1u);
  EXPECT_EQ(shell_->events()[0].name, "check-for-updates");

  app::handle_tray_menu_event(app_, "quit");
  // The braces make a vector of one element, exit code 0, so this checks for exactly one request.
  EXPECT_EQ(shell_->exit_requests(), std::vector<int>{0});
}
