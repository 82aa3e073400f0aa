// The built `velto` on a private desktop from an empty home, driven from
// outside as a new user drives it: its elements found through the
// accessibility bus by their role and name (as a screen reader finds them),
// clicked with xdotool, the pulse fixture's pipe source as a live microphone
// fed flite speech at real-time pace, Right Alt held with xdotool. The
// first-run flow is walked to its end, with a restart at the practice
// screen, where it resumes; the shortcut then dictates into a
// window of the test without a restart, and the home page counts that
// dictation. A second case signs in through the browser against the
// loopback cloud service (the computer's custom words reach the account)
// and signs out with the service gone. A third gives its consent in a build
// that names no cloud service, watched from outside for any attempt to
// reach the network. Pictures of every screen go to the build's artefacts.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>

#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "cloud_service/cloud_service.hpp"
#include "desktop/desktop_session.hpp"
#include "pulse/pulse_helpers.hpp"
#include "quib_cloud/config.hpp"
#include "quib_cloud/desktop_keyring.hpp"
#include "quib_cloud/test_browser.hpp"
#include "settings/settings.hpp"
#include "shell/accessible_page.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/screen_capture.hpp"
#include "shell/ui_texts.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/eventually.hpp"
#include "support/network_trace.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"
#include "support/words.hpp"
#include "tray/status_notifier_watcher.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;

namespace {

constexpr const char* kWarmUp = "hello this is a test";
constexpr const char* kPractice = "i will be at the restaurant at seven";
constexpr const char* kIntoTheWindow = "the quick brown fox jumps over the lazy dog";

void progress(const char* step) { std::fprintf(stderr, "-- %s\n", step); }

// Whether process `pid` has ended (it is gone or waits to be reaped).
bool ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

using test::eventually;
using test::kRecordingReady;
using test::read_file;

using Rect = test::ScreenRect;

class ProgramOnDesktop : public ::testing::Test {
 protected:
  void start_desktop() {
    auto d = test::DesktopSession::start({.accessibility = true});
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
    desktop_->apply_to_environment();
    test::use_private_home(home_.path());
    // The program's pages are read through the accessibility bus.
    ::unsetenv("NO_AT_BRIDGE");
  }
  void TearDown() override {
    if (HasFailure()) {
      std::istringstream log(test::program_log(home_.path()));
      for (std::string line; std::getline(log, line);)
        if (line.find("ERROR") != std::string::npos || line.find("WARN") != std::string::npos)
          std::fprintf(stderr, "velto.log: %s\n", line.c_str());
      std::fprintf(stderr, "on screen:\n%s\n", texts().c_str());
      // What the window drew, for when its page is not read: a blank page
      // has one or two colours, a drawn one many.
      if (!main_.empty())
        if (auto shot = test::save_window_artefact(*desktop_, main_, "first-run-failure.png")) {
          std::set<std::uint32_t> colours;
          for (std::size_t i = 0; i + 2 < shot->rgb.size(); i += 3)
            colours.insert(shot->rgb[i] << 16 | shot->rgb[i + 1] << 8 | shot->rgb[i + 2]);
          std::fprintf(stderr, "the main window (%dx%d) drew %zu colours (first-run-failure.png)\n", shot->width,
                       shot->height, colours.size());
        }
      std::fprintf(stderr, "program output:\n%s\n", read_file(home_.path() / "velto-output.txt").c_str());
      if (velto_ > 0 && ended(velto_)) {
        const int status = desktop_->stop(velto_);
        velto_ = -1;
        std::fprintf(stderr, "the program had ended: %s %d\n", WIFSIGNALED(status) ? "signal" : "exit status",
                     WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
      }
    }
    if (velto_ > 0) desktop_->stop(velto_, 10s);
    tray_.reset();
    mic_.reset();
    desktop_.reset();
  }

  void start_velto(const std::vector<std::string>& wrapper = {}) {
    velto_ = test::start_velto(*desktop_, home_.path() / "velto-output.txt", wrapper);
    ASSERT_GT(velto_, 0);
    ASSERT_TRUE(eventually([&] { return !(main_ = test::window_id(*desktop_, "main")).empty(); }, 60s)) << "no main window";
    ASSERT_TRUE(eventually([&] { return test::geometry(*desktop_, main_).viewable; }, 30s)) << "main window not shown";
  }

  // The first showing element of `role` named `name` (its `index`-th), on
  // the screen.
  std::optional<Rect> find(const std::string& role, const std::string& name, int index = 0) const {
    return test::AccessibleApp(*desktop_, velto_).find(role, name, index);
  }
  std::string texts() const {
    if (!desktop_ || velto_ <= 0) return {};
    return test::AccessibleApp(*desktop_, velto_).texts();
  }
  bool shows(const std::string& text) const { return texts().find(text) != std::string::npos; }
  // A button is read by its name, not among the texts.
  bool wait_button(const std::string& name, std::chrono::milliseconds bound = 30s) const {
    return eventually([&] { return find("button", name).has_value(); }, bound);
  }
  bool wait_shows(const std::string& text, std::chrono::milliseconds bound = 30s) const {
    return eventually([&] { return shows(text); }, bound);
  }
  // Clicks a point of an element (its middle by default).
  void click(const Rect& r, std::optional<std::pair<int, int>> at = std::nullopt) const {
    const auto [dx, dy] = at.value_or(std::pair{r.w / 2, r.h / 2});
    desktop_->run({"xdotool", "mousemove", "--sync", std::to_string(r.x + dx), std::to_string(r.y + dy)});
    desktop_->run({"xdotool", "click", "1"});
  }
  // Finds and clicks an element; false when it did not show within the bound.
  bool click(const std::string& role, const std::string& name, int index = 0) const {
    std::optional<Rect> r;
    if (!eventually([&] { return (r = find(role, name, index)).has_value(); }, 30s)) return false;
    click(*r);
    return true;
  }
  // Clicks a button until `after` shows (it may still be disabled at first).
  bool press_until(const std::string& button, const std::string& after, std::chrono::milliseconds bound = 60s) const {
    return eventually(
        [&] {
          if (shows(after)) return true;
          if (auto r = find("button", button)) click(*r);
          return shows(after);
        },
        bound);
  }
  // A picture of the main window.
  void picture(const std::string& name) const {
    const auto g = test::geometry(*desktop_, main_);
    auto p = test::capture_screen(desktop_->display(), g.x, g.y, g.width, g.height);
    ASSERT_TRUE(p) << "no picture of the main window";
    test::save_artefact(*p, name);
  }

  std::string log() const { return test::program_log(home_.path()); }
  // Whether the first-run step the main page keeps in its local storage
  // ("quib.onboarding", in the web engine's database of the page's origin,
  // text in UTF-16) is `step` on the disk.
  bool stored_step_is(const std::string& step) const {
    std::string hex;
    for (char c : "\"step\":\"" + step + "\"") {
      char b[8];
      std::snprintf(b, sizeof b, "%02X00", static_cast<unsigned char>(c));
      hex += b;
    }
    for (const auto& e : fs::recursive_directory_iterator(home_.path(), fs::directory_options::skip_permission_denied)) {
      if (e.path().extension() != ".localstorage") continue;
      const auto r = desktop_->run({"sqlite3", "file:" + e.path().string() + "?mode=ro",
                                    "SELECT count(*) FROM ItemTable WHERE key = 'quib.onboarding' AND instr(hex(value), '" + hex + "') > 0;"});
      if (r.exit_code == 0 && r.out.starts_with("1")) return true;
    }
    return false;
  }
  bool recording_ready(std::size_t before) const {
    return eventually([&] { return test::log_count(home_.path(), kRecordingReady) > before; }, 30s);
  }
  // Holds Right Alt, says `sentence` with quiet around it, lets go.
  void dictate_holding_right_alt(const char* sentence) {
    const std::size_t ready = test::log_count(home_.path(), kRecordingReady);
    ASSERT_EQ(desktop_->run({"xdotool", "keydown", "Alt_R"}).exit_code, 0);
    ASSERT_TRUE(recording_ready(ready)) << "holding Right Alt did not start a recording";
    mic_->say(pt::in_silence(pt::make_speech(home_.path().string(), sentence, 16000).pipe_48k_stereo, 0.3, 1.0));
    ASSERT_TRUE(mic_->wait_said(60s));
    ASSERT_EQ(desktop_->run({"xdotool", "keyup", "Alt_R"}).exit_code, 0);
  }

  // The number on the home page's card `label`, which reads as
  // "Words dictated: 12 words"; -1 when it is not shown.
  long card_number(const std::string& label) const {
    std::istringstream in(texts());
    const std::string head = label + ": ";
    for (std::string l; std::getline(in, l);)
      if (l.starts_with(head)) {
        std::string digits;
        for (char c : l.substr(head.size())) {
          if (c == ' ') break;
          if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
        }
        return digits.empty() ? -1 : std::stol(digits);
      }
    return -1;
  }

  std::unique_ptr<test::DesktopSession> desktop_;
  test::TempDir home_{"first-run-e2e"};
  std::unique_ptr<pt::LiveMicrophone> mic_;
  std::unique_ptr<test::StatusNotifierWatcher> tray_;
  std::string main_;
  int velto_ = -1;
};

class FirstRunEndToEnd : public ProgramOnDesktop {};

}  // namespace

TEST_F(FirstRunEndToEnd, ANewUserWalksTheFirstRunAndDictatesIntoAnotherWindowWithoutARestart) {
  start_desktop();
  mic_ = std::make_unique<pt::LiveMicrophone>(pt::fixture_dir() + "/run/pipe");
  const fs::path entry_file = home_.path() / "entry.txt";
  ASSERT_FALSE(fs::exists(test::program_data_dir(home_.path())));

  auto tray = test::StatusNotifierWatcher::start(desktop_->bus_address());
  ASSERT_TRUE(tray) << tray.error();
  tray_ = std::move(*tray);

  progress("starting velto from an empty home");
  start_velto();
  ASSERT_TRUE(tray_->wait_for_item(60s)) << "no tray item";
  ASSERT_TRUE(wait_shows("Speak, and it's typed.", 60s)) << "no welcome screen";
  picture("first-run-1-welcome.png");
  ASSERT_TRUE(press_until("Start", "Before You Start"));

  progress("consent");
  ASSERT_TRUE(wait_button("Get Started"));
  picture("first-run-2-consent.png");
  // Only the terms box (the second card; its box at the card's top left, away
  // from the document links): the improvement programme stays off.
  std::optional<Rect> terms;
  ASSERT_TRUE(eventually([&] { return (terms = find("check box", "", 1)).has_value(); }, 30s));
  click(*terms, std::pair{27, 29});
  ASSERT_TRUE(press_until("Get Started", "What do you mostly do?"));
  const std::string store = read_file(test::program_data_dir(home_.path()) / "quib_cloud.json");
  EXPECT_NE(store.find(R"("consent_terms")"), std::string::npos) << store;

  progress("role");
  picture("first-run-3-role.png");
  ASSERT_TRUE(press_until("Other", "Custom words"));

  progress("setup");
  ASSERT_TRUE(wait_shows("Speech model ready")) << "the bundled model is not ready at once";
  picture("first-run-4-setup.png");
  ASSERT_TRUE(press_until("Continue", "Your voice stays on your computer"));

  progress("privacy");
  picture("first-run-5-privacy.png");
  ASSERT_TRUE(press_until("Got it", "First, find the Alt key on the right"));

  progress("warm-up");
  ASSERT_TRUE(eventually([&] { return log().find("Shortcuts initialized successfully") != std::string::npos; }, 60s))
      << "the shortcuts were not set up";
  picture("first-run-6-warmup.png");
  dictate_holding_right_alt(kWarmUp);
  ASSERT_TRUE(wait_shows("Ready!", 120s)) << "the warm-up dictation did not land";
  ASSERT_TRUE(press_until("Next", "I will be at the restaurant at seven"));

  progress("practice, after a restart");
  picture("first-run-7-practice.png");
  // The user quits at the practice screen and starts the program again: the
  // first run resumes there with the focus in the chat box, so the practice
  // dictation lands in it without a click.
  // The page keeps its step in its local storage, which the web engine
  // writes to its database a moment later; the user quits once it is there.
  ASSERT_TRUE(eventually([&] { return stored_step_is("practice"); }, 30s)) << "the practice step was not stored";
  ASSERT_TRUE(tray_->quit(20s)) << "no Quit in the tray's menu";
  ASSERT_TRUE(eventually([&] { return ended(velto_); }, 30s)) << "the program did not quit";
  ASSERT_EQ(desktop_->stop(velto_), 0) << "the program did not quit cleanly";
  velto_ = -1;
  const std::size_t shortcuts = test::log_count(home_.path(), "Shortcuts initialized successfully");
  start_velto();
  ASSERT_TRUE(wait_shows("I will be at the restaurant at seven", 60s)) << "the first run did not resume at the practice screen";
  ASSERT_TRUE(eventually([&] { return test::log_count(home_.path(), "Shortcuts initialized successfully") > shortcuts; }, 60s))
      << "the shortcuts were not set up again";
  ASSERT_TRUE(test::activate(*desktop_, main_));
  picture("first-run-7-practice-resumed.png");
  dictate_holding_right_alt(kPractice);
  ASSERT_TRUE(wait_shows("It worked! Took just", 120s)) << "the practice dictation did not land in the box";
  picture("first-run-7-practice-done.png");
  ASSERT_TRUE(press_until("Next", "All set!"));

  progress("done");
  picture("first-run-8-done.png");
  ASSERT_TRUE(press_until("Start using it", "Speaking beats typing"));
  const std::string settings_text = read_file(settings::store_path());
  EXPECT_NE(settings_text.find(R"("onboarding_completed": true)"), std::string::npos);
  EXPECT_NE(settings_text.find(R"("autostart_enabled": true)"), std::string::npos);
  long before = -1;
  ASSERT_TRUE(eventually([&] { return (before = card_number("Words dictated")) > 0; }, 30s))
      << "the home page does not count the first-run dictations";
  picture("home-after-first-run.png");

  progress("a dictation into another window, without a restart");
  const std::string target = test::open_field_window(*desktop_, entry_file);
  ASSERT_FALSE(target.empty()) << "the target window did not show";
  ASSERT_TRUE(test::activate(*desktop_, target));
  dictate_holding_right_alt(kIntoTheWindow);
  std::string typed;
  ASSERT_TRUE(eventually([&] { return !(typed = read_file(entry_file)).empty(); }, 120s)) << "nothing was typed";
  EXPECT_LE(test::word_error_rate(kIntoTheWindow, typed), 0.25) << typed;

  progress("the home page counts it");
  ASSERT_TRUE(test::activate(*desktop_, main_));
  const long words = static_cast<long>(test::words_of(typed).size());
  long after = -1;
  EXPECT_TRUE(eventually([&] { return (after = card_number("Words dictated")) == before + words; }, 30s))
      << "before " << before << ", after " << after << ", typed " << words << " words";
  picture("home-dashboard.png");
}

// A new user whose computer speaks German: the bundled English model is the
// only one this build runs, so it is the first run's model, ready at once;
// the catalog's German models are not fetched (the hub's address leads
// nowhere, and the log shows no download).
TEST_F(FirstRunEndToEnd, AGermanComputerStartsWithTheBundledModelAndFetchesNothing) {
  start_desktop();
  const std::string lang = std::getenv("LANG") ? std::getenv("LANG") : "";
  ::setenv("LANG", "de_DE.UTF-8", 1);
  ::setenv("LANGUAGE", "de", 1);
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
  progress("starting velto from an empty home, in German");
  start_velto();
  ::setenv("LANG", lang.c_str(), 1);
  ::unsetenv("LANGUAGE");
  ::unsetenv("HF_ENDPOINT");
  // The first run speaks German: its words are read from the German tables.
  const test::UiTexts text("de");
  ASSERT_TRUE(wait_shows(text("quib.onboarding.welcome.title"), 60s)) << "no welcome screen";
  ASSERT_TRUE(press_until(text("quib.onboarding.welcome.start"), text("quib.consent.title")));
  std::optional<Rect> terms;
  ASSERT_TRUE(eventually([&] { return (terms = find("check box", "", 1)).has_value(); }, 30s));
  click(*terms, std::pair{27, 29});
  ASSERT_TRUE(press_until(text("quib.consent.start"), text("quib.onboarding.role.title")));
  ASSERT_TRUE(press_until(text("quib.onboarding.role.other"), text("quib.onboarding.setup.modelReady")))
      << "the bundled model is not the pick";
  picture("first-run-setup-german-bundled-model.png");
  EXPECT_TRUE(eventually([] { return test::stored_setting("selected_model") == "\"velto-en-us\""; }, 30s))
      << test::stored_setting("selected_model");
  EXPECT_NE(test::stored_setting("spoken_languages").find("\"de\""), std::string::npos)
      << test::stored_setting("spoken_languages");
  EXPECT_EQ(log().find("HF download attempt"), std::string::npos) << log();
}

// A new user of a build that names no cloud service (its own reserved
// address; no VELTO_CLOUD_URL) agrees to the terms and joins the improvement
// programme. The consent, which registers the computer with the service
// (its machine identifier's digest and its name), is kept to be sent later;
// the requests fail as to a service that is down; the first run goes on.
// The program and every process it starts run under a watch that records
// each connection and each send to an address: none goes to the network,
// and no name server is asked.
TEST_F(FirstRunEndToEnd, WithTheBuildsOwnAddressesTheConsentReachesNoHost) {
  start_desktop();
  ::unsetenv(quib_cloud::kServiceOriginVariable);

  progress("the watch sees an attempt as it is made");
  const fs::path control = home_.path() / "control.trace";
  std::vector<std::string> attempt = test::network_watch(control);
  attempt.insert(attempt.end(), {"bash", "-c", "{ : <>/dev/tcp/127.0.0.1/9; } 2>/dev/null; exec sleep 120"});
  const int attempting = desktop_->spawn(attempt);
  ASSERT_GT(attempting, 0);
  EXPECT_TRUE(eventually([&] { return !test::network_attempts(control).empty(); }, 30s))
      << "the watch did not see a connection to 127.0.0.1:9\n" << read_file(control);
  desktop_->stop(attempting);

  progress("starting velto from an empty home, watched");
  const fs::path trace = home_.path() / "network.trace";
  start_velto(test::network_watch(trace));
  ASSERT_TRUE(wait_shows("Speak, and it's typed.", 60s)) << "no welcome screen";
  ASSERT_TRUE(press_until("Start", "Before You Start"));

  progress("consent: the terms and the improvement programme");
  ASSERT_TRUE(wait_button("Get Started"));
  for (int box : {0, 1}) {
    std::optional<Rect> r;
    ASSERT_TRUE(eventually([&] { return (r = find("check box", "", box)).has_value(); }, 30s));
    click(*r, std::pair{27, 29});
  }
  picture("first-run-consent-no-service.png");
  ASSERT_TRUE(press_until("Get Started", "What do you mostly do?"));
  // The choice is kept, to be sent when the service can be reached.
  const fs::path store_file = test::program_data_dir(home_.path()) / "quib_cloud.json";
  std::string store;
  EXPECT_TRUE(eventually(
      [&] {
        store = read_file(store_file);
        return store.find(R"("consent_improve": ")") != std::string::npos &&
               store.find(R"("consent_synced": false)") != std::string::npos;
      },
      30s))
      << store;
  EXPECT_EQ(store.find("device_token\": \"dpapi:"), std::string::npos) << "registered with no service: " << store;
  // Reported as a service that is down: the registration's request failed
  // as unreachable.
  EXPECT_TRUE(eventually([&] { return log().find("Consent not sent yet: network") != std::string::npos; }, 30s))
      << log();
  EXPECT_NE(log().find("Quibquibquib cloud request to /v1/device/register failed: "), std::string::npos) << log();

  progress("the first run goes on");
  ASSERT_TRUE(press_until("Other", "Custom words"));
  ASSERT_TRUE(wait_shows("Speech model ready")) << "the bundled model is not ready at once";
  picture("first-run-setup-no-service.png");

  // The watch followed the program (its calls to the desktop's sockets are
  // there) and saw no attempt to reach the network.
  EXPECT_GT(test::traced_calls(trace), 0u) << "the watch saw nothing of the program";
  const auto attempts = test::network_attempts(trace);
  EXPECT_TRUE(attempts.empty()) << attempts.size() << " attempts, the first: " << attempts.front();
}

namespace {

class AccountEndToEnd : public ProgramOnDesktop {
 protected:
  void SetUp() override {
    start_desktop();
    test::use_dictation_home(home_.path());
    ::unsetenv("NO_AT_BRIDGE");
    ASSERT_GT(test::start_unlocked_keyring(*desktop_), 0) << "no keyring on the test desktop";
    service_ = test::CloudService::start();
    ASSERT_TRUE(service_);
    ::setenv(quib_cloud::kServiceOriginVariable, service_->base_url().c_str(), 1);
    // The desktop's browser for web addresses: a test browser that follows
    // the sign-in page's redirect back to the program.
    test::install_test_browser(home_.path());
  }
  void TearDown() override {
    ProgramOnDesktop::TearDown();
    ::unsetenv(quib_cloud::kServiceOriginVariable);
  }
  std::unique_ptr<test::CloudService> service_;
};

}  // namespace

TEST_F(AccountEndToEnd, SignsInThroughTheBrowserAndSignsOutWithTheServiceGone) {
  settings::update([](settings::AppSettings& s) {
    s.start_hidden = false;
    s.custom_words = {"Quokka"};  // kept on this computer before the account existed
  });
  start_velto();
  ASSERT_TRUE(wait_shows("Speaking beats typing", 60s)) << "no home page";

  progress("the account menu opens the account tab");
  // The menu button reads as a combo box (a button with a pop-up).
  ASSERT_TRUE(click("combo box", "Guest"));
  ASSERT_TRUE(click("menu item", "Sign in with Google"));
  ASSERT_TRUE(wait_button("Link Google account"));
  picture("account-tab-signed-out-before.png");

  progress("signing in through the browser");
  // The test's browser hands the sign-in back at once: the code's waiting
  // text may be gone before it is read.
  ASSERT_TRUE(press_until("Link Google account", "Account linked", 60s)) << "the browser's hand-back did not reach the tab";
  EXPECT_EQ(service_->count("POST", "/v1/login/start"), 1u);
  ASSERT_TRUE(wait_shows("user@example.com"));
  ASSERT_TRUE(wait_shows("Signed-in devices"));
  picture("account-tab-signed-in.png");
  // The first sync after the sign-in merges this computer's words into the
  // account's.
  EXPECT_TRUE(eventually(
      [&] {
        const auto words = service_->with_state([](auto& st) { return st.accounts["user@example.com"].words; });
        return std::find(words.begin(), words.end(), "Quokka") != words.end();
      },
      30s))
      << "the custom words did not reach the account";

  progress("a nickname");
  ASSERT_TRUE(click("entry", "What should Quibquibquib call you?"));
  desktop_->run({"xdotool", "type", "--delay", "30", "Ann Lee"});
  desktop_->run({"xdotool", "key", "Return"});
  ASSERT_TRUE(eventually(
      [&] { return service_->with_state([](auto& st) { return st.accounts["user@example.com"].nickname; }) == std::optional<std::string>("Ann Lee"); },
      30s))
      << "the nickname did not reach the service";

  progress("signing out with the service gone");
  service_->stop();
  ASSERT_TRUE(press_until("Sign out", "Not signed in", 30s));
  EXPECT_TRUE(wait_shows("Ann Lee")) << "the nickname is gone";
  EXPECT_FALSE(shows("user@example.com"));
  const std::string store = read_file(test::program_data_dir(home_.path()) / "quib_cloud.json");
  EXPECT_NE(store.find(R"("session_token": null)"), std::string::npos) << store;
  EXPECT_NE(store.find(R"("nickname": "Ann Lee")"), std::string::npos) << store;
  picture("account-tab-signed-out.png");
}
