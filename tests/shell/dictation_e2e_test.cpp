// The built `velto` dictating into another application, driven from outside
// as a user does: a private desktop (Xvfb, openbox, D-Bus), the pulse
// fixture's pipe source as a live microphone fed flite speech at real-time
// pace, a GTK window of the test with its text entry focused, xdotool for
// the keys, xclip for the clipboard, sqlite3 for the history. The program
// runs with the settings a user has after onboarding; nothing inside it is
// set up by the test.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/desktop_session.hpp"
#include "pulse/pulse_helpers.hpp"
#include "settings/settings.hpp"
#include "shell/dictation_home.hpp"
#include "support/eventually.hpp"
#include "support/http_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/words.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;

namespace {

const fs::path kVelto = fs::path(VELTO_BINARY_DIR) / "velto";
constexpr const char* kFirst = "please send the quarterly report to finance team by friday";
constexpr const char* kSecond = "the quick brown fox jumps over the lazy dog";
constexpr const char* kThird = "it is a nice day for a walk in the park";
constexpr const char* kNeverTyped = "we will meet at the station at nine";
// What the program logs when a recording has its first microphone samples,
// and when a cancel has brought it back to idle.
constexpr const char* kRecordingReady = "Microphone is receiving samples; recording is ready";
constexpr const char* kCancelled = "Operation cancellation completed - returned to idle state";

void progress(const char* step) { std::fprintf(stderr, "-- %s\n", step); }

using test::eventually;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class DictationEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = test::DesktopSession::start();
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
    // This process stores settings (and protects keys) as the program does,
    // on the same desktop and bus.
    desktop_->apply_to_environment();
    test::use_dictation_home(home_.path());
    mic_ = std::make_unique<pt::LiveMicrophone>(pt::fixture_dir() + "/run/pipe");
    // The application the user dictates into.
    ASSERT_GT(desktop_->spawn({VELTO_FIELD_WINDOW, "dictation-target", entry_file_.string()}), 0);
    ASSERT_TRUE(eventually([&] { return !(target_ = tool({"xdotool", "search", "--name", "^dictation-target$"})).empty(); }, 20s));
    target_ = target_.substr(0, target_.find('\n'));
  }
  void TearDown() override {
    if (velto_ > 0) desktop_->stop(velto_, 10s);
    mic_.reset();
    desktop_.reset();
  }

  fs::path data_dir() const { return test::program_data_dir(home_.path()); }
  std::string log() const { return test::program_log(home_.path()); }
  std::string entry() const { return read_file(entry_file_); }

  std::string tool(const std::vector<std::string>& argv) const { return desktop_->output(argv); }
  std::string clipboard() const { return tool({"xclip", "-o", "-selection", "clipboard"}); }

  // Starts the program with its output going to a file, waits until its
  // page has asked for the input simulator and the shortcuts, and gives the
  // focus back to the target window.
  void start_velto() {
    velto_ = desktop_->spawn(
        {"sh", "-c", "exec \"$0\" >\"$1\" 2>&1", kVelto.string(), (home_.path() / "velto-output.txt").string()});
    ASSERT_GT(velto_, 0);
    ASSERT_TRUE(eventually(
        [&] {
          const std::string l = log();
          return l.find("Input simulator initialized after permission grant") != std::string::npos &&
                 l.find("Shortcuts initialized successfully") != std::string::npos;
        },
        90s))
        << "the program did not initialise its input and shortcuts:\n"
        << log();
    focus_target();
  }
  void focus_target() {
    ASSERT_EQ(desktop_->run({"xdotool", "windowactivate", "--sync", target_}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return tool({"xdotool", "getactivewindow"}) == target_; }, 10s));
  }
  bool forward(const char* option) const { return desktop_->run({kVelto.string(), option}, 20s).exit_code == 0; }
  // Waits for the next recording to have its microphone.
  bool recording_ready(std::size_t before) const {
    return eventually([&] { return occurrences(log(), kRecordingReady) > before; }, 30s);
  }
  // Says `sentence` into the live microphone as a user does after pressing
  // the key: a moment of quiet, the sentence, a second of quiet before the
  // key goes up; waits until all of it went out.
  bool say(const char* sentence) {
    const auto speech = pt::make_speech(home_.path().string(), sentence, 16000).pipe_48k_stereo;
    std::vector<std::int16_t> samples(48000 * 2 * 3 / 10, 0);
    samples.insert(samples.end(), speech.begin(), speech.end());
    samples.resize(samples.size() + 48000 * 2, 0);
    mic_->say(samples);
    return mic_->wait_said(60s);
  }
  // One dictation with forwarded toggles around `sentence`.
  void dictate_with_toggles(const char* option, const char* sentence) {
    const std::size_t ready = occurrences(log(), kRecordingReady);
    ASSERT_TRUE(forward(option));
    ASSERT_TRUE(recording_ready(ready)) << "the recording did not start";
    ASSERT_TRUE(say(sentence));
    ASSERT_TRUE(forward(option));
  }
  // Waits until the entry holds more than `before` and has kept its text
  // for a moment (a paste lands at once; typing lands word by word).
  std::string entry_after(const std::string& before) {
    std::string seen;
    eventually([&] { return (seen = entry()).size() > before.size(); }, 120s);
    return seen;
  }

  std::unique_ptr<test::DesktopSession> desktop_;
  test::TempDir home_{"dictation-e2e"};
  fs::path entry_file_ = home_.path() / "entry.txt";
  std::unique_ptr<pt::LiveMicrophone> mic_;
  std::string target_;
  int velto_ = -1;
};

}  // namespace

TEST_F(DictationEndToEnd, ForwardedTogglesTypeIntoTheFocusedEntryRestoreTheClipboardAndKeepTheHistory) {
  desktop_->run({"sh", "-c", "printf %s 'what the user copied' | xclip -selection clipboard -i >/dev/null 2>&1"});
  ASSERT_TRUE(eventually([&] { return clipboard() == "what the user copied"; }, 10s));
  progress("starting velto");
  start_velto();

  progress("dictating");
  dictate_with_toggles("--toggle-transcription", kFirst);
  const std::string typed = entry_after("");
  EXPECT_LE(test::word_error_rate(kFirst, typed), 0.25) << typed;
  EXPECT_TRUE(eventually([&] { return clipboard() == "what the user copied"; }, 20s))
      << "the clipboard was not given back: " << clipboard();

  // The history row: the transcript, its recording and the application.
  const auto row = pt::run("sqlite3 -separator '|' '" + (data_dir() / "history.db").string() +
                           "' 'SELECT transcription_text, file_name, app_name FROM transcription_history "
                           "ORDER BY id DESC LIMIT 1'");
  const auto first_bar = row.find('|'), second_bar = row.rfind('|');
  ASSERT_NE(first_bar, second_bar) << row;
  EXPECT_LE(test::word_error_rate(kFirst, row.substr(0, first_bar)), 0.25) << row;
  const std::string wav = row.substr(first_bar + 1, second_bar - first_bar - 1);
  EXPECT_TRUE(wav.ends_with(".wav")) << row;
  EXPECT_GT(fs::file_size(data_dir() / "recordings" / wav), 44u) << wav;
  EXPECT_EQ(row.substr(second_bar + 1), "velto_test_field_window");
}

TEST_F(DictationEndToEnd, HoldingRightAltDictatesAndEscapeCancels) {
  progress("starting velto");
  start_velto();

  // The default binding, held past the hold threshold while speaking.
  progress("holding Right Alt");
  std::size_t ready = occurrences(log(), kRecordingReady);
  ASSERT_EQ(desktop_->run({"xdotool", "keydown", "Alt_R"}).exit_code, 0);
  ASSERT_TRUE(recording_ready(ready)) << "holding Right Alt did not start a recording";
  ASSERT_TRUE(say(kSecond));
  ASSERT_EQ(desktop_->run({"xdotool", "keyup", "Alt_R"}).exit_code, 0);
  const std::string first = entry_after("");
  EXPECT_LE(test::word_error_rate(kSecond, first), 0.25) << first;

  // Escape during a recording cancels it: what was said is never typed.
  progress("cancelling with Escape");
  const std::size_t cancels = occurrences(log(), kCancelled);
  ready = occurrences(log(), kRecordingReady);
  ASSERT_TRUE(forward("--toggle-transcription"));
  ASSERT_TRUE(recording_ready(ready));
  ASSERT_TRUE(say(kNeverTyped));
  ASSERT_EQ(desktop_->run({"xdotool", "key", "Escape"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return occurrences(log(), kCancelled) > cancels; }, 20s)) << "Escape did not cancel";

  // The next dictation is the next text the entry receives.
  progress("dictating after the cancel");
  dictate_with_toggles("--toggle-transcription", kThird);
  const std::string both = entry_after(first);
  ASSERT_TRUE(both.starts_with(first)) << both;
  const std::string added = both.substr(first.size());
  EXPECT_LE(test::word_error_rate(kThird, added), 0.25) << "after the cancel the entry received: " << added;
}

// The program restores the cloud provider at every start, so a language-model
// provider is one the user picks in the running program's settings page; this
// case waits for a way to pick it there from outside.
TEST_F(DictationEndToEnd, DISABLED_PostProcessingDeliversTheProvidersRewriteAndKeepsTheKeyOutOfTheLogs) {
  const std::string key = "sk-velto-e2e-5f0c2a9d71b3";
  const std::string rewrite = "The provider rewrote this sentence.";
  test::Peer peer;
  peer.then_status(200, R"({"choices":[{"message":{"content":")" + rewrite + R"("},"finish_reason":"stop"}]})");
  // The user's keyring (the Secret Service), unlocked, on this desktop's
  // bus; the key is stored the way the program stores it: protected with the
  // user's key kept there.
  ASSERT_GT(desktop_->spawn({"sh", "-c", "exec gnome-keyring-daemon --unlock --foreground --components=secrets <<E\nvelto-test\nE"}), 0);
  ASSERT_TRUE(eventually(
      [&] {
        return desktop_->run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"})
                   .out.find("boolean true") != std::string::npos;
      },
      20s))
      << "the keyring did not start";
  settings::update([&](settings::AppSettings& s) {
    s.post_process_enabled = true;
    s.post_process_provider_id = "custom";
    for (auto& p : s.post_process_providers)
      if (p.id == "custom") p.base_url = peer.base() + "/v1";
    s.post_process_models["custom"] = "rewrite-model";
    s.post_process_api_keys["custom"] = key;
    s.post_process_selected_prompt_id = "default_improve_transcriptions";
  });
  ASSERT_EQ(read_file(settings::store_path()).find(key), std::string::npos) << "the key is stored in the clear";
  progress("starting velto");
  start_velto();

  progress("dictating with post-processing");
  dictate_with_toggles("--toggle-post-process", kFirst);
  const std::string typed = entry_after("");
  EXPECT_EQ(typed, rewrite);

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + key);
  std::size_t heard = 0;
  for (const auto& w : test::words_of(kFirst)) heard += requests[0].body.find(w) != std::string::npos;
  EXPECT_GE(heard, test::words_of(kFirst).size() * 3 / 4) << requests[0].body;

  // The key is in no log the program wrote, nor in its output.
  desktop_->stop(velto_, 10s);
  velto_ = -1;
  for (const auto& f : fs::recursive_directory_iterator(data_dir() / "logs"))
    if (f.is_regular_file()) {
      EXPECT_EQ(read_file(f.path()).find(key), std::string::npos) << f.path();
    }
  EXPECT_EQ(read_file(home_.path() / "velto-output.txt").find(key), std::string::npos);
}
