// Nothing a user dictated or set is lost without a word, tried on the built
// `velto` from outside as a user meets it: a private desktop with the
// accessibility bus and a tray watcher, the pulse fixture's pipe source as a
// live microphone fed flite speech at real-time pace, a GTK window of the
// test to dictate into, sqlite3 for the history.
//
// - A history database the program cannot use (random bytes beside the log
//   that holds the newest entry, cut off, in log mode cut off beside its log
//   and a garbage index, a folder, a link) ends the start with status 101, a
//   line on stderr and a message box under the product's name naming the
//   file and what to do, with no main window behind it; the file, its log and its index stay exactly
//   as they were; a termination signal while the box is up ends it with
//   the same status.
// - On a full data folder (a 3 MB tmpfs of the test's own, mounted in a
//   mount namespace of the test's own so that nothing outlives it) each
//   dictation is still typed into the application, no empty recording is
//   left behind, and the tray says "Not Saved"; a setting that cannot be
//   stored is refused on the page.
// - A history held by a second sqlite3 process past the busy time-out gets
//   the entry once the lock goes.
// - An entry that waits for a held history when the user quits comes back
//   with its text at the next start; a program killed between the recording
//   and its entry finds the recording at the next start and transcribes it
//   again on its own.
// - A dictation cancelled while it is transcribed leaves no recording, and
//   the next start transcribes nothing of it.
// - A dictation whose microphone stopped delivering before the stop (its
//   PulseAudio source suspended) is on the disk while the recorder's stop
//   still waits for the device: it is delivered, and a kill in that wait
//   leaves the recording for the next start.
// - Temporary files of writes cut short go at start, the folders of the
//   user's data are private, idle peers on the program's socket delay no
//   second launch, and settings that cannot be saved are a notice.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "desktop/desktop_session.hpp"
#include "history/database_files.hpp"
#include "pulse/pulse_helpers.hpp"
#include "settings/settings.hpp"
#include "shell/accessible_page.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/process_tree.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/eventually.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"
#include "support/words.hpp"
#include "tray/status_notifier_watcher.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;

namespace {

constexpr const char* kSentence = "the quick brown fox jumps over the lazy dog";
constexpr const char* kReady = "Shortcuts initialized successfully";

void progress(const std::string& step) { std::fprintf(stderr, "-- %s\n", step.c_str()); }

using test::eventually;

// Whether process `pid` (a child of this one) has ended.
bool ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// A query of the test's own; it waits up to 10 s for a write of the program.
std::string sqlite(const fs::path& db, const std::string& sql) {
  return pt::run("sqlite3 -cmd '.timeout 10000' -separator '|' '" + db.string() + "' \"" + sql + "\" 2>&1");
}

class DataSafetyEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    if (velto_ > 0) desktop_->stop(velto_, 10s);
    if (HasFailure()) {
      std::istringstream log(test::program_log(home_.path()));
      for (std::string line; std::getline(log, line);)
        if (line.find("ERROR") != std::string::npos || line.find("WARN") != std::string::npos)
          std::fprintf(stderr, "velto.log: %s\n", line.c_str());
      std::fprintf(stderr, "velto output: %s\n", test::read_file(output()).c_str());
    }
    mic_.reset();
    watcher_.reset();
    desktop_.reset();
    if (mounted_) ::umount2(data().c_str(), MNT_DETACH);
  }

  fs::path data() const { return test::program_data_dir(home_.path()); }
  fs::path db() const { return data() / "history.db"; }
  fs::path output() const { return home_.path() / "velto-output.txt"; }
  std::string log() const { return test::program_log(home_.path()); }

  // The data folder on a tmpfs of `size` of the test's own. False (and the
  // test skips) where the machine does not let the test mount.
  bool mount_data(const char* size) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    fs::create_directories(data());
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (::mount("tmpfs", data().c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounted_ = true;
    return true;
  }

  // The desktop with the accessibility bus and a tray watcher, a user past
  // onboarding whose main window opens at start, and the window the user
  // dictates into.
  void start_desktop(bool microphone = true) {
    auto d = test::accessible_desktop(home_.path());
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
    auto w = test::StatusNotifierWatcher::start(desktop_->bus_address());
    ASSERT_TRUE(w) << w.error();
    watcher_ = std::move(*w);
    if (!microphone) return;
    mic_ = std::make_unique<pt::LiveMicrophone>(pt::fixture_dir() + "/run/pipe");
    target_ = test::open_field_window(*desktop_, entry_file_);
    ASSERT_FALSE(target_.empty()) << "the target window did not show";
  }

  // Started and its tray item shown; with `ready`, also its shortcuts set
  // up (a user past onboarding), seen as a new line in the log.
  void start_velto(bool ready = true) {
    const std::size_t readies = count_ready();
    velto_ = test::start_velto(*desktop_, output());
    ASSERT_GT(velto_, 0);
    if (ready) {
      ASSERT_TRUE(eventually([&] { return count_ready() > readies; }, 90s)) << "the program did not start:\n" << log();
    }
    ASSERT_TRUE(watcher_->wait_for_item(60s)) << "no tray item";
    if (!target_.empty()) {
      ASSERT_TRUE(test::activate(*desktop_, target_));
    }
  }

  // One dictation with forwarded toggles, the recording's start and end
  // seen in the tray (the log may be on a full disk). Returns the text the
  // entry then holds.
  std::string dictate() {
    const std::string before = test::read_file(entry_file_);
    const auto velto = test::kVeltoBinary.string();
    EXPECT_EQ(desktop_->run({velto, "--toggle-transcription"}, 20s).exit_code, 0);
    EXPECT_TRUE(watcher_->wait_for_entry("Cancel", true, 30s)) << "no recording in the tray";
    mic_->say(pt::in_silence(pt::make_speech(home_.path().string(), kSentence, 16000).pipe_48k_stereo, 0.5, 1.0));
    EXPECT_TRUE(mic_->wait_said(60s));
    EXPECT_EQ(desktop_->run({velto, "--toggle-transcription"}, 20s).exit_code, 0);
    std::string now;
    eventually([&] { return (now = test::read_file(entry_file_)).size() > before.size(); }, 120s);
    return now.substr(before.size());
  }

  std::size_t count_ready() const {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(kReady); at != std::string::npos; at = text.find(kReady, at + 1)) ++n;
    return n;
  }

  // A second sqlite3 process that holds the history with an exclusive
  // transaction until release() (it has written a row of its own).
  FILE* hold_database() {
    FILE* holder = ::popen(("sqlite3 '" + db().string() + "' >/dev/null 2>&1").c_str(), "w");
    if (holder == nullptr) return nullptr;
    // The program may be reading the history at that moment (its start-up
    // checks): the holder waits for its turn as any other program would.
    std::fputs(".timeout 20000\nBEGIN EXCLUSIVE;\nINSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
               "VALUES ('held.wav', 1, 't', 'held');\n", holder);
    std::fflush(holder);
    const bool held = eventually(
        [&] {
          return pt::run("sqlite3 '" + db().string() + "' 'BEGIN IMMEDIATE;' 2>&1").find("database is locked") !=
                 std::string::npos;
        },
        30s);
    if (!held) {
      ::pclose(holder);
      return nullptr;
    }
    return holder;
  }
  // A dictation typed into the application while the history is held; its
  // entry then waits in the program.
  void dictate_while_held() {
    const std::string typed = dictate();
    EXPECT_LE(test::word_error_rate(kSentence, typed), 0.5) << typed;
    ASSERT_TRUE(eventually(
        [&] { return log().find("The history database is held by another program") != std::string::npos; }, 30s));
  }
  static void release(FILE* holder) {
    std::fputs("COMMIT;\n.quit\n", holder);
    ::pclose(holder);
  }

  // The program's engine workers (its "--transcribe-worker" processes).
  std::vector<pid_t> engine_workers() const { return test::descendants_with_arg(velto_, "--transcribe-worker"); }

  // The files of the recordings folder (recordings and kept entries); a
  // recording's half-written replacement ("<name>.tmp-XXXXXX", which a kill
  // can leave and the next start removes) is not one of them.
  std::vector<fs::path> recordings() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(data() / "recordings", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().find(".tmp-") == std::string::npos) out.push_back(it->path());
    return out;
  }

  // A recording `wav` that has no entry: the next start transcribes it on
  // its own.
  void expect_transcribed_at_the_next_start(const std::string& wav) {
    ASSERT_EQ(sqlite(db(), "SELECT count(*) FROM transcription_history WHERE file_name = '" + wav + "'"), "0");
    progress("the next start transcribes it");
    ASSERT_NO_FATAL_FAILURE(start_velto());
    std::string text;
    ASSERT_TRUE(eventually(
        [&] {
          text = sqlite(db(), "SELECT transcription_text FROM transcription_history WHERE file_name = '" + wav + "'");
          return !text.empty();
        },
        120s))
        << "the recording was not transcribed again";
    EXPECT_LE(test::word_error_rate(kSentence, text), 0.5) << text;
  }

  test::TempDir home_{"data-safety-e2e"};
  fs::path entry_file_ = home_.path() / "entry.txt";
  std::unique_ptr<test::DesktopSession> desktop_;
  std::unique_ptr<test::StatusNotifierWatcher> watcher_;
  std::unique_ptr<pt::LiveMicrophone> mic_;
  std::string target_;
  int velto_ = -1;
  bool mounted_ = false;
};

}  // namespace

TEST_F(DataSafetyEndToEnd, AHistoryItCannotUseStopsItWithAMessageAndStaysAsItWas) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> make;
    const char* error;
    // What the message box says of the file, after its path.
    const char* told;
    // Ended by a termination signal while the box is up instead of its
    // button.
    bool terminated = false;
  };
  const auto garbage_index = [](const fs::path& db) {
    test::write_bytes(db.string() + "-shm", test::random_bytes(32768, 11));
  };
  constexpr const char* kDamaged = " is damaged. It was left exactly as it was";
  std::vector<Case> cases = {
      {"random bytes beside the log that holds the newest entry",
       [](const fs::path& db) {
         test::history_with_unfolded_log(db);
         test::write_bytes(db, test::random_bytes(20000, 7));
       },
       "file is not a database", kDamaged},
      {"random bytes beside the log, the box ended by a termination signal",
       [](const fs::path& db) {
         test::history_with_unfolded_log(db);
         test::write_bytes(db, test::random_bytes(20000, 9));
       },
       "file is not a database", kDamaged, true},
      {"random bytes beside a log and a garbage index",
       [&](const fs::path& db) {
         test::history_with_unfolded_log(db);
         test::write_bytes(db, test::random_bytes(20000, 8));
         garbage_index(db);
       },
       "file is not a database", kDamaged},
      {"a history cut off after its first page",
       [](const fs::path& db) {
         test::history_with_unfolded_log(db);
         sqlite3* h = nullptr;
         sqlite3_open(db.c_str(), &h);
         sqlite3_exec(h, "PRAGMA journal_mode=DELETE; INSERT INTO transcription_history (file_name, timestamp, title, "
                         "transcription_text) SELECT 'velto-3.wav', 1, 't', printf('%.*c', 5000, 'x')",
                      nullptr, nullptr, nullptr);
         sqlite3_close(h);
         fs::resize_file(db, 4096);
       },
       "database disk image is malformed", kDamaged},
      {"a log-mode history cut to a third beside its log and index",
       [](const fs::path& db) {
         test::history_with_unfolded_log(db, true, 200);
         test::cut_to_a_third(db);
       },
       "database disk image is malformed", kDamaged},
      {"a log-mode history cut to a third beside its log and a garbage index",
       [&](const fs::path& db) {
         test::history_with_unfolded_log(db, true, 200);
         test::cut_to_a_third(db);
         garbage_index(db);
       },
       "database disk image is malformed", kDamaged},
      {"a folder", [](const fs::path& db) { fs::create_directory(db); }, "Is a directory",
       " is not a regular file, so it cannot hold the history. It was left as it was."},
      {"a link to a history",
       [](const fs::path& db) {
         test::history_with_unfolded_log(db.parent_path() / "elsewhere.db");
         fs::create_symlink(db.parent_path() / "elsewhere.db", db);
       },
       "Too many levels of symbolic links", " is not a regular file, so it cannot hold the history."},
  };
  if (::geteuid() != 0)
    cases.push_back({"a history nobody may read",
                     [](const fs::path& db) {
                       test::history_with_unfolded_log(db);
                       fs::permissions(db, fs::perms::none);
                     },
                     "Permission denied", " cannot be read by this user. It was left exactly as it was"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    progress(c.name);
    for (const auto& f : {db(), fs::path(db().string() + "-wal"), fs::path(db().string() + "-shm"),
                          data() / "elsewhere.db", data() / "elsewhere.db-wal", data() / "elsewhere.db-shm"}) {
      std::error_code ec;
      fs::permissions(f, fs::perms::owner_all, ec);
      fs::remove_all(f, ec);
    }
    fs::create_directories(data());
    c.make(db());
    const auto before = test::database_files(db());
    const std::string line = std::string("Failed to initialize history manager: ") + c.error;
    const std::string told = (std::string(c.told).starts_with(" is not") ? "" : "The history database ") +
                             db().string() + c.told;
    velto_ = test::start_velto(*desktop_, output());
    ASSERT_GT(velto_, 0);
    const test::AccessibleApp app(*desktop_, velto_);
    std::string shown;
    ASSERT_TRUE(eventually(
        [&] {
          shown = app.texts();
          return shown.find(line) != std::string::npos && shown.find(told) != std::string::npos;
        },
        60s, 500ms))
        << "no message box: " << shown;
    EXPECT_FALSE(ended(velto_)) << "the program ended before the message was read";
    // No window of the program but the box: its main window is gone before
    // the box shows, so that its page cannot bring it up behind the box.
    EXPECT_EQ(test::window_id(*desktop_, "main"), "") << "the main window exists behind the box";
    // The box carries the product's name, as the program's windows do.
    std::string boxes;
    EXPECT_TRUE(eventually(
        [&] {
          boxes = desktop_->run({"xdotool", "search", "--onlyvisible", "--name", "^Quibquibquib$"}).out;
          return std::count(boxes.begin(), boxes.end(), '\n') == 1;
        },
        20s, 250ms))
        << "windows titled Quibquibquib: " << boxes;
    if (c.terminated) {
      // A session that ends, or a service manager, stops the program while
      // the box waits for someone: it ends then, with the refusal's status.
      ASSERT_EQ(::kill(velto_, SIGTERM), 0);
    } else {
      ASSERT_TRUE(app.press("push button", "Close"));
    }
    ASSERT_TRUE(eventually([&] { return ended(velto_); }, 20s)) << "the program did not end";
    EXPECT_EQ(desktop_->stop(velto_), 101);
    velto_ = -1;
    // One line on stderr: the reason, then the system's error number where
    // there is one; then what to do about it.
    const std::string out = test::read_file(output());
    const auto at = out.find("\n" + line);
    EXPECT_NE(at, std::string::npos) << out;
    if (at != std::string::npos) {
      const std::string rest = out.substr(at + 1 + line.size(), out.find('\n', at + 1) - at - 1 - line.size());
      EXPECT_TRUE(rest.empty() || rest.starts_with(" (os error ")) << rest;
    }
    EXPECT_NE(out.find(told), std::string::npos) << out;
    EXPECT_TRUE(test::database_files(db()) == before) << "the database's files changed";
  }
}

TEST_F(DataSafetyEndToEnd, AFullDiskStillDeliversEachDictationAndSaysWhatWasNotSaved) {
  if (!mount_data("3m")) GTEST_SKIP() << "this machine does not let the test mount a tmpfs: " << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  progress("starting velto on a 3 MB data folder");
  ASSERT_NO_FATAL_FAILURE(start_velto());
  const std::string store_before = test::read_file(settings::store_path());

  progress("filling the data folder");
  pt::run("dd if=/dev/zero of='" + (data() / "filler").string() + "' bs=4096 2>/dev/null");
  ASSERT_EQ(fs::space(data()).available, 0u);

  for (int i = 1; i <= 2; ++i) {
    progress("dictation " + std::to_string(i) + " on the full disk");
    const std::string typed = dictate();
    EXPECT_LE(test::word_error_rate(kSentence, typed), 0.5) << "the text was not delivered: " << typed;
    EXPECT_TRUE(watcher_->wait_for_entry("Not Saved", true, 30s)) << "the tray does not say it was not saved";
  }
  EXPECT_TRUE(recordings().empty()) << "a recording was left behind: " << recordings()[0];
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM transcription_history"), "0");
  // The page's list of notices says why.
  const test::AccessibleApp notices(*desktop_, velto_);
  ASSERT_TRUE(eventually([&] { return notices.press("push button", "1 warning"); }, 30s, 500ms)) << notices.texts();
  std::string listed;
  EXPECT_TRUE(eventually(
      [&] {
        listed = notices.texts();
        return listed.find("This dictation was not saved to the history: ") != std::string::npos &&
               listed.find("No space left on device") != std::string::npos;
      },
      20s, 500ms))
      << listed;
  notices.press("push button", "1 warning");  // closes the list again

  progress("a custom word on the full disk");
  const test::AccessibleApp app(*desktop_, velto_);
  ASSERT_TRUE(app.press("push button", "Custom Words"));
  const std::string main = test::window_id(*desktop_, "main");
  ASSERT_TRUE(test::activate(*desktop_, main));
  ASSERT_TRUE(eventually([&] { return app.focus("entry", "Add a word"); }, 20s, 250ms));
  ASSERT_EQ(desktop_->run({"xdotool", "type", "--delay", "30", "Zanzibar"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return app.press("push button", "Add"); }, 10s, 250ms));
  std::string shown;
  EXPECT_TRUE(eventually(
      [&] { return (shown = app.texts()).find("The settings cannot be saved: ") != std::string::npos; }, 20s, 250ms))
      << shown;
  EXPECT_NE(shown.find("No space left on device"), std::string::npos) << shown;
  EXPECT_EQ(test::read_file(settings::store_path()), store_before);
}

TEST_F(DataSafetyEndToEnd, AHistoryHeldByAnotherProgramGetsTheEntryOnceReleased) {
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  ASSERT_NO_FATAL_FAILURE(start_velto());

  progress("a second sqlite3 takes the database");
  FILE* holder = hold_database();
  ASSERT_NE(holder, nullptr) << "the database could not be held";

  progress("dictating while it is held");
  ASSERT_NO_FATAL_FAILURE(dictate_while_held());

  progress("releasing it");
  release(holder);
  std::string rows;
  ASSERT_TRUE(eventually(
      [&] {
        rows = sqlite(db(), "SELECT file_name, transcription_text FROM transcription_history WHERE file_name != "
                            "'held.wav'");
        return !rows.empty() && rows.find("locked") == std::string::npos;
      },
      60s))
      << "the entry never came: " << rows;
  const std::string wav = rows.substr(0, rows.find('|'));
  EXPECT_TRUE(fs::is_regular_file(data() / "recordings" / wav)) << wav;
  EXPECT_LE(test::word_error_rate(kSentence, rows.substr(rows.find('|') + 1)), 0.5) << rows;
  EXPECT_TRUE(eventually([&] { return recordings().size() == 1; }, 10s)) << "the entry is still kept beside it";
  EXPECT_FALSE(watcher_->menu_has("Not Saved"));
}

// The user quits while an entry waits for the history, which a second
// sqlite3 holds with an exclusive transaction across the quit: the entry is
// kept beside its recording, and the next start puts it into the history
// with its text.
TEST_F(DataSafetyEndToEnd, AnEntryWaitingForTheHistoryAtQuitComesBackWithItsText) {
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  ASSERT_NO_FATAL_FAILURE(start_velto());
  FILE* holder = hold_database();
  ASSERT_NE(holder, nullptr) << "the database could not be held";

  progress("dictating while the history is held, then quitting");
  ASSERT_NO_FATAL_FAILURE(dictate_while_held());
  ASSERT_TRUE(watcher_->quit(20s));
  ASSERT_TRUE(eventually([&] { return ended(velto_); }, 30s)) << "the program did not quit";
  EXPECT_EQ(desktop_->stop(velto_), 0);
  velto_ = -1;
  release(holder);
  const auto left = recordings();
  ASSERT_EQ(left.size(), 2u) << "the recording and its kept entry";
  const fs::path wav = left[0].extension() == ".wav" ? left[0] : left[1];
  const std::string name = wav.filename().string();
  ASSERT_EQ(sqlite(db(), "SELECT count(*) FROM transcription_history WHERE file_name = '" + name + "'"), "0");

  progress("the next start");
  ASSERT_NO_FATAL_FAILURE(start_velto());
  const std::string text =
      sqlite(db(), "SELECT transcription_text FROM transcription_history WHERE file_name = '" + name + "'");
  EXPECT_LE(test::word_error_rate(kSentence, text), 0.5) << "the entry came back without its text: " << text;
  EXPECT_EQ(recordings(), std::vector<fs::path>{wav}) << "the kept entry has served";
}

// Killed after its recording is on the disk and before its entry was stored
// or kept (the history is held by a second process, whose lock the entry's
// first try still waits for): the next start finds the recording without
// its text and transcribes it on its own.
TEST_F(DataSafetyEndToEnd, ARecordingWhoseEntryWasCutOffIsTranscribedAgainOnItsOwn) {
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  ASSERT_NO_FATAL_FAILURE(start_velto());
  FILE* holder = hold_database();
  ASSERT_NE(holder, nullptr) << "the database could not be held";

  progress("dictating, then killing the program once its recording is written");
  const std::string stop_count = std::to_string(test::log_count(home_.path(), "Recording written to"));
  const auto velto = test::kVeltoBinary.string();
  EXPECT_EQ(desktop_->run({velto, "--toggle-transcription"}, 20s).exit_code, 0);
  ASSERT_TRUE(watcher_->wait_for_entry("Cancel", true, 30s)) << "no recording in the tray";
  mic_->say(pt::in_silence(pt::make_speech(home_.path().string(), kSentence, 16000).pipe_48k_stereo, 0.5, 1.0));
  ASSERT_TRUE(mic_->wait_said(60s));
  EXPECT_EQ(desktop_->run({velto, "--toggle-transcription"}, 20s).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return test::log_count(home_.path(), "Recording written to") > std::stoul(stop_count); },
                         60s))
      << "the recording was not written";
  ::kill(velto_, SIGKILL);
  desktop_->stop(velto_);
  velto_ = -1;
  ASSERT_EQ(log().find("The history database is held by another program"), std::string::npos)
      << "the entry's first try ended before the kill";
  release(holder);
  const auto left = recordings();
  ASSERT_EQ(left.size(), 1u);
  expect_transcribed_at_the_next_start(left[0].filename().string());
}

// The user cancels a dictation while it is transcribed (its engine worker
// held with SIGSTOP, so that the transcription cannot end first): its
// recording, already on the disk, goes with the cancel, nothing of it is
// stored, and the next start finds nothing to transcribe.
TEST_F(DataSafetyEndToEnd, ADictationCancelledDuringItsTranscriptionDoesNotComeBack) {
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  ASSERT_NO_FATAL_FAILURE(start_velto());
  const auto velto = test::kVeltoBinary.string();
  const std::size_t ready = test::log_count(home_.path(), test::kRecordingReady);
  ASSERT_EQ(desktop_->run({velto, "--toggle-transcription"}, 20s).exit_code, 0);
  ASSERT_TRUE(watcher_->wait_for_entry("Cancel", true, 30s)) << "no recording in the tray";
  ASSERT_TRUE(eventually([&] { return test::log_count(home_.path(), test::kRecordingReady) > ready; }, 30s));
  mic_->say(pt::in_silence(pt::make_speech(home_.path().string(), kSentence, 16000).pipe_48k_stereo, 0.5, 1.0));
  ASSERT_TRUE(mic_->wait_said(60s));

  progress("holding the engine worker, then stopping the dictation");
  const std::vector<pid_t> workers = engine_workers();
  ASSERT_FALSE(workers.empty()) << "no engine worker";
  struct Held {
    std::vector<pid_t> pids;
    ~Held() { resume(); }
    void resume() {
      for (pid_t p : pids) ::kill(p, SIGCONT);
      pids.clear();
    }
  } held{workers};
  for (pid_t p : workers) ASSERT_EQ(::kill(p, SIGSTOP), 0);
  const std::size_t written = test::log_count(home_.path(), "Recording written to");
  const std::size_t transcribed = test::log_count(home_.path(), "Transcription completed in");
  ASSERT_EQ(desktop_->run({velto, "--toggle-transcription"}, 20s).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return test::log_count(home_.path(), "Recording written to") > written; }, 60s))
      << "the recording was not written:\n" << log();
  ASSERT_EQ(recordings().size(), 1u);

  progress("cancelling while it is transcribed");
  ASSERT_EQ(desktop_->run({velto, "--cancel"}, 20s).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return recordings().empty(); }, 20s))
      << "the cancelled dictation's recording is left: " << recordings()[0];
  EXPECT_EQ(test::log_count(home_.path(), "Transcription completed in"), transcribed)
      << "the transcription ended before the cancel";
  held.resume();
  ASSERT_TRUE(eventually([&] { return test::log_count(home_.path(), "Transcription operation cancelled") > 0; }, 60s))
      << "the dictation's task did not end:\n" << log();
  EXPECT_TRUE(test::read_file(entry_file_).empty()) << "a cancelled dictation was typed";
  EXPECT_TRUE(recordings().empty());
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM transcription_history"), "0");

  progress("the next start");
  desktop_->stop(velto_);
  velto_ = -1;
  ASSERT_NO_FATAL_FAILURE(start_velto());
  EXPECT_EQ(test::log_count(home_.path(), "to be transcribed again"), 0u);
  EXPECT_EQ(sqlite(db(), "SELECT count(*) FROM transcription_history"), "0");
  EXPECT_TRUE(recordings().empty());
}

// The microphone stops delivering before the stop (its PulseAudio source is
// suspended): the capture engine's stop then waits for the device for up to
// two seconds. The samples recorded so far are written while it waits; the
// dictation is delivered and saved once it ends, and a program killed while
// it waits leaves the recording, which the next start transcribes.
TEST_F(DataSafetyEndToEnd, ARecordingWhoseMicrophoneStoppedIsOnTheDiskBeforeTheStopEnds) {
  ASSERT_NO_FATAL_FAILURE(start_desktop());
  ASSERT_NO_FATAL_FAILURE(start_velto());
  const auto velto = test::kVeltoBinary.string();
  const auto speech = pt::in_silence(pt::make_speech(home_.path().string(), kSentence, 16000).pipe_48k_stereo, 0.5, 1.0);
  constexpr const char* kWrittenEarly = "before the recorder's stop ended";
  constexpr const char* kStopEnded = "recording ended early after";
  struct Resume {
    ~Resume() { pt::pactl("suspend-source velto_pipe 0"); }
  } resume;
  // A dictation whose source is suspended once the speech is in; returns
  // when its recording is on the disk, the stop still waiting.
  const auto dictate_into_a_stopped_microphone = [&] {
    const std::size_t early = test::log_count(home_.path(), kWrittenEarly);
    const std::size_t ended_before = test::log_count(home_.path(), kStopEnded);
    const std::size_t ready = test::log_count(home_.path(), test::kRecordingReady);
    const std::size_t files = recordings().size();
    ASSERT_EQ(desktop_->run({velto, "--toggle-transcription"}, 20s).exit_code, 0);
    ASSERT_TRUE(watcher_->wait_for_entry("Cancel", true, 30s)) << "no recording in the tray";
    ASSERT_TRUE(eventually([&] { return test::log_count(home_.path(), test::kRecordingReady) > ready; }, 30s));
    mic_->say(speech);
    ASSERT_TRUE(mic_->wait_said(60s));
    int status = -1;
    pt::pactl("suspend-source velto_pipe 1", &status);
    ASSERT_EQ(status, 0) << "the source could not be suspended";
    ASSERT_EQ(desktop_->run({velto, "--toggle-transcription"}, 20s).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return test::log_count(home_.path(), kWrittenEarly) > early; }, 30s, 5ms))
        << "the recording was not written while the stop waited:\n" << log();
    EXPECT_EQ(test::log_count(home_.path(), kStopEnded), ended_before)
        << "the recorder's stop had ended before the recording was written";
    ASSERT_EQ(recordings().size(), files + 1);
  };

  progress("a dictation whose microphone stopped before its stop");
  const std::string before = test::read_file(entry_file_);
  ASSERT_NO_FATAL_FAILURE(dictate_into_a_stopped_microphone());
  const fs::path first = recordings()[0];
  std::string typed;
  ASSERT_TRUE(eventually([&] { return (typed = test::read_file(entry_file_)).size() > before.size(); }, 120s))
      << "the dictation was not delivered:\n" << log();
  EXPECT_LE(test::word_error_rate(kSentence, typed.substr(before.size())), 0.5) << typed;
  EXPECT_TRUE(eventually([&] {
    return sqlite(db(), "SELECT count(*) FROM transcription_history WHERE file_name = '" +
                            first.filename().string() + "'") == "1";
  }, 30s)) << "no entry for " << first;
  EXPECT_EQ(recordings(), std::vector<fs::path>{first});
  EXPECT_GT(test::log_count(home_.path(), kStopEnded), 0u) << "the stop did not wait for the microphone";
  pt::pactl("suspend-source velto_pipe 0");

  progress("the same, killed while the stop waits");
  ASSERT_NO_FATAL_FAILURE(dictate_into_a_stopped_microphone());
  ::kill(velto_, SIGKILL);
  desktop_->stop(velto_);
  velto_ = -1;
  pt::pactl("suspend-source velto_pipe 0");
  const auto left = recordings();
  ASSERT_EQ(left.size(), 2u);
  expect_transcribed_at_the_next_start((left[0] == first ? left[1] : left[0]).filename().string());
}

TEST_F(DataSafetyEndToEnd, AtStartCutWritesAreClearedFoldersArePrivateAndIdlePeersDelayNoLaunch) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  // What an earlier run left: the temporary files of two writes it was
  // killed in, and folders of the user's data readable to others.
  const auto old = fs::file_time_type::clock::now() - 1h;
  const fs::path leftovers[] = {data() / "settings_store.json.tmp-Ab12Cd",
                                data() / "improve_queue" / "sample.json.tmp-Zz99Yy"};
  for (const char* folder : {"improve_queue", "models"}) {
    fs::create_directories(data() / folder);
    fs::permissions(data() / folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  }
  for (const auto& f : leftovers) {
    std::ofstream(f) << "{\"half\": ";
    fs::last_write_time(f, old);
  }
  const fs::path kept = data() / "notes.tmp-file";
  std::ofstream(kept) << "the user's own";
  fs::last_write_time(kept, old);
  ASSERT_NO_FATAL_FAILURE(start_velto());
  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(kept));
  for (const char* folder : {"improve_queue", "models", "recordings"}) {
    struct stat st {};
    ASSERT_EQ(::stat((data() / folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }

  progress("idle peers on the program's socket, then a second launch");
  const fs::path socket = desktop_->runtime_dir() / "tw.ornel.quibquibquib.sock";
  std::vector<int> peers;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << socket;
    peers.push_back(fd);
  }
  const auto second = desktop_->run({test::kVeltoBinary.string(), "--toggle-transcription"}, 30s);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(watcher_->wait_for_entry("Cancel", true, 30s)) << "the launch was not handed on";
  desktop_->run({test::kVeltoBinary.string(), "--cancel"}, 30s);
  for (int fd : peers) ::close(fd);
}

TEST_F(DataSafetyEndToEnd, SettingsThatCannotBeSavedAreANotice) {
  ASSERT_NO_FATAL_FAILURE(start_desktop(false));
  // The settings file is a folder: nothing can be read from it or written.
  const fs::path store = settings::store_path();
  fs::remove(store);
  fs::create_directories(store / "inside");
  // Nothing can be stored, so the user stays at the first-run pages.
  ASSERT_NO_FATAL_FAILURE(start_velto(false));
  EXPECT_TRUE(watcher_->wait_for_entry("Not Saved", true, 30s)) << "the tray does not say the settings are not saved";
  // The user stays on the first-run pages (nothing can be stored), where the
  // tray's notice is what tells it; the page's refusals are shown in the
  // full-disk case.
  EXPECT_NE(log().find("Failed to initialize store: cannot read " + store.string()), std::string::npos);
  EXPECT_TRUE(fs::is_directory(store / "inside"));
}
