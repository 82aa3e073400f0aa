// A deleted entry's recording never comes back as an entry: whatever ends
// the program while entries are deleted (one by the history page, many by
// retention), the next start removes the recordings whose rows are gone,
// keeps those whose rows stayed, and makes entries only of recordings that
// no deletion named. Shown on a real SQLite file, with the deletion's
// record on the disk at each point a kill can leave it, and with a process
// killed with SIGKILL in the middle of a retention run.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

#include "history/support.hpp"
#include "logging/log.hpp"
#include "managers/history/deletions.hpp"

namespace velto::test {
namespace {

using history::DeletedRecording;

const std::string kWav = "RIFF" + std::string(40, '\0') + std::string(3200, '\1');

std::string name_at(int i) { return "velto-" + std::to_string(1751370000 + i) + ".wav"; }

// `n` dictations as a history of some age holds them, 60 s apart: rows put
// into the database directly and recordings with sound.
void put_dictations(HistoryFixture& f, int n, int first = 0) {
  f.m();
  RawDb db(f.db_path());
  db.exec("BEGIN");
  for (int i = first; i < first + n; ++i) {
    db.exec("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) VALUES ('" +
            name_at(i) + "', " + std::to_string(1751370000 + 60 * i) + ", 0, 't', 'text " + std::to_string(i) + "')");
    std::ofstream(f.recordings() / name_at(i), std::ios::binary) << kWav;
  }
  db.exec("COMMIT");
}

std::set<std::string> rows(HistoryFixture& f) {
  RawDb db(f.db_path());
  auto c = db.column("SELECT file_name FROM transcription_history");
  return {c.begin(), c.end()};
}

std::set<std::string> files(HistoryFixture& f) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(f.recordings())) out.insert(e.path().filename().string());
  return out;
}

std::vector<fs::path> records(HistoryFixture& f) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(f.recordings()))
    if (history::is_deletion_record_name(e.path().filename().string())) out.push_back(e.path());
  return out;
}

DeletedRecording described(HistoryFixture& f, const std::string& name) {
  auto r = history::describe_recording(f.recordings(), name);
  EXPECT_TRUE(r) << name;
  return r.value_or(DeletedRecording{});
}

fs::path write_record(HistoryFixture& f, const std::vector<DeletedRecording>& list) {
  auto r = history::write_deletion_record(f.recordings(), list);
  EXPECT_TRUE(r) << r.error();
  return r.value_or(fs::path());
}

// Opens the history again, as the next start does.
void restart(HistoryFixture& f) {
  f.manager.reset();
  ASSERT_TRUE(f.open());
}

TEST(HistoryDeletionRecord, ItsTextReadsBackAndACutOrDamagedOneIsNotWhole) {
  const std::vector<DeletedRecording> list{{"velto-1.wav", 12, 3244, 1751378700, 5},
                                           {"a name with spaces.wav", 18446744073709551615ull, 0, 0, 999999999}};
  const std::string text = history::deletion_record_text(list);
  EXPECT_EQ(text,
            "velto deletion 1\n12 3244 1751378700.000000005 velto-1.wav\n"
            "18446744073709551615 0 0.999999999 a name with spaces.wav\nend 2\n");
  auto read = history::read_deletion_record_text(text);
  EXPECT_TRUE(read.record);
  EXPECT_TRUE(read.whole);
  EXPECT_EQ(read.recordings, list);
  struct Case {
    std::string text;
    std::size_t recordings;
    bool record = true;
  };
  const std::vector<Case> damaged{
      {text.substr(0, text.size() - 1), 2},               // the closing line cut
      {text.substr(0, text.find("18446")), 1},            // the closing line missing
      {text.substr(0, text.find("velto-1.wav") + 5), 0},  // cut inside a name
      {"velto deletion 1\n12 3244 1751378700.5 velto-1.wav\nend 1\n", 0},  // nanoseconds not in nine digits
      {"velto deletion 1\n12 -3 1.000000000 velto-1.wav\nend 1\n", 0},
      {"velto deletion 1\n12 3 1.000000000 ../history.db\nend 1\n", 0},
      {"velto deletion 1\n12 3 1.000000000 ..\nend 1\n", 0},
      {"velto deletion 1\n12 3 1.000000000 \nend 1\n", 0},
      {text + "12 3 1.000000000 velto-9.wav\n", 2},  // a line after the close
      {"velto deletion 2\n12 3 1.000000000 velto-1.wav\nend 1\n", 1, false},  // not this format
      {"my notes\n", 0, false},
      {"", 0, false},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.text);
    auto r = history::read_deletion_record_text(c.text);
    EXPECT_FALSE(r.whole);
    EXPECT_EQ(r.record, c.record);
    EXPECT_EQ(r.recordings.size(), c.recordings);
  }
  EXPECT_FALSE(history::describe_recording("/tmp", "a\nb.wav"));
  EXPECT_FALSE(history::describe_recording("/tmp", ".."));
}

// Six dictations; the deletion of the four oldest is cut off at each point
// of its way. The next start leaves the history as if the deletion had
// either not begun or ended: no row comes back, no recording of a deleted
// row stays or becomes an entry, and a row that was not deleted keeps its
// recording.
TEST(HistoryDeletion, TheNextStartFinishesADeletionCutOffAtAnyPoint) {
  enum class Point { RecordWritten, RowsGone, SomeFilesGone, RecordDropped };
  struct Case {
    Point point;
    const char* what;
    std::size_t rows_after;
    std::string log;  // the start's line; empty: none
  };
  const std::vector<Case> cases{
      {Point::RecordWritten, "record written", 6, "0 recordings removed, 4 kept with entries that were not deleted"},
      {Point::RowsGone, "rows gone", 2, "4 recordings removed, 0 kept"},
      {Point::SomeFilesGone, "some files gone", 2, "2 recordings removed, 0 kept"},
      {Point::RecordDropped, "record dropped", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HistoryFixture f;
    put_dictations(f, 6);
    std::vector<DeletedRecording> list;
    for (int i = 0; i < 4; ++i) list.push_back(described(f, name_at(i)));
    const fs::path record = write_record(f, list);
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    if (c.point != Point::RecordWritten) {
      RawDb db(f.db_path());
      db.exec("DELETE FROM transcription_history WHERE file_name IN ('" + name_at(0) + "', '" + name_at(1) + "', '" +
              name_at(2) + "', '" + name_at(3) + "')");
    }
    if (c.point == Point::SomeFilesGone || c.point == Point::RecordDropped)
      for (int i = 0; i < (c.point == Point::SomeFilesGone ? 2 : 4); ++i) fs::remove(f.recordings() / name_at(i));
    if (c.point == Point::RecordDropped) fs::remove(record);

    log::Capture cap;
    ASSERT_NO_FATAL_FAILURE(restart(f));
    const auto left = rows(f);
    EXPECT_EQ(left.size(), c.rows_after);
    // Every recording on the disk has its row, and every row its recording.
    std::set<std::string> expected_files(left.begin(), left.end());
    EXPECT_EQ(files(f), expected_files);
    EXPECT_FALSE(cap.contains("to be transcribed again"));
    EXPECT_TRUE(f.m().take_untranscribed().empty());
    EXPECT_TRUE(records(f).empty());
    if (c.log.empty()) {
      EXPECT_FALSE(cap.contains("Finished the deletion"));
    } else {
      EXPECT_TRUE(cap.contains(log::Level::Info, "Finished the deletion of history entries that the last run was "
                                                 "ended in: " + c.log));
      // Counts, never a text that was dictated.
      EXPECT_FALSE(cap.contains("text "));
    }
  }
}

// What the deletion paths leave once they return: nothing to finish, and
// the same rows and recordings a start then sees.
TEST(HistoryDeletion, AFinishedDeletionLeavesNoRecordBehind) {
  HistoryFixture f;
  put_dictations(f, 5);
  ASSERT_TRUE(f.m().delete_entry(1));
  f.settings.recording_retention_period = RecordingRetentionPeriod::PreserveLimit;
  f.settings.history_limit = 2;
  ASSERT_TRUE(f.m().cleanup_old_entries());
  EXPECT_TRUE(records(f).empty());
  EXPECT_EQ(rows(f), (std::set<std::string>{name_at(3), name_at(4)}));
  EXPECT_EQ(files(f), rows(f));
  // A deletion whose rows cannot go leaves no record either.
  RawDb(f.db_path())
      .exec("CREATE TRIGGER held BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'held'); END");
  EXPECT_FALSE(f.m().delete_entry(4));
  f.settings.history_limit = 0;
  EXPECT_FALSE(f.m().cleanup_old_entries());
  EXPECT_TRUE(records(f).empty());
  EXPECT_EQ(files(f), rows(f));
}

// The cases a start must be careful with: a recording that a kept entry
// names too, a newer recording under a freed name, a record cut short or
// damaged, names that lead out of the folder.
TEST(HistoryDeletion, TheStartRemovesOnlyTheRecordingsItsRecordsNameUnchanged) {
  HistoryFixture f;
  put_dictations(f, 6);
  std::ofstream(f.data() / "victim.txt") << "keep";
  // The entry of 0 was kept beside its recording and stored, then deleted:
  // its copy goes with its recording.
  auto stale = f.m().dictation_entry(name_at(0), "stale copy", false, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt);
  ASSERT_TRUE(f.m().keep_for_next_start(stale));
  // 1 was deleted and its name taken again by a newer dictation that waits
  // for the database with its entry kept beside it.
  const auto old_one = described(f, name_at(1));
  fs::remove(f.recordings() / name_at(1));
  std::ofstream(f.recordings() / name_at(1), std::ios::binary) << kWav << "newer";
  auto newer = f.m().dictation_entry(name_at(1), "the newer dictation", false, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt);
  newer.timestamp = 1751379999;
  ASSERT_TRUE(f.m().keep_for_next_start(newer));
  // A whole record for 0 and 1; a record cut inside its third line for 2,
  // 3 and 4; names outside the folder with the identity of a file there.
  std::vector<DeletedRecording> outside;
  for (const char* name : {"../victim.txt", "/tmp/../x", ".."}) {
    auto r = described(f, name_at(5));
    r.name = name;
    outside.push_back(r);
  }
  {
    struct stat st {};
    ASSERT_EQ(::stat((f.data() / "victim.txt").c_str(), &st), 0);
    outside[0].inode = st.st_ino;
    outside[0].size = st.st_size;
    outside[0].modified_s = st.st_mtim.tv_sec;
    outside[0].modified_ns = st.st_mtim.tv_nsec;
  }
  write_record(f, {described(f, name_at(0)), old_one});
  const std::string cut = history::deletion_record_text({described(f, name_at(2)), described(f, name_at(3)),
                                                          described(f, name_at(4))});
  const fs::path cut_record = write_record(f, {});
  { std::ofstream(cut_record, std::ios::trunc | std::ios::binary) << cut.substr(0, cut.find(name_at(4)) + 8); }
  const fs::path out_record = write_record(f, {});
  {
    // Written by hand: the writer never writes such names.
    std::string t = "velto deletion 1\n";
    for (const auto& r : outside)
      t += std::to_string(r.inode) + " " + std::to_string(r.size) + " " + std::to_string(r.modified_s) + "." +
           fmt::format("{:09}", r.modified_ns) + " " + r.name + "\n";
    t += "end 3\n";
    std::ofstream(out_record, std::ios::trunc | std::ios::binary) << t;
  }
  RawDb(f.db_path()).exec("DELETE FROM transcription_history WHERE file_name <> '" + name_at(5) + "'");
  // A file of a record's name that is none.
  std::ofstream(f.recordings() / "deleting-notes.journal") << "my notes\n";

  log::Capture cap;
  ASSERT_NO_FATAL_FAILURE(restart(f));
  EXPECT_TRUE(fs::exists(f.data() / "victim.txt"));
  EXPECT_TRUE(fs::exists(f.data() / "history.db"));
  // 0, 2 and 3 are gone; 4, named only in the cut line, and the newer 1 are
  // entries again (recordings no whole line names).
  std::map<std::string, history::HistoryEntry> by_name;
  auto page = f.m().get_history_entries(std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  for (const auto& e : page->entries) by_name[e.file_name] = e;
  EXPECT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name[name_at(1)].transcription_text, "the newer dictation");
  EXPECT_EQ(by_name[name_at(4)].transcription_text, "");
  EXPECT_EQ(by_name[name_at(5)].transcription_text, "text 5");
  EXPECT_EQ(files(f), (std::set<std::string>{name_at(1), name_at(4), name_at(5), "deleting-notes.journal"}));
  EXPECT_TRUE(cap.contains(log::Level::Warn, "the record of an unfinished deletion, is damaged"));
  EXPECT_TRUE(cap.contains(log::Level::Warn, "deleting-notes.journal in the recordings folder is not the record of a "
                                             "deletion; it is left as it is"));
  EXPECT_TRUE(cap.contains(log::Level::Info, ": 3 recordings removed, 0 kept"));
}

// A database that cannot be read at the start leaves the record and every
// recording as they are, for a start that can read it.
TEST(HistoryDeletion, ADatabaseThatCannotBeOpenedLeavesTheDeletionForLater) {
  HistoryFixture f;
  put_dictations(f, 3);
  const fs::path record = write_record(f, {described(f, name_at(0)), described(f, name_at(1))});
  RawDb(f.db_path()).exec("DELETE FROM transcription_history WHERE file_name <> '" + name_at(2) + "'");
  f.manager.reset();
  const fs::path aside = f.dir.path() / "history.db";
  fs::rename(f.db_path(), aside);
  std::ofstream(f.db_path(), std::ios::binary) << std::string(8192, 'x');
  EXPECT_FALSE(f.open());
  EXPECT_TRUE(fs::exists(record));
  EXPECT_EQ(files(f).size(), 4u) << "three recordings and the record";

  fs::rename(aside, f.db_path());
  log::Capture cap;
  ASSERT_NO_FATAL_FAILURE(restart(f));
  EXPECT_EQ(files(f), (std::set<std::string>{name_at(2)}));
  EXPECT_EQ(rows(f), files(f));
}

// ---- A real kill in the middle of a retention run -----------------------------------------

// The child: opens the history the test prepared and lowers the limit to
// one, as the settings command does. Runs only when started by the test
// below.
TEST(HistoryDeletionChild, Cleanup) {
  const char* dir = std::getenv("VELTO_CUT_DIR");
  if (dir == nullptr) GTEST_SKIP() << "started by HistoryDeletion only";
  const history::HistoryDeps deps = count_rule_deps(dir, 1);
  auto m = history::HistoryManager::create(deps);
  ASSERT_TRUE(m);
  ASSERT_TRUE((*m)->cleanup_old_entries());
}

// Where the kill lands, told by the file system's own notices about the
// recordings folder: the record in place, the first recording gone, half of
// them gone, the record gone again. The kill follows the notice by however
// long the test takes to read it.
enum class KillAt { RecordWritten, FirstRemoval, HalfRemoved, RecordDropped };

// Waits for `at` among the notices of `watch`; false after 30 s.
bool wait_for(int watch, KillAt at, std::size_t recordings) {
  std::size_t removed = 0;
  alignas(inotify_event) char buf[1 << 16];
  for (;;) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return false;
    const ssize_t n = ::read(watch, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t at_byte = 0; at_byte < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at_byte);
      at_byte += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      const std::string name = e->len > 0 ? e->name : "";
      const bool record = history::is_deletion_record_name(name);
      if ((e->mask & IN_MOVED_TO) && record && at == KillAt::RecordWritten) return true;
      if ((e->mask & IN_DELETE) && record && at == KillAt::RecordDropped) return true;
      if ((e->mask & IN_DELETE) && name.ends_with(".wav")) {
        ++removed;
        if (at == KillAt::FirstRemoval || (at == KillAt::HalfRemoved && removed >= recordings / 2)) return true;
      }
    }
  }
}

TEST(HistoryDeletion, AKillInTheMiddleOfRetentionBringsNoDeletedDictationBack) {
  HistoryFixture f;
  ASSERT_TRUE(f.open());
  constexpr int kEntries = 1500;
  for (KillAt at : {KillAt::RecordWritten, KillAt::FirstRemoval, KillAt::HalfRemoved, KillAt::RecordDropped}) {
    SCOPED_TRACE(static_cast<int>(at));
    RawDb(f.db_path()).exec("DELETE FROM transcription_history");
    for (const auto& name : files(f)) fs::remove(f.recordings() / name);
    put_dictations(f, kEntries);
    f.manager.reset();
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, f.recordings().c_str(), IN_MOVED_TO | IN_DELETE), 0);
    const std::string dir_env = "VELTO_CUT_DIR=" + f.data().string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char exe[] = "/proc/self/exe";
      char filter[] = "--gtest_filter=HistoryDeletionChild.Cleanup";
      char* argv[] = {exe, filter, nullptr};
      char* envp[] = {const_cast<char*>(dir_env.c_str()), nullptr};
      ::execve(exe, argv, envp);
      ::_exit(127);
    }
    const bool seen = wait_for(watch, at, kEntries - 1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(watch);
    ASSERT_TRUE(seen) << "the retention run did not get there";
    const auto rows_at_kill = rows(f);
    const std::size_t files_at_kill = files(f).size();

    log::Capture cap;
    ASSERT_NO_FATAL_FAILURE(restart(f));
    // Nothing deleted comes back; a row that stayed keeps its recording.
    EXPECT_EQ(rows(f), rows_at_kill);
    EXPECT_EQ(files(f), rows_at_kill);
    EXPECT_FALSE(cap.contains("to be transcribed again"));
    EXPECT_TRUE(f.m().take_untranscribed().empty());
    std::fprintf(stderr, "-- killed with %zu rows and %zu files in the folder\n", rows_at_kill.size(), files_at_kill);
  }
}

}  // namespace
}  // namespace velto::test
