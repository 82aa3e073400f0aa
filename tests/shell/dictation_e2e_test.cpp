// The built `velto` dictating into another application, driven from outside
// as a user does: a private desktop (Xvfb, openbox, D-Bus), the pulse
// fixture's pipe source as a live microphone fed flite speech at real-time
// pace, a GTK window of the test with its text entry focused, xdotool for
// the keys, xclip for the clipboard, sqlite3 for the history. The program
// runs with the settings a user has after onboarding; nothing inside it is
// set up by the test.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "pulse/pulse_helpers.hpp"
#include "settings/settings.hpp"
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

constexpr const char* kFirst = "please send the quarterly report to finance team by friday";
constexpr const char* kSecond = "the quick brown fox jumps over the lazy dog";
constexpr const char* kThird = "it is a nice day for a walk in the park";
constexpr const char* kNeverTyped = "we will meet at the station at nine";
// What the program logs when a cancel has brought it back to idle.
constexpr const char* kCancelled = "Operation cancellation completed - returned to idle state";

void progress(const char* step) { std::fprintf(stderr, "-- %s\n", step); }

using test::eventually;
using test::kRecordingReady;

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
    // The desktop entry of the application the user dictates into: the
    // history names the application by it.
    fs::create_directories(home_.path() / "data" / "applications");
    std::ofstream(home_.path() / "data" / "applications" / "velto-field.desktop")
        << "[Desktop Entry]\nType=Application\nName=Dictation Field\nExec=" << VELTO_FIELD_WINDOW << " %F\n";
    mic_ = std::make_unique<pt::LiveMicrophone>(pt::fixture_dir() + "/run/pipe");
    // The application the user dictates into.
    target_ = test::open_field_window(*desktop_, entry_file_);
    ASSERT_FALSE(target_.empty()) << "the target window did not show";
  }
  void TearDown() override {
    if (velto_ > 0) desktop_->stop(velto_, 10s);
    mic_.reset();
    desktop_.reset();
  }

  fs::path data_dir() const { return test::program_data_dir(home_.path()); }
  std::string log() const { return test::program_log(home_.path()); }
  std::string entry() const { return test::read_file(entry_file_); }
  std::size_t occurrences(const std::string& what) const { return test::log_count(home_.path(), what); }

  std::string tool(const std::vector<std::string>& argv) const { return desktop_->output(argv); }
  std::string clipboard() const { return tool({"xclip", "-o", "-selection", "clipboard"}); }

  // Starts the program with its output going to a file, waits until its
  // page has asked for the input simulator and the shortcuts, and gives the
  // focus back to the target window.
  void start_velto() {
    velto_ = test::start_velto(*desktop_, home_.path() / "velto-output.txt");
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
    ASSERT_TRUE(test::activate(*desktop_, target_)) << "the target window did not take the focus";
  }
  bool forward(const char* option) const { return desktop_->run({test::kVeltoBinary.string(), option}, 20s).exit_code == 0; }
  // Waits for the next recording to have its microphone.
  bool recording_ready(std::size_t before) const {
    return eventually([&] { return occurrences(kRecordingReady) > before; }, 30s);
  }
  // Says `sentence` into the live microphone as a user does after pressing
  // the key: a moment of quiet, the sentence, a second of quiet before the
  // key goes up; waits until all of it went out.
  bool say(const char* sentence) {
    mic_->say(pt::in_silence(pt::make_speech(home_.path().string(), sentence, 16000).pipe_48k_stereo, 0.3, 1.0));
    return mic_->wait_said(60s);
  }
  // One dictation with forwarded toggles around `sentence`.
  void dictate_with_toggles(const char* option, const char* sentence) {
    const std::size_t ready = occurrences(kRecordingReady);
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
  // The log names the audio system the microphone was opened on.
  EXPECT_TRUE(std::regex_search(log(), std::regex(R"(\]\[INFO\] opened .+ \(PulseAudio\) in \d+ ms at \d+ Hz)")))
      << log();
  EXPECT_EQ(log().find("WASAPI"), std::string::npos) << log();

  // The history row: the transcript, its recording and the application.
  const auto row = pt::run("sqlite3 -separator '|' '" + (data_dir() / "history.db").string() +
                           "' 'SELECT transcription_text, file_name, app_name, app_label FROM transcription_history "
                           "ORDER BY id DESC LIMIT 1'");
  const auto last_bar = row.rfind('|');
  ASSERT_NE(last_bar, std::string::npos) << row;
  EXPECT_EQ(row.substr(last_bar + 1), "Dictation Field");
  const auto first_bar = row.find('|'), second_bar = row.rfind('|', last_bar - 1);
  ASSERT_NE(first_bar, second_bar) << row;
  EXPECT_LE(test::word_error_rate(kFirst, row.substr(0, first_bar)), 0.25) << row;
  const std::string wav = row.substr(first_bar + 1, second_bar - first_bar - 1);
  EXPECT_TRUE(wav.ends_with(".wav")) << row;
  EXPECT_GT(fs::file_size(data_dir() / "recordings" / wav), 44u) << wav;
  EXPECT_EQ(row.substr(second_bar + 1, last_bar - second_bar - 1), "velto_test_field_window");
}

// The first dictations after the program starts are recognised as well as
// their own recordings are by the file transcription of the same program:
// each history row's text against `velto --transcribe-file` of the WAV the
// row points to, within one word in ten, the first dictation included.
TEST_F(DictationEndToEnd, TheFirstDictationsAfterStartReadAsTheirOwnRecordingsDo) {
  // Ten words or more each, so that "one word in ten" is a word.
  const char* sentences[] = {"could you book a table for four people at seven",
                             "please remind me to call the dentist tomorrow morning at nine",
                             "the meeting has been moved to thursday afternoon in the big room"};
  progress("starting velto");
  start_velto();
  const std::string db = (data_dir() / "history.db").string();
  auto rows = [&] {
    return pt::run("sqlite3 -separator '|' '" + db +
                   "' 'SELECT transcription_text, file_name FROM transcription_history ORDER BY id' 2>/dev/null");
  };
  auto row_count = [&] {
    std::istringstream in(rows());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  };
  for (std::size_t i = 0; i < std::size(sentences); ++i) {
    progress("dictating");
    dictate_with_toggles("--toggle-transcription", sentences[i]);
    ASSERT_TRUE(eventually([&] { return row_count() > i; }, 120s))
        << "dictation " << i + 1 << " left no history row: " << rows() << "\n" << log();
  }

  std::istringstream lines(rows());
  std::string line;
  std::size_t n = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ++n;
    const auto bar = line.rfind('|');
    ASSERT_NE(bar, std::string::npos) << line;
    const std::string dictated = line.substr(0, bar);
    const fs::path wav = data_dir() / "recordings" / line.substr(bar + 1);
    const auto file = desktop_->run({test::kVeltoBinary.string(), "--transcribe-file", wav.string()}, 120s);
    ASSERT_EQ(file.exit_code, 0) << file.err;
    // The command prints its figures, then "text: " and the transcript.
    const auto at = file.out.find("text: ");
    ASSERT_NE(at, std::string::npos) << file.out;
    std::string recording = file.out.substr(at + 6);
    recording = recording.substr(0, recording.find('\n'));
    const double wer = test::word_error_rate(recording, dictated);
    std::fprintf(stderr, "-- dictation %zu: word error rate %.2f against its recording\n   dictated: %s\n   file:     %s\n",
                 n, wer, dictated.c_str(), recording.c_str());
    EXPECT_LE(wer, 0.1) << "dictation " << n << " read \"" << dictated << "\" where its recording reads \"" << recording
                        << "\"";
  }
  EXPECT_EQ(n, std::size(sentences));
}

TEST_F(DictationEndToEnd, HoldingRightAltDictatesAndEscapeCancels) {
  progress("starting velto");
  start_velto();

  // The default binding, held past the hold threshold while speaking.
  progress("holding Right Alt");
  std::size_t ready = occurrences(kRecordingReady);
  ASSERT_EQ(desktop_->run({"xdotool", "keydown", "Alt_R"}).exit_code, 0);
  ASSERT_TRUE(recording_ready(ready)) << "holding Right Alt did not start a recording";
  ASSERT_TRUE(say(kSecond));
  ASSERT_EQ(desktop_->run({"xdotool", "keyup", "Alt_R"}).exit_code, 0);
  const std::string first = entry_after("");
  EXPECT_LE(test::word_error_rate(kSecond, first), 0.25) << first;

  // Escape during a recording cancels it: what was said is never typed.
  progress("cancelling with Escape");
  const std::size_t cancels = occurrences(kCancelled);
  ready = occurrences(kRecordingReady);
  ASSERT_TRUE(forward("--toggle-transcription"));
  ASSERT_TRUE(recording_ready(ready));
  ASSERT_TRUE(say(kNeverTyped));
  ASSERT_EQ(desktop_->run({"xdotool", "key", "Escape"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return occurrences(kCancelled) > cancels; }, 20s)) << "Escape did not cancel";

  // The next dictation is the next text the entry receives.
  progress("dictating after the cancel");
  dictate_with_toggles("--toggle-transcription", kThird);
  const std::string both = entry_after(first);
  ASSERT_TRUE(both.starts_with(first)) << both;
  const std::string added = both.substr(first.size());
  EXPECT_LE(test::word_error_rate(kThird, added), 0.25) << "after the cancel the entry received: " << added;
}

// A dictation asked for the moment the program runs, before its page has
// started the shortcuts: Escape still cancels it, and nothing is typed.
TEST_F(DictationEndToEnd, ADictationStartedAtLaunchIsCancelledWithEscape) {
  velto_ = test::start_velto(*desktop_, home_.path() / "velto-output.txt");
  ASSERT_GT(velto_, 0);
  // Forwarded as soon as the running instance has its history, well before
  // its page asks for the shortcuts.
  ASSERT_TRUE(eventually([&] { return log().find("Initializing database") != std::string::npos; }, 60s)) << log();
  ASSERT_TRUE(forward("--toggle-transcription"));
  ASSERT_TRUE(recording_ready(0)) << "the recording did not start";
  ASSERT_TRUE(test::wait_until_ready(home_.path())) << log();
  const std::string l = log();
  const auto refused = l.find("Failed to register cancel shortcut");
  if (refused == std::string::npos || refused > l.find("Shortcuts initialized successfully"))
    GTEST_SKIP() << "the shortcuts were ready before the dictation began";
  focus_target();
  ASSERT_TRUE(say(kNeverTyped));
  ASSERT_EQ(desktop_->run({"xdotool", "key", "Escape"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return occurrences(kCancelled) > 0; }, 20s)) << "Escape did not cancel:\n" << log();
  std::this_thread::sleep_for(2s);  // what a cancel must not type would have landed by now
  EXPECT_EQ(entry(), "");
}
