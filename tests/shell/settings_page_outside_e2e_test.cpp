// The built `velto`'s settings dialog worked from outside, as a user with a
// screen reader does: the account menu at the sidebar's foot, Settings, the
// Preferences tab, then its "Append Trailing Space" switch, each pressed
// through the accessibility bus. The choice lands in the settings file, and
// the next dictation (flite speech on the pulse fixture's live microphone,
// delivered to the clipboard) ends with the space, without a restart. The
// dictation chord is changed the same way: its box pressed, the new keys
// pressed on the keyboard; the new chord then dictates into another
// application at once and the old one starts nothing. One box listens at a
// time: pressing a second box while the first listens moves the listening
// there, and the shortcuts stay held back until it ends. With the desktop's
// global shortcuts a single key pressed on the main window becomes the
// dictation key, and the change logs no error. Nothing inside the program is
// set up by the test.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "desktop/desktop_session.hpp"
#include "pulse/pulse_helpers.hpp"
#include "settings/settings.hpp"
#include "shell/accessible_page.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/eventually.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"
#include "support/words.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;

namespace {

// Settings, Preferences, then the box that shows the chord `shown`; "" when
// every step was pressed, else what was missing.
std::string press_chord_box(const test::AccessibleApp& app, const std::string& shown) {
  return app.press_in_turn(
      {{"combo box", "Guest"}, {"menu item", "Settings"}, {"page tab", "Preferences"}, {"push button", shown}}, 60s);
}

// The keys the running program last stored for the binding `id`, "" when it
// stored none.
std::string stored_keys_of(std::string_view id) {
  auto bindings = json::Value::parse(test::stored_setting("bindings"));
  const json::Value* b = bindings ? bindings->find(id) : nullptr;
  const json::Value* keys = b ? b->find("current_binding") : nullptr;
  return keys && keys->as_string() ? *keys->as_string() : std::string();
}

}  // namespace

TEST(SettingsPageFromOutside, ASwitchPressedInPreferencesChangesTheNextDictation) {
  test::TempDir home("settings-outside-e2e");
  auto desktop = test::accessible_desktop(home.path());
  ASSERT_TRUE(desktop) << desktop.error();
  settings::update([](settings::AppSettings& s) {
    s.append_trailing_space = false;
    // The dictated text goes to the clipboard, where the test reads it.
    s.paste_method = PasteMethod::None;
    s.clipboard_handling = ClipboardHandling::CopyToClipboard;
  });
  pt::LiveMicrophone mic(pt::fixture_dir() + "/run/pipe");

  const int velto = (*desktop)->spawn({test::kVeltoBinary.string()});
  ASSERT_GT(velto, 0);
  ASSERT_TRUE(test::wait_until_ready(home.path())) << test::program_log(home.path());

  // Settings, Preferences, the switch.
  const test::AccessibleApp app(**desktop, velto);
  const std::pair<const char*, const char*> steps[] = {
      {"combo box", "Guest"},  // the account menu button (a button with a pop-up)
      {"menu item", "Settings"},
      {"page tab", "Preferences"},
      {"toggle button", "Append Trailing Space"},  // the row's switch
  };
  for (const auto& [role, name] : steps) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(test::eventually([&] { return app.press(role, name); }, 60s, 250ms)) << app.texts();
  }
  ASSERT_TRUE(test::eventually([] { return test::stored_setting("append_trailing_space") == "true"; }, 20s, 100ms))
      << "the switch did not reach the settings file";

  // One dictation by forwarded toggles, into the clipboard.
  auto clipboard = [&] {
    auto r = (*desktop)->run({"xclip", "-o", "-selection", "clipboard"});
    return r.exit_code == 0 ? r.out : std::string();
  };
  const std::string sentence = "the quick brown fox jumps over the lazy dog";
  ASSERT_EQ((*desktop)->run({test::kVeltoBinary.string(), "--toggle-transcription"}, 20s).exit_code, 0);
  ASSERT_TRUE(test::eventually(
      [&] {
        return test::log_count(home.path(), test::kRecordingReady) > 0;
      },
      30s));
  mic.say(pt::in_silence(pt::make_speech(home.path().string(), sentence, 16000).pipe_48k_stereo, 0.3, 1.0));
  ASSERT_TRUE(mic.wait_said(60s));
  ASSERT_EQ((*desktop)->run({test::kVeltoBinary.string(), "--toggle-transcription"}, 20s).exit_code, 0);
  std::string text;
  ASSERT_TRUE(test::eventually([&] { return !(text = clipboard()).empty(); }, 120s)) << "nothing delivered";
  EXPECT_TRUE(text.ends_with(" ")) << "[" << text << "]";
  EXPECT_LE(test::word_error_rate(sentence, text), 0.25) << text;
  (*desktop)->stop(velto, 10s);
}

TEST(SettingsPageFromOutside, ACapturedChordDictatesAtOnceAndTheOldOneNoLonger) {
  test::TempDir home("settings-chord-outside-e2e");
  auto desktop = test::accessible_desktop(home.path());
  ASSERT_TRUE(desktop) << desktop.error();
  pt::LiveMicrophone mic(pt::fixture_dir() + "/run/pipe");
  auto press_new_chord = [&] { test::press_chord(**desktop, {"ctrl", "shift", "d"}); };
  const auto count = [&](const std::string& what) { return test::log_count(home.path(), what); };

  const int velto = test::start_velto(**desktop, home.path() / "velto.out");
  ASSERT_GT(velto, 0);
  ASSERT_TRUE(test::eventually([&] { return count("Shortcuts initialized successfully") > 0; }, 90s))
      << test::program_log(home.path());

  // Settings, Preferences, the dictation chord's box (it shows the chord).
  const test::AccessibleApp app(**desktop, velto);
  ASSERT_EQ(press_chord_box(app, "Right Alt"), "");
  // The box listens; the user presses Ctrl+Shift+D on the keyboard.
  ASSERT_TRUE(test::eventually([&] { return app.texts().find("Press keys") != std::string::npos; }, 20s, 250ms))
      << app.texts();
  press_new_chord();
  // The key hook names the sides of the modifiers it saw.
  ASSERT_TRUE(test::eventually(
      [] { return test::stored_setting("bindings").find("ctrl_left+shift_left+d") != std::string::npos; }, 20s,
      100ms))
      << test::stored_setting("bindings");
  EXPECT_TRUE(test::eventually([&] { return app.count("push button", "Left Ctrl + Left Shift + D") == 1; }, 10s))
      << app.texts();

  // In the application the user dictates into: the old chord first, then
  // the new one. Only the second starts a dictation; the words said then
  // are typed into the entry when the new chord is pressed again.
  const auto entry_file = home.path() / "entry.txt";
  const std::string target = test::open_field_window(**desktop, entry_file);
  ASSERT_FALSE(target.empty());
  ASSERT_TRUE(test::activate(**desktop, target));
  const std::string started = "TranscribeAction::start called for binding: transcribe";
  const std::size_t before = count(started), ready = count(test::kRecordingReady);
  (*desktop)->run({"xdotool", "key", "Alt_R"});
  press_new_chord();
  ASSERT_TRUE(test::eventually([&] { return count(started) > before; }, 30s)) << test::program_log(home.path());
  ASSERT_TRUE(test::eventually([&] { return count(test::kRecordingReady) > ready; }, 30s));
  EXPECT_EQ(count(started), before + 1) << "the old chord started a dictation too";
  const std::string sentence = "please send the quarterly report to finance team by friday";
  mic.say(pt::in_silence(pt::make_speech(home.path().string(), sentence, 16000).pipe_48k_stereo, 0.3, 1.0));
  ASSERT_TRUE(mic.wait_said(60s));
  press_new_chord();
  std::string typed;
  ASSERT_TRUE(test::eventually([&] { return !(typed = test::read_file(entry_file)).empty(); }, 120s))
      << test::program_log(home.path());
  EXPECT_LE(test::word_error_rate(sentence, typed), 0.25) << typed;
  (*desktop)->stop(velto, 10s);
}

// With the desktop's global shortcuts the box takes the keys its page sees:
// a single key pressed on the main window becomes the dictation key and
// works at once, the old one no longer does, and nothing of the change is
// an error in the log.
TEST(SettingsPageFromOutside, ASingleKeyCapturedForTheDesktopsShortcutsDictatesWithoutAnErrorLogged) {
  test::TempDir home("settings-desktop-key-e2e");
  auto desktop = test::accessible_desktop(home.path());
  ASSERT_TRUE(desktop) << desktop.error();
  settings::update([](settings::AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::ShellShortcuts; });
  pt::LiveMicrophone mic(pt::fixture_dir() + "/run/pipe");
  const auto count = [&](const std::string& what) { return test::log_count(home.path(), what); };

  const int velto = test::start_velto(**desktop, home.path() / "velto.out");
  ASSERT_GT(velto, 0);
  ASSERT_TRUE(test::wait_until_ready(home.path())) << test::program_log(home.path());
  const test::AccessibleApp app(**desktop, velto);
  const std::size_t logged = test::program_log(home.path()).size();
  ASSERT_EQ(press_chord_box(app, "Right Alt"), "");
  ASSERT_TRUE(test::eventually([&] { return app.texts().find("Press keys") != std::string::npos; }, 20s, 250ms))
      << app.texts();
  // The page hears the keys of its window when that has the focus.
  const std::string main = test::window_id(**desktop, "main");
  ASSERT_FALSE(main.empty());
  ASSERT_TRUE(test::activate(**desktop, main));
  (*desktop)->run({"xdotool", "key", "F9"});
  ASSERT_TRUE(test::eventually([&] { return stored_keys_of("transcribe") == "f9"; }, 20s, 100ms)) << test::stored_setting("bindings");
  ASSERT_TRUE(test::eventually([&] { return app.texts().find("Press keys") == std::string::npos; }, 20s, 250ms))
      << app.texts();
  EXPECT_TRUE(test::eventually([&] { return app.count("push button", "F9") == 1; }, 10s)) << app.texts();
  EXPECT_EQ(app.texts().find("Failed to set shortcut"), std::string::npos) << app.texts();

  // In the application the user dictates into: the old key, then the new.
  const std::string target = test::open_field_window(**desktop, home.path() / "entry.txt");
  ASSERT_FALSE(target.empty());
  ASSERT_TRUE(test::activate(**desktop, target));
  const std::string started = "TranscribeAction::start called for binding: transcribe";
  const std::size_t before = count(started), ready = count(test::kRecordingReady);
  (*desktop)->run({"xdotool", "key", "Alt_R"});
  (*desktop)->run({"xdotool", "key", "F9"});
  ASSERT_TRUE(test::eventually([&] { return count(started) > before; }, 30s)) << test::program_log(home.path());
  ASSERT_TRUE(test::eventually([&] { return count(test::kRecordingReady) > ready; }, 30s));
  EXPECT_EQ(count(started), before + 1) << "the old key started a dictation too";

  // The change adds no error of its own: an error logged since the box was
  // pressed is one the program logged before it (this desktop's window
  // manager holds Alt+Space, the post-processing key, from the start).
  const auto errors = [](const std::string& text) {
    std::set<std::string> out;
    std::istringstream lines(text);
    constexpr std::string_view kError = "][ERROR] ";
    for (std::string line; std::getline(lines, line);)
      if (const auto at = line.find(kError); at != std::string::npos) out.insert(line.substr(at + kError.size()));
    return out;
  };
  const std::string all = test::program_log(home.path());
  const auto known = errors(all.substr(0, logged));
  for (const auto& e : errors(all.substr(logged))) EXPECT_TRUE(known.contains(e)) << e;
  (*desktop)->stop(velto, 10s);
}

TEST(SettingsPageFromOutside, OneBoxListensAtATimeAndTheShortcutsStayHeldBack) {
  test::TempDir home("settings-one-capture-e2e");
  auto desktop = test::accessible_desktop(home.path());
  ASSERT_TRUE(desktop) << desktop.error();
  pt::LiveMicrophone mic(pt::fixture_dir() + "/run/pipe");
  const auto count = [&](const std::string& what) { return test::log_count(home.path(), what); };

  const int velto = test::start_velto(**desktop, home.path() / "velto.out");
  ASSERT_GT(velto, 0);
  ASSERT_TRUE(test::wait_until_ready(home.path())) << test::program_log(home.path());

  // The dictation chord's box listens; then the user presses the cancel
  // chord's box (a chord that is only stored, so nothing is registered
  // while the keys are pressed).
  const test::AccessibleApp app(**desktop, velto);
  ASSERT_EQ(press_chord_box(app, "Right Alt"), "");
  ASSERT_TRUE(test::eventually([&] { return app.count("push button", "Right Alt") == 0; }, 20s, 250ms))
      << app.texts();
  ASSERT_TRUE(app.press("push button", "Escape")) << app.texts();
  // Only the second box listens now; the first shows its chord again.
  ASSERT_TRUE(test::eventually(
      [&] { return app.count("push button", "Escape") == 0 && app.count("push button", "Right Alt") == 1; }, 20s,
      250ms))
      << app.texts();

  // The dictation chord, held with D, starts nothing while the box listens:
  // the box takes the keys.
  const std::string started = "TranscribeAction::start called for binding:";
  const std::size_t before = count(started);
  test::press_chord(**desktop, {"Alt_R", "d"});
  // (Whether the hook names the side of this Alt depends on the keyboard map.)
  ASSERT_TRUE(test::eventually(
      [&] {
        const std::string chord = stored_keys_of("cancel");
        return chord == "alt+d" || chord == "alt_right+d";
      },
      20s, 100ms))
      << test::stored_setting("bindings");
  EXPECT_EQ(count(started), before) << test::program_log(home.path());
  ASSERT_TRUE(test::eventually([&] { return app.texts().find("Press keys") == std::string::npos; }, 20s, 250ms))
      << app.texts();
  const std::string texts = app.texts();
  EXPECT_EQ(texts.find("Failed to set shortcut"), std::string::npos) << texts;

  // The listening over, the dictation chord works again.
  (*desktop)->run({"xdotool", "key", "Alt_R"});
  ASSERT_TRUE(test::eventually([&] { return count(started) > before; }, 30s)) << test::program_log(home.path());
  EXPECT_EQ(count(started), before + 1);
  ASSERT_TRUE(test::eventually([&] { return count(test::kRecordingReady) > 0; }, 30s));
  (*desktop)->run({"xdotool", "key", "Alt_R"});
  (*desktop)->stop(velto, 10s);
}
