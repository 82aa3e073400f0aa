// The settings pages of the windowed program on a private desktop, used as a
// user uses them: the program's own run (app::run_app with the windowed
// shell and the real set-up), its page worked through its own controls, and
// what the program does looked at from outside (the settings file, its log,
// the screen). The history limit is written only once the field is left; the
// auto-submit key chosen in the settings dialog is stored as chosen; a new
// dictation chord captured from real key presses (xdotool on the window)
// dictates at once while the old one no longer does; each tab of
// the dialog is photographed in light and dark. The program's run is made
// once per process, so each case runs as a test of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Before the X11 headers, whose macros clash with the HTTP library.
#include "support/http_peer.hpp"

#include "desktop/desktop_session.hpp"
#include "pulse/pulse_helpers.hpp"
#include "quib_cloud/desktop_keyring.hpp"
#include "settings/settings.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/page_calls.hpp"
#include "shell/program_run.hpp"
#include "shell/screen_capture.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/eventually.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"
#include "support/words.hpp"

#include "running_program.hpp"

using namespace std::chrono_literals;
using namespace velto;

namespace {

// Page helpers every script below starts with: a click as the pointer gives
// it, typing into a field as the keyboard does (through the field's own
// value setter, so the page's view sees the input), a bounded wait for an
// element, and the settings dialog opened at a tab from the sidebar's menu.
const std::string kHelpers = R"JS(
const click = (el) => {
  for (const type of ["pointerdown", "mousedown", "pointerup", "mouseup", "click"])
    el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, view: window }));
};
const type = (el, text) => {
  el.focus();
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
  for (let i = 1; i <= text.length; i++) {
    set.call(el, text.slice(0, i));
    el.dispatchEvent(new Event("input", { bubbles: true }));
  }
};
const find = async (pick, what) => {
  for (let i = 0; i < 100; i++) {
    const el = pick();
    if (el) return el;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("not found: " + what);
};
const openSettings = async (tab) => {
  if (!document.querySelector(".settings-tabs")) {
    click(await find(() => document.querySelector(".settings-menu-trigger"), "the settings menu"));
    click(await find(() => document.querySelector(".settings-menu-item"), "the Settings item"));
  }
  click(await find(() => document.querySelector(`.settings-tab[data-tab="${tab}"]`), "the tab " + tab));
  await find(() => document.querySelector(`.settings-content[data-tab="${tab}"]`), "the content of " + tab);
};
)JS";

constexpr const char* kSentence = "please send the quarterly report to finance team by friday";
using test::kRecordingReady;

constexpr const char* kMainView = "return !!document.querySelector('.main-view[data-route=\"done\"]');";

// A private desktop, a home with the settings a user has after onboarding,
// and the program's log there.
class SettingsPageEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = test::DesktopSession::start();
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
    desktop_->apply_to_environment();
    test::use_dictation_home(home_.path());
    ::setenv("HF_HOME", (home_.path() / "hf").c_str(), 1);
    ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);  // no model hub
    ::unsetenv("VELTO_LOG");
  }

  std::string script(test::MainPage& page, const std::string& body) { return page.call(kHelpers + body, 30s); }
  bool main_view(test::MainPage& page) {
    return test::eventually([&] { return page.call(kMainView) == "true"; }, 90s);
  }
  std::size_t count(const std::string& what) const { return test::log_count(home_.path(), what); }
  // Opens the application the user dictates into (a window with a text
  // entry whose text it writes to `entry_file`) and gives it the focus;
  // what went wrong, or "".
  std::string open_target(const std::filesystem::path& entry_file) const {
    const std::string target = test::open_field_window(*desktop_, entry_file);
    if (target.empty()) return "the target window did not show";
    if (!test::activate(*desktop_, target)) return "the target window did not take the focus";
    return "";
  }
  int xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return desktop_->run(argv).exit_code;
  }

  std::unique_ptr<test::DesktopSession> desktop_;
  test::TempDir home_{"settings-page-e2e"};
};

}  // namespace

TEST_F(SettingsPageEndToEnd, ControlsOfThePagesWriteTheSettingsFile) {
  settings::update([](settings::AppSettings& s) {
    s.start_hidden = false;
    s.history_limit = 50;
  });
  std::vector<std::string> failures;
  std::string limit_while_typing;
  const int status = test::run_program(home_.path(), {}, [&](const platform::shell::AppHandle&, test::MainPage& page) {
    if (!main_view(page))
      return failures.push_back("the main view did not show: " + page.call("return document.body.innerText.slice(0, 200);"));
    // History: type a larger limit; nothing is written until the field is left.
    auto typed = script(page, R"JS(
      click(await find(() => [...document.querySelectorAll(".sidebar-row")].find((b) => b.textContent === "History"), "History"));
      const field = await find(() => document.querySelector(".history-limit-field"), "the history limit field");
      type(field, "2000");
      return field.value;)JS");
    if (typed != "\"2000\"") return failures.push_back("typing: " + typed);
    limit_while_typing = test::RunningProgram::stored("history_limit");
    auto left = script(page, R"JS(document.querySelector(".history-limit-field").blur(); return true;)JS");
    if (left != "true") return failures.push_back("leaving the field: " + left);
    if (!test::eventually([] { return test::RunningProgram::stored("history_limit") == "2000"; }, 20s))
      return failures.push_back("history_limit is " + test::RunningProgram::stored("history_limit"));

    // The settings dialog: Preferences, Auto Submit, Ctrl+Enter.
    auto chosen = script(page, R"JS(
      await openSettings("preferences");
      const button = await find(() => document.querySelector('.select-button[aria-label="Auto Submit"]'), "Auto Submit");
      click(button);
      const menu = button.closest(".select-menu");
      click(await find(() => [...menu.querySelectorAll("[role=option]")].find((o) => o.textContent.includes("Ctrl")), "the Ctrl+Enter option"));
      return button.textContent;)JS");
    if (chosen.starts_with("error")) return failures.push_back("choosing: " + chosen);
    if (!test::eventually([] { return test::RunningProgram::stored("auto_submit_key") == "\"ctrl_enter\""; }, 20s))
      failures.push_back("auto_submit_key is " + test::RunningProgram::stored("auto_submit_key"));
    if (!test::eventually([] { return test::RunningProgram::stored("auto_submit") == "true"; }, 20s))
      failures.push_back("auto_submit is " + test::RunningProgram::stored("auto_submit"));
  });
  EXPECT_EQ(status, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(limit_while_typing, "50") << "the limit was written while typing";
}

// The dictation chord changed in the Preferences tab by pressing the new keys
// on the real window: the program stores it, and at once (no restart) the
// new chord dictates into another application while the old one starts
// nothing. The microphone is the sound server's pipe source, fed flite
// speech at real-time pace.
TEST_F(SettingsPageEndToEnd, ACapturedChordDictatesAtOnceAndTheOldOneNoLonger) {
  settings::update([](settings::AppSettings& s) { s.start_hidden = false; });
  const std::string started = "TranscribeAction::start called for binding: transcribe";
  const auto entry_file = home_.path() / "entry.txt";
  pulse_testing::LiveMicrophone mic(pulse_testing::fixture_dir() + "/run/pipe");
  // A moment of quiet, the sentence, a second of quiet before the key.
  auto say = [&](const char* sentence) {
    const auto speech = pulse_testing::make_speech(home_.path().string(), sentence, 16000).pipe_48k_stereo;
    mic.say(pulse_testing::in_silence(speech, 0.3, 1.0));
    return mic.wait_said(60s);
  };
  auto press_new_chord = [&] { test::press_chord(*desktop_, {"ctrl", "shift", "d"}); };
  std::vector<std::string> failures;
  const int status = test::run_program(home_.path(), {}, [&](const platform::shell::AppHandle&, test::MainPage& page) {
    if (!main_view(page)) return failures.push_back("the main view did not show");
    if (!test::eventually([&] { return count("Shortcuts initialized successfully") > 0; }, 60s))
      return failures.push_back("the shortcuts were not initialised:\n" + test::program_log(home_.path()));
    const std::string window = test::window_id(*desktop_, "main");
    if (window.empty()) return failures.push_back("no main window");
    const test::Geometry g = test::geometry(*desktop_, window);

    // Where the dictation chord's box is, in the window.
    auto at = script(page, R"JS(
      await openSettings("preferences");
      const box = await find(() => document.querySelector('.binding-control[data-binding="transcribe"] button.key-box'), "the chord box");
      box.scrollIntoView({ block: "center" });
      const r = box.getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), box.textContent];)JS");
    int bx = 0, by = 0;
    char shown[64] = {};
    if (std::sscanf(at.c_str(), "[%d,%d,\"%63[^\"]", &bx, &by, shown) != 3) return failures.push_back("the chord box: " + at);
    if (std::string(shown) != "Right Alt") failures.push_back(std::string("the box showed ") + shown);

    // The user clicks the box and presses Ctrl+Shift+D on the keyboard.
    xdotool({"mousemove", "--sync", std::to_string(g.x + bx), std::to_string(g.y + by)});
    xdotool({"click", "1"});
    if (!test::eventually([&] { return page.call("return !!document.querySelector('.key-box.capturing');") == "true"; }, 20s))
      return failures.push_back("the click did not start the capture");
    press_new_chord();
    std::string stored;
    if (!test::eventually(
            [&] {
              const auto s = settings::get_settings();
              return (stored = s.bindings.at("transcribe").current_binding) != "alt_right";
            },
            20s))
      return failures.push_back("the new chord was not stored");
    auto box_text = page.call(
        "return document.querySelector('.binding-control[data-binding=\"transcribe\"] .key-box').textContent;");
    // The key hook names the sides of the modifiers it saw.
    EXPECT_EQ(stored, "ctrl_left+shift_left+d");
    EXPECT_EQ(box_text, "\"Left Ctrl + Left Shift + D\"");

    // Back in the application the user dictates into: the old chord first,
    // then the new one. Only the second starts a dictation (the key hook
    // handles presses in order); the words said then are typed into the
    // entry when the new chord is pressed again.
    if (auto opened = open_target(entry_file); !opened.empty()) return failures.push_back(opened);
    const std::size_t before = count(started), ready = count(kRecordingReady);
    xdotool({"key", "Alt_R"});
    press_new_chord();
    if (!test::eventually([&] { return count(started) > before; }, 30s))
      return failures.push_back("the new chord started no dictation:\n" + test::program_log(home_.path()));
    if (!test::eventually([&] { return count(kRecordingReady) > ready; }, 30s))
      return failures.push_back("the recording did not start");
    EXPECT_EQ(count(started), before + 1) << "the old chord started a dictation too";
    if (!say(kSentence)) return failures.push_back("the sentence was not said");
    press_new_chord();
    std::string typed;
    if (!test::eventually([&] { return !(typed = test::read_file(entry_file)).empty(); }, 120s))
      return failures.push_back("nothing was typed into the entry:\n" + test::program_log(home_.path()));
    EXPECT_LE(test::word_error_rate(kSentence, typed), 0.25) << typed;
  });
  EXPECT_EQ(status, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// Each tab of the settings dialog in the real window, light and then dark:
// the theme is switched in the Preferences tab during the run, and the
// window is redrawn dark at once; the choice is stored.
TEST_F(SettingsPageEndToEnd, EveryTabIsDrawnInBothThemesAndTheThemeSwitchesAtOnce) {
  settings::update([](settings::AppSettings& s) {
    s.start_hidden = false;
    s.theme = Theme::Light;
  });
  std::vector<std::string> failures;
  const int status = test::run_program(home_.path(), {}, [&](const platform::shell::AppHandle&, test::MainPage& page) {
    if (!main_view(page)) return failures.push_back("the main view did not show");
    const std::string window = test::window_id(*desktop_, "main");
    if (window.empty()) return failures.push_back("no main window");
    // The dialog's panel lies in the middle of the window: a light pixel
    // there in the light theme, a dark one in the dark theme.
    auto lightness = [&](const std::string& name) {
      const test::Geometry g = test::geometry(*desktop_, window);
      auto picture = test::capture_screen(desktop_->display(), g.x, g.y, g.width, g.height);
      if (!picture) return -1;
      test::save_artefact(*picture, name);
      const auto px = picture->at(g.width / 2, g.height / 2);
      return (px.r + px.g + px.b) / 3;
    };
    auto photograph = [&](const std::string& theme) {
      for (const char* tab : {"account", "improve", "usage", "preferences", "about"}) {
        auto shown = script(page, std::string("await openSettings('") + tab +
                                      "'); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                                      " return true;");
        if (shown != "true") {
          failures.push_back(std::string(tab) + ": " + shown);
          continue;
        }
        const int l = lightness(std::string("settings-") + tab + "-" + theme + ".png");
        if (theme == "dark" ? (l < 0 || l > 80) : l < 170)
          failures.push_back(std::string(tab) + " in the " + theme + " theme has lightness " + std::to_string(l));
      }
    };
    photograph("light");

    // Application Theme: Dark, chosen in the Preferences tab.
    auto chosen = script(page, R"JS(
      await openSettings("preferences");
      const button = await find(() => document.querySelector('.select-button[aria-label="Application Theme"]'), "Application Theme");
      button.scrollIntoView({ block: "center" });
      click(button);
      const menu = button.closest(".select-menu");
      click(await find(() => [...menu.querySelectorAll("[role=option]")].find((o) => o.textContent === "Dark"), "the Dark option"));
      return document.documentElement.dataset.theme ?? "";)JS");
    if (chosen != "\"dark\"") failures.push_back("the page's theme after choosing Dark: " + chosen);
    if (!test::eventually([] { return test::RunningProgram::stored("theme") == "\"dark\""; }, 20s))
      failures.push_back("theme is stored as " + test::RunningProgram::stored("theme"));
    if (!test::eventually([&] { return desktop_->run({"xprop", "-id", window, "_GTK_THEME_VARIANT"}).out.find("dark") != std::string::npos; }, 20s))
      failures.push_back("the window frame did not turn dark");
    photograph("dark");
  });
  EXPECT_EQ(status, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// Post-processing through a language-model provider of the user's: the
// provider is chosen through the main page's command channel during the run
// (the cloud start-up puts the cloud provider back at every start), then a
// dictation with the post-processing chord types the provider's rewrite into
// another application. The key is kept in the user's keyring and appears in
// no log the program writes.
TEST_F(SettingsPageEndToEnd, PostProcessingDeliversTheProvidersRewriteAndKeepsTheKeyOutOfTheLogs) {
  const std::string key = "sk-velto-e2e-5f0c2a9d71b3";
  const std::string rewrite = "The provider rewrote this sentence.";
  test::Peer peer;
  peer.then_status(200, R"({"choices":[{"message":{"content":")" + rewrite + R"("},"finish_reason":"stop"}]})");
  // The user's keyring (the Secret Service), unlocked, on this desktop's bus.
  ASSERT_GT(test::start_unlocked_keyring(*desktop_), 0) << "the keyring did not start";
  settings::update([&](settings::AppSettings& s) {
    s.start_hidden = false;
    s.post_process_enabled = true;
    for (auto& p : s.post_process_providers)
      if (p.id == "custom") p.base_url = peer.base() + "/v1";
    s.post_process_models["custom"] = "rewrite-model";
    s.post_process_api_keys["custom"] = key;
    s.post_process_selected_prompt_id = "default_improve_transcriptions";
    // Alt+Space is the window manager's window menu on this desktop.
    s.bindings["transcribe_with_post_process"].current_binding = "ctrl_left+shift_left+p";
  });
  ASSERT_EQ(test::read_file(settings::store_path()).find(key), std::string::npos) << "the key is stored in the clear";

  const auto entry_file = home_.path() / "entry.txt";
  pulse_testing::LiveMicrophone mic(pulse_testing::fixture_dir() + "/run/pipe");
  std::vector<std::string> failures;
  std::string typed;
  const int status = test::run_program(home_.path(), {}, [&](const platform::shell::AppHandle&, test::MainPage& page) {
    if (!main_view(page)) return failures.push_back("the main view did not show");
    if (!test::eventually([&] { return count("Shortcuts initialized successfully") > 0; }, 60s))
      return failures.push_back("the shortcuts were not initialised");
    auto chosen = page.call(test::invoke_script("set_post_process_provider", R"({providerId: "custom"})"));
    if (chosen != R"({"ok":null})") return failures.push_back("choosing the provider: " + chosen);
    if (test::RunningProgram::stored("post_process_provider_id") != "\"custom\"")
      return failures.push_back("the provider is " + test::RunningProgram::stored("post_process_provider_id"));

    if (auto opened = open_target(entry_file); !opened.empty()) return failures.push_back(opened);

    // The post-processing chord pressed, the sentence said, the chord
    // pressed again.
    const std::size_t ready = count(kRecordingReady);
    xdotool({"key", "ctrl+shift+p"});
    if (!test::eventually([&] { return count(kRecordingReady) > ready; }, 30s))
      return failures.push_back("the post-processing chord started no recording:\n" + test::program_log(home_.path()));
    const auto speech = pulse_testing::make_speech(home_.path().string(), kSentence, 16000).pipe_48k_stereo;
    mic.say(pulse_testing::in_silence(speech, 0.3, 1.0));
    if (!mic.wait_said(60s)) return failures.push_back("the sentence was not said");
    xdotool({"key", "ctrl+shift+p"});
    if (!test::eventually([&] { return !(typed = test::read_file(entry_file)).empty(); }, 120s))
      return failures.push_back("nothing was typed into the entry:\n" + test::program_log(home_.path()));
  });
  EXPECT_EQ(status, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(typed, rewrite);

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + key);
  std::size_t heard = 0;
  for (const auto& w : test::words_of(kSentence)) heard += requests[0].body.find(w) != std::string::npos;
  EXPECT_GE(heard, test::words_of(kSentence).size() * 3 / 4) << requests[0].body;
  // The key is in no log the program wrote.
  EXPECT_EQ(test::program_log(home_.path()).find(key), std::string::npos);
}
