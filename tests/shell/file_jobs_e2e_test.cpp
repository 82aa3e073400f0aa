// The built `velto`'s background transcription of files and history
// entries, driven from outside as a user does: audio files dragged with the
// pointer onto the main window, dictations spoken into the pulse fixture's
// live microphone between forwarded toggles, the history page's buttons
// pressed through the accessibility bus, the tray read by a StatusNotifier
// watcher of the test's own, the history read with sqlite3 and the log the
// program writes. The program runs with the settings a user has after
// onboarding; nothing inside it is set up by the test.
//
//   - A file with nothing to transcribe leaves the file notice in the main
//     window and the tray's warning icon; a long file that follows is
//     transcribed, waits for a dictation started meanwhile (which is
//     delivered first) and goes on after it, and its success clears the
//     notice.
//   - With the model unloaded "immediately", a file dropped while a
//     dictation records does not take the model away from it.
//   - A dictation that asked for post-processing, transcribed again from the
//     history page, is post-processed again by the provider (the loopback
//     cloud service's tidy, which now answers differently).
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cloud_service/cloud_service.hpp"
#include "desktop/desktop_session.hpp"
#include "desktop/main_loop.hpp"
#include "pulse/pulse_helpers.hpp"
#include "settings/settings.hpp"
#include "shell/accessible_page.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/file_drag.hpp"
#include "shell/screen_capture.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/temp_dir.hpp"
#include "support/words.hpp"
#include "tray/status_notifier_watcher.hpp"

// The screen capture's X11 headers define None, a name of the settings too.
#undef None

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;

namespace {

using test::kRecordingReady;

constexpr const char* kFileSentence = "the quick brown fox jumps over the lazy dog";
constexpr const char* kDictated = "it is a nice day for a walk in the park";

// Waits that also serve the test's own D-Bus objects (the tray watcher).
using test::iterate_until;

// A 16 kHz mono WAV of flite speech: `repeat` times the sentence with
// `pause` seconds of quiet after each.
fs::path speech_file(const fs::path& dir, const std::string& name, const std::string& text, int repeat,
                     double pause) {
  const fs::path raw = dir / (name + "-flite.wav");
  const fs::path one = dir / (name + "-one.wav");
  const fs::path out = dir / (name + ".wav");
  pt::run("flite -voice slt -t '" + text + "' -o '" + raw.string() + "'");
  pt::run("sox '" + raw.string() + "' -r 16000 -c 1 -b 16 '" + one.string() + "' pad 0.5 " + std::to_string(pause));
  std::string parts;
  for (int i = 0; i < repeat; ++i) parts += " '" + one.string() + "'";
  pt::run("sox" + parts + " '" + out.string() + "'");
  fs::remove(raw);
  fs::remove(one);
  return out;
}

// Eight seconds of digital quiet: it decodes, but holds no speech.
fs::path quiet_file(const fs::path& dir) {
  const fs::path out = dir / "quiet.wav";
  pt::run("sox -n -r 16000 -c 1 -b 16 '" + out.string() + "' trim 0 8");
  return out;
}

struct Row {
  std::int64_t id = 0;
  std::string source;  // empty for a dictation
  std::string text;
  std::string post_processed;
};

class FileJobsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = test::accessible_desktop(home_.path());
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
    settings::update([](settings::AppSettings& s) {
      // The dictated text goes to the clipboard, not into a window.
      s.paste_method = PasteMethod::None;
      s.clipboard_handling = ClipboardHandling::CopyToClipboard;
    });
    files_ = home_.path() / "my files";
    fs::create_directories(files_);
  }
  void TearDown() override {
    if (velto_ > 0) desktop_->stop(velto_, 10s);
    if (HasFailure()) std::fprintf(stderr, "velto.log:\n%s\n", test::program_log(home_.path()).c_str());
    watcher_.reset();
    desktop_.reset();
  }

  void start(bool with_tray) {
    if (with_tray) {
      auto w = test::StatusNotifierWatcher::start(desktop_->bus_address());
      ASSERT_TRUE(w) << w.error();
      watcher_ = std::move(*w);
    }
    velto_ = test::start_velto(*desktop_, home_.path() / "velto-output.txt");
    ASSERT_GT(velto_, 0);
    ASSERT_TRUE(iterate_until([&] { return log_has("Shortcuts initialized successfully"); }, 90s))
        << test::program_log(home_.path());
    ASSERT_TRUE(test::eventually([&] { return !(main_ = test::window_id(*desktop_, "main")).empty(); }, 60s));
    ASSERT_TRUE(test::eventually([&] { return test::geometry(*desktop_, main_).viewable; }, 30s));
  }

  bool log_has(const std::string& what) const {
    return test::program_log(home_.path()).find(what) != std::string::npos;
  }
  // Where `what` first stands in the log from `from` on; npos when it does
  // not.
  std::size_t log_at(const std::string& what, std::size_t from = 0) const {
    return test::program_log(home_.path()).find(what, from);
  }
  std::string saved(std::int64_t id) const { return "Saved history entry with id " + std::to_string(id) + "\n"; }

  // Drags `file` onto the middle of the main window and lets go once the
  // window shows its drop overlay.
  void drop(const fs::path& file) {
    const auto g = test::geometry(*desktop_, main_);
    auto picture = [&] { return test::capture_screen(desktop_->display(), g.x, g.y, g.width, g.height); };
    const auto before = picture();
    ASSERT_TRUE(before);
    test::FileDragSource source(*desktop_, {file});
    ASSERT_TRUE(source.ready());
    const std::size_t queued = test::log_count(home_.path(), "Queued file transcription for history entry");
    std::optional<test::Picture> now;
    const bool over = source.drag_to(g.x + g.width / 2, g.y + g.height / 2, [&] {
      now = picture();
      if (!now) return false;
      int changed = 0;
      for (int y = g.height / 2 - 60; y < g.height / 2 + 60; y += 4)
        for (int x = g.width / 2 - 150; x < g.width / 2 + 150; x += 4) changed += !(now->at(x, y) == before->at(x, y));
      return changed > 40;
    });
    if (!over) {
      test::save_artefact(*before, "file-jobs-before-drag.png");
      if (now) test::save_artefact(*now, "file-jobs-during-drag.png");
      test::save_artefact(*test::capture_screen(desktop_->display(), 0, 0, 1920, 1080), "file-jobs-screen.png");
    }
    ASSERT_TRUE(over) << "the drop overlay did not show";
    ASSERT_TRUE(source.release());
    ASSERT_TRUE(test::eventually(
        [&] { return test::log_count(home_.path(), "Queued file transcription for history entry") > queued; }, 60s))
        << file;
  }

  std::vector<Row> rows() const {
    const std::string db = (test::program_data_dir(home_.path()) / "history.db").string();
    // The program may be writing the history: the read waits for its lock
    // (an unread history would read as no rows).
    const std::string out = pt::run("sqlite3 -cmd '.timeout 5000' -separator '|' '" + db +
                                    "' \"SELECT id, IFNULL(source_name, ''), replace(transcription_text, char(10), ' '),"
                                    " IFNULL(post_processed_text, '') FROM transcription_history ORDER BY id\" "
                                    "2>/dev/null");
    std::vector<Row> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::size_t from = 0;
      for (std::size_t at; (at = line.find('|', from)) != std::string::npos; from = at + 1)
        f.push_back(line.substr(from, at - from));
      f.push_back(line.substr(from));
      if (f.size() < 4) continue;
      result.push_back({std::stoll(f[0]), f[1], f[2], f[3]});
    }
    return result;
  }
  // A row that is not there reads as an empty one through value_or(Row{}).
  std::optional<Row> row_of(const std::string& source) const {
    for (const auto& r : rows())
      if (r.source == source) return r;
    return std::nullopt;
  }
  // The n-th dictation (an empty row when there is none yet).
  Row dictation(std::size_t n) const {
    std::size_t seen = 0;
    for (const auto& r : rows())
      if (r.source.empty() && seen++ == n) return r;
    return {};
  }

  // A forwarded toggle, waiting for the recording to be ready.
  void start_dictation(const char* flag = "--toggle-transcription") {
    const std::size_t ready = test::log_count(home_.path(), kRecordingReady);
    ASSERT_EQ(desktop_->run({test::kVeltoBinary.string(), flag}, 20s).exit_code, 0);
    ASSERT_TRUE(test::eventually([&] { return test::log_count(home_.path(), kRecordingReady) > ready; }, 60s));
  }
  void say(const std::string& text) {
    mic_.say(pt::in_silence(pt::make_speech(home_.path().string(), text, 16000).pipe_48k_stereo, 0.5, 1.5));
    ASSERT_TRUE(mic_.wait_said(60s));
  }
  void stop_dictation(const char* flag = "--toggle-transcription") {
    ASSERT_EQ(desktop_->run({test::kVeltoBinary.string(), flag}, 20s).exit_code, 0);
  }

  std::string tray_icon() {
    if (!watcher_ || watcher_->items().empty()) return {};
    const auto item = watcher_->items().back();
    return watcher_->item_string(item, "IconName").value_or("");
  }

  test::TempDir home_{"file-jobs-e2e"};
  fs::path files_;
  std::unique_ptr<test::DesktopSession> desktop_;
  std::unique_ptr<test::StatusNotifierWatcher> watcher_;
  pt::LiveMicrophone mic_{pt::fixture_dir() + "/run/pipe"};
  int velto_ = -1;
  std::string main_;
};

}  // namespace

TEST_F(FileJobsEndToEnd, AFailedFileShowsItsNoticeAndALongFileWaitsForADictation) {
  const fs::path quiet = quiet_file(files_);
  // About four minutes of speech: many chunks, so that the dictation comes
  // while it is being transcribed.
  const fs::path long_file = speech_file(files_, "long speech", kFileSentence, 30, 2.0);
  start(true);
  const test::AccessibleApp app(*desktop_, velto_);

  // Nothing to transcribe: the job fails, the main window and the tray show
  // the file notice.
  drop(quiet);
  ASSERT_TRUE(test::eventually([&] { return log_has("Recording contains no speech"); }, 120s));
  // The footer counts it; pressed, it lists it.
  ASSERT_TRUE(test::eventually([&] { return app.press("push button", "1 error"); }, 30s, 250ms)) << app.texts();
  EXPECT_TRUE(test::eventually([&] { return app.texts().find("File Transcription Failed") != std::string::npos; },
                               30s, 250ms))
      << app.texts();
  EXPECT_TRUE(iterate_until([&] { return watcher_->menu_has("File Transcription Failed"); }, 30s));
  EXPECT_TRUE(iterate_until([&] { return tray_icon().starts_with("tray_idle_warning"); }, 30s)) << tray_icon();
  ASSERT_TRUE(row_of("quiet.wav"));
  EXPECT_EQ(row_of("quiet.wav").value_or(Row{}).text, "");

  // The long file, and a dictation while it is transcribed.
  drop(long_file);
  auto entry = row_of("long speech.wav");
  ASSERT_TRUE(entry);
  const std::string waits = "Transcription of history entry " + std::to_string(entry->id) + " waits for the dictation";
  const std::string goes_on =
      "Transcription of history entry " + std::to_string(entry->id) + " goes on after the dictation";
  start_dictation();
  say(kDictated);
  stop_dictation();
  ASSERT_TRUE(test::eventually([&] { return !dictation(0).text.empty(); }, 120s));
  const std::string dictated = dictation(0).text;
  EXPECT_LE(test::word_error_rate(kDictated, dictated), 0.25) << dictated;
  // The file was not done when the dictation was delivered; it paused for
  // the dictation and went on afterwards.
  ASSERT_TRUE(test::eventually([&] { return log_has(goes_on); }, 120s));
  ASSERT_NE(log_at(waits), std::string::npos);
  EXPECT_LT(log_at(waits), log_at(saved(dictation(0).id))) << "no pause before the dictation was saved";
  EXPECT_GT(log_at(goes_on), log_at(saved(dictation(0).id)));
  ASSERT_TRUE(test::eventually([&] { return !row_of("long speech.wav").value_or(Row{}).text.empty(); }, 300s));
  EXPECT_LE(test::word_error_rate(kFileSentence, row_of("long speech.wav").value_or(Row{}).text.substr(0, 60)), 0.5);
  // Its end comes after it went on.
  EXPECT_NE(log_at("Background transcription of ", log_at(goes_on)), std::string::npos);

  // The file's success clears the notice in both places.
  EXPECT_TRUE(test::eventually(
      [&] {
        return app.count("push button", "1 error") == 0 &&
               app.texts().find("File Transcription Failed") == std::string::npos;
      },
      30s, 250ms))
      << app.texts();
  EXPECT_TRUE(iterate_until([&] { return !watcher_->menu_has("File Transcription Failed"); }, 30s));
  EXPECT_TRUE(iterate_until([&] { return !tray_icon().starts_with("tray_idle_warning"); }, 30s)) << tray_icon();
}

TEST_F(FileJobsEndToEnd, AFileJobDoesNotUnloadTheModelUnderADictation) {
  settings::update([](settings::AppSettings& s) { s.model_unload_timeout = ModelUnloadTimeout::Immediately; });
  const fs::path file = speech_file(files_, "short speech", kFileSentence, 2, 1.0);
  start(false);

  start_dictation();
  drop(file);
  say(kDictated);
  stop_dictation();
  ASSERT_TRUE(test::eventually([&] { return !dictation(0).text.empty(); }, 120s))
      << test::program_log(home_.path());
  EXPECT_LE(test::word_error_rate(kDictated, dictation(0).text), 0.25) << dictation(0).text;
  EXPECT_FALSE(log_has("Model is not loaded for transcription."));
  // The file is transcribed after the dictation, and the model goes then.
  ASSERT_TRUE(test::eventually([&] { return !row_of("short speech.wav").value_or(Row{}).text.empty(); }, 180s));
  EXPECT_LE(test::word_error_rate(kFileSentence, row_of("short speech.wav").value_or(Row{}).text.substr(0, 45)), 0.5);
  const std::size_t unload = log_at("Immediately unloading model after background transcription");
  if (unload != std::string::npos) {
    EXPECT_GT(unload, log_at(saved(dictation(0).id)));
  }
}

TEST_F(FileJobsEndToEnd, ARetriedPostProcessedDictationIsPostProcessedAgain) {
  auto service = test::CloudService::start();
  ASSERT_TRUE(service);
  service->set_tidy([](const std::string& text) { return "Tidied: " + text; });
  ::setenv("VELTO_CLOUD_URL", service->base_url().c_str(), 1);
  settings::update([](settings::AppSettings& s) {
    s.post_process_enabled = true;
    s.post_process_provider_id = "quibquibquib";
  });
  start(false);

  start_dictation("--toggle-post-process");
  say(kDictated);
  stop_dictation("--toggle-post-process");
  ASSERT_TRUE(test::eventually([&] { return !dictation(0).post_processed.empty(); }, 120s));
  ASSERT_TRUE(dictation(0).post_processed.starts_with("Tidied: ")) << dictation(0).post_processed;

  // The provider answers differently now; the entry is transcribed again
  // from the history page.
  service->set_tidy([](const std::string& text) { return "Again: " + text; });
  const test::AccessibleApp app(*desktop_, velto_);
  ASSERT_TRUE(test::eventually([&] { return app.press("push button", "History"); }, 120s, 500ms)) << app.texts();
  ASSERT_TRUE(test::eventually([&] { return app.press("push button", "Re-transcribe"); }, 30s, 250ms))
      << app.texts();
  ASSERT_TRUE(test::eventually([&] { return dictation(0).post_processed.starts_with("Again: "); }, 120s))
      << dictation(0).post_processed;
  EXPECT_LE(test::word_error_rate(kDictated, dictation(0).text), 0.25) << dictation(0).text;
}
