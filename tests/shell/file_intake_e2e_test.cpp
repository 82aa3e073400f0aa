// The built `velto` taking audio files dropped on its main window, driven
// from outside as a user does: a 10 s WAV and an MP3 of flite speech (made
// with sox and ffmpeg) and a text file, dragged together with the pointer
// from a file manager's stand-in onto the window. The window shows its drop
// overlay while the files are over it, and after the drop both audio files
// are transcribed into the history (read with sqlite3) with their
// recordings kept; the text file leaves no entry. The program runs with the
// settings a user has after onboarding; nothing inside it is set up by the
// test. "Transcribe File" on the history page opens a file chooser titled
// with the product's name.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include "desktop/desktop_session.hpp"
#include "pulse/pulse_helpers.hpp"
#include "settings/settings.hpp"
#include "shell/accessible_page.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/file_drag.hpp"
#include "shell/process_tree.hpp"
#include "shell/screen_capture.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/temp_dir.hpp"
#include "support/words.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;

namespace {

constexpr const char* kWavSpeech = "the quick brown fox jumps over the lazy dog";
constexpr const char* kMp3Speech = "please send the quarterly report to finance team by friday";

// Speech in a 16 kHz mono WAV of exactly 10 s: a second of quiet, the
// sentence, quiet up to the end.
fs::path speech_wav(const fs::path& dir, const std::string& name, const std::string& text) {
  const fs::path raw = dir / (name + "-flite.wav");
  const fs::path out = dir / (name + ".wav");
  pt::run("flite -voice slt -t '" + text + "' -o '" + raw.string() + "'");
  pt::run("sox '" + raw.string() + "' -r 16000 -c 1 '" + out.string() + "' pad 1 10 trim 0 10");
  return out;
}

// A user past onboarding whose main window opens at start, light and in
// English.
void use_intake_home(const fs::path& home) {
  test::use_dictation_home(home);
  settings::update([](settings::AppSettings& s) {
    s.theme = Theme::Light;
    s.app_language = "en";
    s.start_hidden = false;
  });
}

// The built program's main window on the desktop: where it is, how it looks
// with its main view drawn, and whether a drag over it shows the drop overlay.
struct MainView {
  test::DesktopSession& desktop;
  test::Geometry g{};
  std::optional<test::Picture> before;

  std::optional<test::Picture> picture() const {
    return test::capture_screen(desktop.display(), g.x, g.y, g.width, g.height);
  }
  // Waits for the window and its main view (the sidebar in the light theme).
  bool wait_drawn() {
    std::string main;
    if (!test::eventually([&] { return !(main = test::window_id(desktop, "main")).empty(); }, 60s)) return false;
    if (!test::eventually([&] { return test::geometry(desktop, main).viewable; }, 30s)) return false;
    g = test::geometry(desktop, main);
    return test::eventually(
        [&] {
          before = picture();
          return before && before->at(100, 400) == test::Rgb{247, 247, 245};
        },
        90s);
  }
  // Whether `now` shows the drop overlay: the box in the middle of the
  // content area, where the page shows nothing of its own, has changed.
  bool overlay_in(const test::Picture& now) const {
    int changed = 0;
    for (int y = g.height / 2 - 60; y < g.height / 2 + 60; y += 4)
      for (int x = g.width / 2 - 150; x < g.width / 2 + 150; x += 4) changed += !(now.at(x, y) == before->at(x, y));
    return changed > 40;
  }
};

}  // namespace

TEST(FileIntakeEndToEnd, DroppedAudioFilesAreTranscribedIntoTheHistory) {
  auto desktop = test::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->apply_to_environment();
  test::TempDir home("file-intake-e2e");
  use_intake_home(home.path());
  const fs::path files = home.path() / "my files";
  fs::create_directories(files);
  const fs::path wav = speech_wav(files, "fox speech", kWavSpeech);
  const fs::path mp3 = files / "report.mp3";
  const fs::path mp3_source = speech_wav(files, "report-source", kMp3Speech);
  pt::run("ffmpeg -loglevel error -y -i '" + mp3_source.string() + "' -codec:a libmp3lame -b:a 64k '" +
          mp3.string() + "'");
  fs::remove(mp3_source);
  const fs::path text = files / "notes.txt";
  std::ofstream(text) << "not audio at all\n";
  ASSERT_GT(fs::file_size(wav), 300000u);
  ASSERT_GT(fs::file_size(mp3), 10000u);

  const int velto = test::start_velto(**desktop, home.path() / "velto-output.txt");
  ASSERT_GT(velto, 0);
  MainView view{**desktop};
  ASSERT_TRUE(view.wait_drawn()) << "the main view was not drawn";
  const test::Geometry& g = view.g;

  {
    test::FileDragSource source(**desktop, {wav, mp3, text});
    ASSERT_TRUE(source.ready());
    // While the files are over the window its drop overlay shows.
    std::optional<test::Picture> over;
    const bool overlay = source.drag_to(g.x + g.width / 2, g.y + g.height / 2, [&] {
      over = view.picture();
      return over && view.overlay_in(*over);
    });
    if (over) test::save_artefact(*over, "file-drop-overlay-real.png");
    ASSERT_TRUE(overlay) << "the drop overlay did not show";
    ASSERT_TRUE(source.release());

    // Both audio files end up transcribed; the text file has no entry.
    const std::string db = (test::program_data_dir(home.path()) / "history.db").string();
    auto rows = [&] {
      return pt::run("sqlite3 -separator '|' '" + db +
                     "' 'SELECT source_name, file_name, transcription_text FROM transcription_history "
                     "WHERE source_name IS NOT NULL ORDER BY id' 2>/dev/null");
    };
    std::string all;
    const bool transcribed = test::eventually(
        [&] {
          all = rows();
          std::size_t done = 0;
          std::istringstream in(all);
          for (std::string line; std::getline(in, line);) done += !line.ends_with("|");
          return done >= 2;
        },
        240s, 500ms);
    ASSERT_TRUE(transcribed) << "history rows:\n" << all << "\nlog:\n" << test::program_log(home.path());
    std::istringstream in(all);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << all;
    const std::pair<std::string, const char*> expected[] = {{wav.filename().string(), kWavSpeech},
                                                            {mp3.filename().string(), kMp3Speech}};
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(lines[i]);
      const auto a = lines[i].find('|'), b = lines[i].find('|', a + 1);
      ASSERT_NE(b, std::string::npos);
      EXPECT_EQ(lines[i].substr(0, a), expected[i].first);
      const std::string recording = lines[i].substr(a + 1, b - a - 1);
      EXPECT_TRUE(fs::is_regular_file(test::program_data_dir(home.path()) / "recordings" / recording)) << recording;
      EXPECT_LE(test::word_error_rate(expected[i].second, lines[i].substr(b + 1)), 0.25);
    }
    // The history page is what the window shows now, with both entries.
    if (auto shot = view.picture()) test::save_artefact(*shot, "history-page-files-real.png");
  }
  (*desktop)->stop(velto, 10s);
}

TEST(FileIntakeEndToEnd, TranscribeFileOpensAChooserTitledWithTheProductsName) {
  test::TempDir home("intake-chooser-e2e");
  auto desktop = test::accessible_desktop(home.path());
  ASSERT_TRUE(desktop) << desktop.error();
  const int velto = test::start_velto(**desktop, home.path() / "velto-output.txt");
  ASSERT_GT(velto, 0);
  const test::AccessibleApp app(**desktop, velto);
  ASSERT_TRUE(test::eventually([&] { return app.press("push button", "History"); }, 120s, 500ms))
      << app.texts();
  ASSERT_TRUE(test::eventually([&] { return app.press("push button", "Transcribe File"); }, 30s, 250ms))
      << app.texts();
  // The chooser is a second window under the program's name beside the main
  // one; no window on the screen is titled by the executable's name (GTK's
  // hidden leader window is).
  auto titled = [&](const std::string& name) {
    std::vector<std::string> ids;
    std::istringstream out((*desktop)->run({"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}).out);
    for (std::string line; std::getline(out, line);) ids.push_back(line);
    return ids;
  };
  std::vector<std::string> windows;
  EXPECT_TRUE(test::eventually([&] { return (windows = titled("Quibquibquib")).size() == 2; }, 30s, 250ms))
      << windows.size() << " windows titled Quibquibquib";
  EXPECT_EQ(titled("velto"), std::vector<std::string>{});
  const std::string main = test::window_id(**desktop, "main");
  for (const auto& id : windows)
    if (id != main) (void)(*desktop)->run({"xdotool", "windowactivate", "--sync", id, "key", "Escape"});
  EXPECT_TRUE(test::eventually([&] { return titled("Quibquibquib").size() == 1; }, 30s, 250ms))
      << "the chooser did not close";
  (*desktop)->stop(velto, 10s);
}

namespace {
// Whether process `pid` has `file` open.
bool has_open(int pid, const fs::path& file) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    if (fs::read_symlink(it->path(), ec) == file) return true;
  return false;
}
}  // namespace

// A file dropped right before the program is told to end (SIGTERM, as a
// session's end sends) is still imported: the end waits for the copy, the
// next start has its entry, and no unfinished copy is left. One that a
// program killed during an import left is removed at the next start.
TEST(FileIntakeEndToEnd, AFileDroppedRightBeforeAnEndIsImportedAndNoUnfinishedCopyStays) {
  auto desktop = test::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->apply_to_environment();
  test::TempDir home("file-end-e2e");
  use_intake_home(home.path());
  const fs::path recordings = test::program_data_dir(home.path()) / "recordings";
  fs::create_directories(recordings);
  std::ofstream(recordings / "velto-file-1765000000000.wav.partial") << "cut short by a kill";
  // Five minutes at 44.1 kHz in stereo: the import resamples it, which takes
  // long enough for the end to come while it runs.
  const fs::path files = home.path() / "my files";
  fs::create_directories(files);
  const fs::path speech = speech_wav(files, "fox", kWavSpeech);
  const fs::path wav = files / "long meeting.wav";
  pt::run("sox '" + speech.string() + "' -r 44100 -c 2 '" + wav.string() + "' repeat 29");
  ASSERT_GT(fs::file_size(wav), 40000000u);

  const fs::path output = home.path() / "velto-output.txt";
  int velto = test::start_velto(**desktop, output);
  ASSERT_GT(velto, 0);
  MainView view{**desktop};
  ASSERT_TRUE(view.wait_drawn()) << "the main view was not drawn";
  ASSERT_TRUE(test::eventually(
      [&] { return test::program_log(home.path()).find("Shortcuts initialized successfully") != std::string::npos; },
      90s));
  EXPECT_FALSE(fs::exists(recordings / "velto-file-1765000000000.wav.partial")) << "the unfinished copy stays";
  EXPECT_EQ(test::log_count(home.path(), "Unfinished file imports left by an earlier run removed: 1"), 1u);

  const test::Geometry& g = view.g;
  auto overlay_shows = [&] {
    auto now = view.picture();
    return now && view.overlay_in(*now);
  };
  const std::string db = (test::program_data_dir(home.path()) / "history.db").string();
  auto imported = [&] {
    return pt::run("sqlite3 '" + db + "' \"SELECT file_name FROM transcription_history WHERE source_name = '" +
                   wav.filename().string() + "'\" 2>/dev/null");
  };
  {
    test::FileDragSource source(**desktop, {wav});
    ASSERT_TRUE(source.ready());
    ASSERT_TRUE(source.drag_to(g.x + g.width / 2, g.y + g.height / 2, overlay_shows));
    ASSERT_TRUE(source.release());
    // The end comes once the import is under way (its file open, or its copy
    // begun), or already done.
    ASSERT_TRUE(test::eventually(
        [&] {
          if (has_open(velto, wav)) return true;
          std::error_code ec;
          for (fs::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with("velto-file-")) return true;
          return false;
        },
        60s, 1ms))
        << "the drop did not begin an import";
    ASSERT_EQ(::kill(velto, SIGTERM), 0);
  }
  ASSERT_TRUE(test::eventually([&] { return test::process_gone(velto); }, 30s));
  EXPECT_EQ((*desktop)->stop(velto), 0);
  std::error_code ec;
  for (fs::directory_iterator it(recordings, ec), end; !ec && it != end; it.increment(ec))
    EXPECT_FALSE(it->path().extension() == ".partial") << it->path();
  std::fprintf(stderr, "-- the end %s\n",
               test::log_count(home.path(), "the command transcribe_file") > 0 ? "waited for the import"
                                                                              : "came after the import");
  const std::string name = imported();
  ASSERT_FALSE(name.empty()) << "the dropped file was not imported:\n" << test::program_log(home.path());
  EXPECT_TRUE(fs::is_regular_file(recordings / name.substr(0, name.find('\n'))));

  // The next start keeps it in the history.
  velto = test::start_velto(**desktop, output);
  ASSERT_GT(velto, 0);
  ASSERT_TRUE(test::eventually(
      [&] { return test::log_count(home.path(), "Shortcuts initialized successfully") == 2; }, 90s));
  EXPECT_EQ(imported(), name);
  (*desktop)->stop(velto, 10s);
}
