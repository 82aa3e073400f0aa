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
// Thousands of dictations and the limit lowered on the page, the program
// killed a few milliseconds later: no deleted dictation comes back.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "platform/shell/store/store.hpp"
#include "pulse/pulse_helpers.hpp"
#include "settings/settings.hpp"
#include "shell/accessible_page.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/screen_capture.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/read_file.hpp"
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

namespace {

// The names of the rows of the history database `db`, read from a copy of
// it and of its journal (the program's next start, not the test, rolls back
// what a kill left half written).
std::set<std::string> history_rows(const fs::path& db, const fs::path& scratch) {
  fs::create_directories(scratch);
  std::error_code ec;
  fs::remove(scratch / "copy.db-journal", ec);
  fs::copy_file(db, scratch / "copy.db", fs::copy_options::overwrite_existing);
  if (fs::exists(db.string() + "-journal"))
    fs::copy_file(db.string() + "-journal", scratch / "copy.db-journal", fs::copy_options::overwrite_existing);
  std::set<std::string> out;
  for (const auto& line : lines_of(pt::run("sqlite3 '" + (scratch / "copy.db").string() +
                                           "' 'SELECT file_name FROM transcription_history' 2>&1")))
    out.insert(line);
  return out;
}

std::set<std::string> recordings_in(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

// Whether `count` WAV files were removed from the folder `watch` looks at
// (IN_DELETE), within 30 s.
bool removals_seen(int watch, std::size_t count) {
  std::size_t seen = 0;
  alignas(inotify_event) char buf[1 << 16];
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    const ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->len > 0 && std::string_view(e->name).ends_with(".wav") && ++seen >= count) return true;
    }
  }
  return false;
}

// Whether the stored settings hold this history limit.
bool stored_limit_is(std::uint64_t limit) {
  static const std::regex number("\"history_limit\": ([0-9]+)");
  std::smatch m;
  const std::string text = test::read_file(settings::store_path());
  return std::regex_search(text, m, number) && m[1] == std::to_string(limit);
}

}  // namespace

// A long history, the limit lowered to one on the history page as a user
// does (the field, then the question's "Lower the limit"), and the program
// killed with SIGKILL a few milliseconds after it stored the new limit,
// while it deletes the older dictations. Each start after a kill brings no
// deleted dictation back: its rows are those the database held at the kill,
// the recordings folder holds exactly their recordings, and nothing is
// transcribed again. The dictations (rows and small WAV files) are put into
// the program's database before each start (the first time, once the
// program made it). The kills: at once, at the first recording removed, at
// the thousandth (seen through the file system's notices about the
// folder); VELTO_HISTORY_KILL_DELAYS_MS (comma-separated milliseconds after
// the limit was stored) replaces them for a measurement run.
TEST(HistoryEndToEnd, AKillWhileTheLimitIsLoweredBringsNoDeletedDictationBack) {
  test::TempDir home("history-kill-e2e");
  auto desktop = test::accessible_desktop(home.path());
  ASSERT_TRUE(desktop) << desktop.error();
  const fs::path data = test::program_data_dir(home.path());
  const fs::path db = data / "history.db";
  const fs::path recordings = data / "recordings";
  constexpr std::size_t kEntries = 3000;
  struct KillAt {
    int delay_ms;          // after the limit was stored
    std::size_t removals;  // or once this many recordings are gone
  };
  std::vector<KillAt> delays{{0, 0}, {0, 1}, {0, 1000}};
  if (const char* env = std::getenv("VELTO_HISTORY_KILL_DELAYS_MS")) {
    delays.clear();
    std::istringstream in(env);
    for (std::string d; std::getline(in, d, ',');) delays.push_back({std::stoi(d), 0});
  }
  const std::string wav = "RIFF" + std::string(40, '\0') + std::string(1600, '\1');
  auto wavs = [&] {
    std::size_t n = 0;
    for (const auto& name : recordings_in(recordings)) n += name.ends_with(".wav") ? 1 : 0;
    return n;
  };

  int next = 0;                    // numbers the dictations put in
  std::set<std::string> expected;  // the rows (and recordings) the next start must show
  // Dictations up to kEntries rows, with their recordings.
  auto fill = [&] {
    std::string values;
    for (std::size_t have = expected.size(); have < kEntries; ++have, ++next) {
      const std::string name = "velto-" + std::to_string(1760000000 + next) + ".wav";
      std::ofstream(recordings / name, std::ios::binary) << wav;
      values += (values.empty() ? "('" : ", ('") + name + "', " + std::to_string(1760000000 + 60 * next) +
                ", 0, 'Entry', 'entry number " + std::to_string(next) + "')";
      expected.insert(name);
    }
    if (values.empty()) return std::string("filled");
    const fs::path sql = home.path() / "fill.sql";
    std::ofstream(sql, std::ios::trunc) << "INSERT INTO transcription_history (file_name, timestamp, saved, title, "
                                           "transcription_text) VALUES "
                                        << values << ";\n";
    return pt::run("sqlite3 -cmd '.timeout 10000' '" + db.string() + "' < '" + sql.string() + "' 2>&1 && echo filled");
  };
  std::size_t before_commit = 0, among_removals = 0, after_removals = 0;
  std::size_t left_behind = 0;  // recordings of deleted entries at the last kill
  for (std::size_t round = 0; round <= delays.size(); ++round) {
    SCOPED_TRACE(round);
    if (round > 0 && round < delays.size()) {
      ASSERT_EQ(fill(), "filled");
    }
    // A limit above the history's size.
    shell::Store::forget_all();
    settings::update([](settings::AppSettings& s) {
      s.history_limit = 2 * kEntries;
      s.recording_retention_period = RecordingRetentionPeriod::PreserveLimit;
    });

    const int velto = test::start_velto(**desktop, home.path() / "velto-output.txt");
    ASSERT_GT(velto, 0);
    const test::AccessibleApp app(**desktop, velto);
    ASSERT_TRUE(test::eventually([&] { return app.press("push button", "History"); }, 120s, 500ms))
        << joined(app.names("push button"));
    ASSERT_TRUE(test::eventually([&] { return app.count("entry", "History Limit") == 1; }, 60s, 250ms))
        << app.texts();
    if (round == 0) {
      ASSERT_EQ(fill(), "filled");
    } else {
      // The page lists the history: the start is done with it.
      ASSERT_TRUE(test::eventually([&] { return app.count("push button", "Delete entry") > 0; }, 60s, 250ms))
          << app.texts();
      EXPECT_EQ(history_rows(db, home.path() / "scratch"), expected) << "rows came back or went";
      EXPECT_EQ(recordings_in(recordings), expected) << "the recordings folder holds other files than the entries'";
      // The log says how many recordings of deleted entries the start removed.
      if (left_behind > 0) {
        EXPECT_GT(test::log_count(home.path(), "Finished the deletion of history entries that the last run was ended "
                                               "in: " + std::to_string(left_behind) + " recordings removed"),
                  0u);
      }
    }
    if (round == delays.size()) {
      (*desktop)->stop(velto, 10s);
      break;
    }

    // The limit lowered to one on the page.
    const std::string main = test::window_id(**desktop, "main");
    ASSERT_FALSE(main.empty());
    ASSERT_TRUE(test::activate(**desktop, main));
    ASSERT_TRUE(test::eventually([&] { return app.focus("entry", "History Limit"); }, 30s, 250ms)) << app.texts();
    ASSERT_EQ((*desktop)->run({"xdotool", "key", "ctrl+a"}).exit_code, 0);
    ASSERT_EQ((*desktop)->run({"xdotool", "type", "1"}).exit_code, 0);
    ASSERT_EQ((*desktop)->run({"xdotool", "key", "Return"}).exit_code, 0);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, recordings.c_str(), IN_DELETE), 0);
    ASSERT_TRUE(test::eventually([&] { return app.press("push button", "Lower the limit"); }, 30s, 250ms))
        << app.texts();
    // Killed while it deletes: `delay_ms` after the command stored the new
    // limit (looked at without pause), or at a removal.
    const KillAt at = delays[round];
    ASSERT_TRUE(test::eventually([&] { return stored_limit_is(1); }, 30s, 0ms)) << "the limit was not stored";
    std::this_thread::sleep_for(std::chrono::milliseconds(at.delay_ms));
    const bool reached = at.removals == 0 || removals_seen(watch, at.removals);
    ASSERT_EQ(::kill(velto, SIGKILL), 0);
    ::close(watch);
    (*desktop)->stop(velto, 10s);
    ASSERT_TRUE(reached) << "the program did not remove " << at.removals << " recordings";
    expected = history_rows(db, home.path() / "scratch");
    ASSERT_FALSE(expected.empty());
    const std::size_t files = wavs();
    left_behind = files - expected.size();
    std::fprintf(stderr, "-- killed %d ms after the limit was stored (at %zu removals): %zu rows, %zu recordings\n",
                 at.delay_ms, at.removals, expected.size(), files);
    if (expected.size() == kEntries)
      ++before_commit;
    else if (files > expected.size())
      ++among_removals;
    else
      ++after_removals;
  }
  EXPECT_EQ(test::log_count(home.path(), "to be transcribed again"), 0u);
  std::fprintf(stderr, "-- kills: %zu before the rows went, %zu among the removals, %zu after them\n", before_commit,
               among_removals, after_removals);
}
