// The built `velto`'s history page after two real dictations, driven from
// outside: flite speech on the pulse fixture's live microphone between
// forwarded toggles, then the page's buttons pressed through the
// accessibility bus as a screen reader does. Both dictations are listed;
// the newest one's recording plays to its end (its position slider reaches
// the recording's duration and the button returns to "Play"); deleting it
// removes its row, its database entry and its recording file. On the
// custom words page a word typed and added lands in the settings; the models
// page opens from the settings dialog. The program
// runs with the settings a user has after onboarding; nothing inside it is
// set up by the test. A long history pages in as the list is scrolled.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "desktop/desktop_session.hpp"
#include "pulse/pulse_helpers.hpp"
#include "settings/settings.hpp"
#include "shell/accessible_page.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/screen_capture.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/temp_dir.hpp"
#include "support/words.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;

namespace {

using test::kRecordingReady;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "] ";
  return out;
}

}  // namespace

TEST(HistoryEndToEnd, DictationsPlayToTheirEndAndDeleteTakesTheRecordingAlong) {
  test::TempDir home("history-e2e");
  auto desktop = test::accessible_desktop(home.path());
  ASSERT_TRUE(desktop) << desktop.error();
  const fs::path data = test::program_data_dir(home.path());
  const std::string db = (data / "history.db").string();
  auto rows = [&] {
    return lines_of(pt::run("sqlite3 -separator '|' '" + db +
                            "' 'SELECT file_name, transcription_text FROM transcription_history ORDER BY id DESC' "
                            "2>/dev/null"));
  };
  pt::LiveMicrophone mic(pt::fixture_dir() + "/run/pipe");

  const int velto = test::start_velto(**desktop, home.path() / "velto-output.txt");
  ASSERT_GT(velto, 0);
  ASSERT_TRUE(test::wait_until_ready(home.path())) << test::program_log(home.path());

  // Two dictations with forwarded toggles.
  const char* sentences[] = {"the quick brown fox jumps over the lazy dog", "it is a nice day for a walk in the park"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(sentences[i]);
    const std::size_t ready = test::log_count(home.path(), kRecordingReady);
    ASSERT_EQ((*desktop)->run({test::kVeltoBinary.string(), "--toggle-transcription"}, 20s).exit_code, 0);
    ASSERT_TRUE(test::eventually(
        [&] { return test::log_count(home.path(), kRecordingReady) > ready; }, 30s));
    mic.say(pt::in_silence(pt::make_speech(home.path().string(), sentences[i], 16000).pipe_48k_stereo, 0.3, 1.0));
    ASSERT_TRUE(mic.wait_said(60s));
    ASSERT_EQ((*desktop)->run({test::kVeltoBinary.string(), "--toggle-transcription"}, 20s).exit_code, 0);
    ASSERT_TRUE(test::eventually([&] { return rows().size() == i + 1 && !rows()[0].ends_with("|"); }, 120s))
        << joined(rows());
  }
  const auto before = rows();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_LE(test::word_error_rate(sentences[1], before[0].substr(before[0].find('|') + 1)), 0.25) << before[0];
  const std::string newest_wav = before[0].substr(0, before[0].find('|'));
  ASSERT_TRUE(fs::is_regular_file(data / "recordings" / newest_wav)) << newest_wav;

  // The history page, opened from the sidebar.
  const test::AccessibleApp app(**desktop, velto);
  const bool sidebar = test::eventually([&] { return app.press("push button", "History"); }, 120s, 500ms);
  ASSERT_TRUE(sidebar) << "no History button: " << joined(app.names("push button"));
  ASSERT_TRUE(test::eventually([&] { return app.count("push button", "Play") == 2; }, 30s, 250ms))
      << joined(app.names("push button"));

  // The newest recording plays to its end.
  ASSERT_TRUE(app.press("push button", "Play", 0));
  // It starts: its Pause button shows, or, when a look at the page takes
  // as long as the recording lasts (a busy machine), the position moved.
  std::optional<std::pair<double, double>> position;
  ASSERT_TRUE(test::eventually(
      [&] {
        if (app.count("push button", "Pause") == 1) return true;
        position = app.value("slider", "Playback position", 0);
        return position && position->first > 0.0;
      },
      20s, 100ms))
      << "it did not start: " << joined(app.names("push button"));
  const bool ended = test::eventually(
      [&] {
        position = app.value("slider", "Playback position", 0);
        return app.count("push button", "Pause") == 0 && position && position->second > 1.0 &&
               position->first >= position->second - 0.05;
      },
      60s, 250ms);
  EXPECT_TRUE(ended) << "position " << (position ? position->first : -1) << " of "
                     << (position ? position->second : -1);
  if (std::string main = test::window_id(**desktop, "main"); !main.empty()) {
    test::save_window_artefact(**desktop, main, "history-page-real.png");
  }

  // Deleting the newest entry removes its row, its entry and its recording.
  ASSERT_TRUE(app.press("push button", "Delete entry", 0));
  EXPECT_TRUE(test::eventually([&] { return app.count("push button", "Delete entry") == 1; }, 20s, 100ms));
  EXPECT_TRUE(test::eventually([&] { return rows() == std::vector<std::string>{before[1]}; }, 20s)) << joined(rows());
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(data / "recordings" / newest_wav); }, 20s)) << newest_wav;
  EXPECT_TRUE(fs::is_regular_file(data / "recordings" / before[1].substr(0, before[1].find('|'))));

  // The custom words page, from the sidebar: a word typed and added is
  // kept in the settings, apostrophe and all.
  ASSERT_TRUE(app.press("push button", "Custom Words"));
  const std::string main = test::window_id(**desktop, "main");
  ASSERT_TRUE(test::activate(**desktop, main));
  ASSERT_TRUE(test::eventually([&] { return app.focus("entry", "Add a word"); }, 20s, 250ms))
      << "no word field: entries " << joined(app.names("entry")) << " texts "
      << joined(app.names("text")) << " buttons " << joined(app.names("push button"));
  ASSERT_EQ((*desktop)->run({"xdotool", "type", "--delay", "30", "O'Brien"}).exit_code, 0);
  ASSERT_TRUE(test::eventually([&] { return app.text("entry", "Add a word") == "O'Brien"; }, 10s, 100ms))
      << app.text("entry", "Add a word").value_or("(none)");
  ASSERT_TRUE(test::eventually([&] { return app.press("push button", "Add"); }, 10s, 250ms));
  EXPECT_TRUE(test::eventually(
      [&] {
        std::ifstream in(settings::store_path());
        const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return stored.find("\"O'Brien\"") != std::string::npos;
      },
      20s, 250ms));
  // The page lists it and empties the field.
  EXPECT_TRUE(test::eventually([&] { return app.text("entry", "Add a word") == ""; }, 10s, 100ms));
  test::save_window_artefact(**desktop, main, "custom-words-page-real.png");

  // The models page, as a user reaches it: the account menu, Settings,
  // Preferences, "Manage models". It lists the bundled model in use.
  // (The account menu is the button with a pop-up at the sidebar's foot.)
  ASSERT_EQ(app.press_in_turn({{"combo box", "Guest"},
                               {"menu item", "Settings"},
                               {"page tab", "Preferences"},
                               {"push button", "Manage models"}},
                              20s),
            "");
  EXPECT_TRUE(test::eventually([&] { return app.count("push button", "Change languages") == 1; }, 20s, 250ms))
      << joined(app.names("push button"));
  test::save_window_artefact(**desktop, main, "models-page-real.png");
  (*desktop)->stop(velto, 10s);
}

// A long history pages in as the list is scrolled, and the page stays
// light: 330 entries in the program's database (more than the page keeps at
// once) are listed newest first; End, pressed with the focus in the list,
// brings the next page each time down to the oldest entry, while the page
// never holds more than a screenful of rows; Home brings back the newest
// entries, read anew from the program.
TEST(HistoryEndToEnd, ScrollingALongHistoryLoadsItPageByPageWithAFewRowsDrawn) {
  test::TempDir home("history-paging-e2e");
  auto desktop = test::accessible_desktop(home.path());
  ASSERT_TRUE(desktop) << desktop.error();
  const std::string db = (test::program_data_dir(home.path()) / "history.db").string();
  const int velto = test::start_velto(**desktop, home.path() / "velto-output.txt");
  ASSERT_GT(velto, 0);
  // The entries go into the database the program made, before the page asks.
  const std::string insert =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 330) "
      "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) "
      "SELECT 'velto-' || i || '.wav', 1760000000 + 60 * i, 0, 'Entry ' || i, 'entry number ' || i FROM n;";
  ASSERT_TRUE(test::eventually(
      [&] { return pt::run("sqlite3 '" + db + "' \"" + insert + "\" 2>&1 && echo inserted").find("inserted") !=
                   std::string::npos; },
      60s, 250ms));

  const test::AccessibleApp app(**desktop, velto);
  ASSERT_TRUE(test::eventually([&] { return app.press("push button", "History"); }, 120s, 500ms))
      << joined(app.names("push button"));
  // The entries on the screen, as their texts show them.
  auto shown = [&] {
    std::vector<int> out;
    for (const auto& line : lines_of(app.texts()))
      if (line.starts_with("entry number ")) out.push_back(std::stoi(line.substr(13)));
    return out;
  };
  auto showing = [&](const std::vector<int>& screen, int n) {
    return std::find(screen.begin(), screen.end(), n) != screen.end();
  };
  ASSERT_TRUE(test::eventually([&] { return showing(shown(), 330); }, 30s, 250ms)) << app.texts();

  // The keyboard in the list: the newest entry's delete button.
  const std::string main = test::window_id(**desktop, "main");
  ASSERT_FALSE(main.empty());
  ASSERT_TRUE(test::activate(**desktop, main));
  ASSERT_TRUE(app.focus("push button", "Delete entry", 0));
  auto key = [&](const char* name) { (void)(*desktop)->run({"xdotool", "windowactivate", "--sync", main, "key", name}); };

  // Down to the oldest entry, a page at a time, each screen newest first.
  std::vector<int> screen;
  const bool reached_end = test::eventually(
      [&] {
        key("End");
        screen = shown();
        EXPECT_TRUE(std::is_sorted(screen.rbegin(), screen.rend())) << ::testing::PrintToString(screen);
        return showing(screen, 1);
      },
      120s, 250ms);
  ASSERT_TRUE(reached_end) << "last screen: " << ::testing::PrintToString(screen);
  const std::size_t rows = app.count("push button", "Delete entry");
  EXPECT_GT(rows, 2u);
  EXPECT_LE(rows, 30u) << "rows drawn";
  test::save_window_artefact(**desktop, main, "history-page-end-real.png");

  // Back to the newest.
  EXPECT_TRUE(test::eventually(
      [&] {
        key("Home");
        screen = shown();
        return showing(screen, 330) && showing(screen, 329);
      },
      60s, 250ms))
      << "last screen: " << ::testing::PrintToString(screen);
  EXPECT_LE(app.count("push button", "Delete entry"), 30u);
  (*desktop)->stop(velto, 10s);
}
