// Deleting entries and retention: rows go first, then their recordings;
// saved entries and imported files are never touched by retention; the
// count and age rules; the settings commands that apply them.
#include "commands/history/history.hpp"
#include "history/support.hpp"
#include "logging/log.hpp"
#include "platform/shell/store/store.hpp"

namespace velto::test {
namespace {

// Reads the database file over a connection of its own, so it sees what was really stored and not
// what the manager reports. Ordering by id gives the order in which the entries were added.
std::vector<std::string> remaining(HistoryFixture& f) {
  RawDb db(f.db_path());
  return db.column("SELECT file_name FROM transcription_history ORDER BY id");
}

// Also true for a folder, so a recording replaced by make_undeletable still counts as present.
bool has_file(HistoryFixture& f, const std::string& name) { return fs::exists(f.recordings() / name); }

// A folder with content where the recording should be: unlink fails even
// for root.
void make_undeletable(HistoryFixture& f, const std::string& name) {
  // The file has to go first, since no folder can be created under a name that a file holds.
  fs::remove(f.recordings() / name);
  fs::create_directories(f.recordings() / name / "inner");
}

// Covers a recording that is there, one already missing, one that cannot be removed and an id
// without a row. All four calls succeed, because the state of the file does not decide the result.
TEST(HistoryDelete, TheRowGoesFirstThenItsRecording) {
  HistoryFixture f;
  auto a = f.dictation("a.wav");
  auto b = f.dictation("b.wav");
  auto c = f.dictation("c.wav");
  fs::remove(f.recordings() / "b.wav");
  make_undeletable(f, "c.wav");
  f.events.clear();
  log::Capture cap;
  ASSERT_TRUE(f.m().delete_entry(a.id));
  EXPECT_FALSE(has_file(f, "a.wav"));
  ASSERT_TRUE(f.m().delete_entry(b.id));
  ASSERT_TRUE(f.m().delete_entry(c.id));
  ASSERT_TRUE(f.m().delete_entry(42)) << "an unknown id still succeeds";
  EXPECT_TRUE(remaining(f).empty());
  EXPECT_TRUE(has_file(f, "c.wav"));
  EXPECT_TRUE(cap.contains(log::Level::Error, "Failed to delete audio file c.wav: "));
  // A recording that is already gone is what the delete wanted, so it is not logged as an error.
  EXPECT_FALSE(cap.contains("audio file b.wav"));
  EXPECT_TRUE(cap.contains(log::Level::Debug, "Deleted history entry with id: 42"));
  // An event is sent for each call, even for id 42, which had no row.
  EXPECT_EQ(f.events.payloads("history-update-payload"),
            (std::vector<std::string>{R"({"action":"deleted","id":1})", R"({"action":"deleted","id":2})",
                                      R"({"action":"deleted","id":3})", R"({"action":"deleted","id":42})"}));
}

// The name in the row is changed to one that leads out of the recordings folder. The delete must
// refuse that path and still remove the row.
TEST(HistoryDelete, AStoredNameOutsideTheFolderIsNeverRemoved) {
  HistoryFixture f;
  auto e = f.dictation("a.wav");
  // Lies where "../victim.txt" leads from the recordings folder, so simply joining the two paths
  // would delete it.
  std::ofstream(f.data() / "victim.txt") << "keep";
  // No WHERE is needed with a single row, and the temporary connection ends with this statement,
  // before the manager deletes.
  RawDb(f.db_path()).exec("UPDATE transcription_history SET file_name = '../victim.txt'");
  ASSERT_TRUE(f.m().delete_entry(e.id));
  EXPECT_TRUE(fs::exists(f.data() / "victim.txt"));
  EXPECT_TRUE(remaining(f).empty());
}

// Adds a history in which age and protection are mixed: the saved entry sits among the old
// dictations and the imported file comes last, so neither position explains why they are kept.
struct RetentionFixture : HistoryFixture {
  // Eight unsaved dictations a minute apart, one saved, one imported file.
  void populate() {
    for (int i = 1; i <= 8; ++i) {
      f_dictation("d" + std::to_string(i) + ".wav");
      if (i == 2) {
        auto s = dictation("saved.wav");
        // A new dictation is unsaved, so one toggle marks it as saved.
        EXPECT_TRUE(m().toggle_saved_status(s.id));
      }
    }
    std::ofstream(recordings() / "velto-file-1.wav") << "RIFF";
    EXPECT_TRUE(m().save_file_entry("velto-file-1.wav", "talk.mp3"));
  }
  void f_dictation(const std::string& name) {
    dictation(name);
    // Moving the clock after each dictation gives each its own age, so which ones are the newest
    // is never a tie.
    advance_seconds(60);
  }
};

// Only unsaved dictations count towards the limit: with 5, the oldest three of eight go and seven
// rows remain. A limit of 0 keeps none of them and does not mean unlimited.
TEST(HistoryRetention, TheCountRuleKeepsTheNewestUnsavedDictations) {
  struct Case {
    std::uint64_t limit;
    std::vector<std::string> kept;
    std::string log;
  };
  const std::vector<Case> cases{
      {5, {"saved.wav", "d4.wav", "d5.wav", "d6.wav", "d7.wav", "d8.wav", "velto-file-1.wav"},
       "Cleaned up 3 old history entries by count"},
      {8, {"d1.wav", "d2.wav", "saved.wav", "d3.wav", "d4.wav", "d5.wav", "d6.wav", "d7.wav", "d8.wav",
           "velto-file-1.wav"}, ""},
      {0, {"saved.wav", "velto-file-1.wav"}, "Cleaned up 8 old history entries by count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    RetentionFixture f;
    f.populate();
    // Set only after the history is filled, because saving a dictation applies the rule too and
    // would trim the entries while they are being added.
    f.settings.recording_retention_period = RecordingRetentionPeriod::PreserveLimit;
    f.settings.history_limit = c.limit;
    log::Capture cap;
    ASSERT_TRUE(f.m().cleanup_old_entries());
    EXPECT_EQ(remaining(f), c.kept);
    for (int i = 1; i <= 8; ++i) {
      const auto name = "d" + std::to_string(i) + ".wav";
      // Row and recording must agree: a file is there exactly when its entry was kept.
      EXPECT_EQ(has_file(f, name), std::find(c.kept.begin(), c.kept.end(), name) != c.kept.end()) << name;
    }
    EXPECT_TRUE(has_file(f, "saved.wav"));
    EXPECT_TRUE(has_file(f, "velto-file-1.wav"));
    // With a limit of 8 nothing is removed, and then no summary is logged at all.
    if (c.log.empty())
      EXPECT_FALSE(cap.contains("Cleaned up"));
    else
      EXPECT_TRUE(cap.contains(log::Level::Debug, c.log));
  }
}

// Cleanup is never called here. With a limit of 2, saving d3 removes d1 and saving d4 removes d2.
TEST(HistoryRetention, SavingADictationAppliesTheRule) {
  RetentionFixture f;
  f.settings.recording_retention_period = RecordingRetentionPeriod::PreserveLimit;
  f.settings.history_limit = 2;
  for (int i = 1; i <= 4; ++i) f.f_dictation("d" + std::to_string(i) + ".wav");
  EXPECT_EQ(remaining(f), (std::vector<std::string>{"d3.wav", "d4.wav"}));
}

// The offsets are 3, 14 and 90 days of 86400 seconds, so three months means 90 days whatever the
// calendar says.
TEST(HistoryRetention, TheAgeRulesRemoveWhatIsStrictlyOlder) {
  struct Case {
    RecordingRetentionPeriod period;
    std::int64_t offset;
  };
  for (auto c : {Case{RecordingRetentionPeriod::Days3, 259200}, Case{RecordingRetentionPeriod::Weeks2, 1209600},
                 Case{RecordingRetentionPeriod::Months3, 7776000}}) {
    SCOPED_TRACE(c.offset);
    HistoryFixture f;
    f.dictation("older.wav");
    // This second decides the test: after the offset, older.wav is one second past the limit and
    // goes, while boundary.wav is exactly at the limit and stays.
    f.advance_seconds(1);
    f.dictation("boundary.wav");
    f.m().toggle_saved_status(f.dictation("saved.wav").id);
    f.advance_seconds(static_cast<int>(c.offset));
    f.settings.recording_retention_period = c.period;
    log::Capture cap;
    ASSERT_TRUE(f.m().cleanup_old_entries());
    EXPECT_EQ(remaining(f), (std::vector<std::string>{"boundary.wav", "saved.wav"}));
    EXPECT_FALSE(has_file(f, "older.wav"));
    EXPECT_TRUE(cap.contains("Cleaned up 1 old history entries based on retention period"));
  }
}

// With a limit of 1 the rows of d1, d2 and d3 all go, although d1 has no file and the file of d2
// cannot be removed. The summary says 1 because it counts removed recordings, not rows.
TEST(HistoryRetention, MissingAndStuckRecordingsNeitherStopNorCount) {
  RetentionFixture f;
  for (int i = 1; i <= 4; ++i) f.f_dictation("d" + std::to_string(i) + ".wav");
  fs::remove(f.recordings() / "d1.wav");
  make_undeletable(f, "d2.wav");
  f.settings.recording_retention_period = RecordingRetentionPeriod::PreserveLimit;
  f.settings.history_limit = 1;
  log::Capture cap;
  ASSERT_TRUE(f.m().cleanup_old_entries());
  EXPECT_EQ(remaining(f), std::vector<std::string>{"d4.wav"});
  EXPECT_TRUE(cap.contains(log::Level::Error, "Failed to delete WAV file d2.wav: "));
  EXPECT_TRUE(cap.contains("Deleted old WAV file: d3.wav"));
  EXPECT_FALSE(cap.contains("d1.wav"));
  EXPECT_TRUE(cap.contains("Cleaned up 1 old history entries by count"));
}

// An entry marked saved after the selection is still protected: the delete
// re-checks the flag.
TEST(HistoryRetention, AnEntrySavedSinceTheSelectionStays) {
  HistoryFixture f;
  auto a = f.dictation("a.wav");
  auto b = f.dictation("b.wav");
  auto imported = f.m().save_file_entry("c.wav", "c.mp3");
  ASSERT_TRUE(f.m().toggle_saved_status(a.id));
  // Hands over the list as a selection made before the toggle would have left it. Only b passes
  // the check in the delete; a is saved and c is an imported file.
  auto removed = f.m().delete_entry_and_file({{a.id, "a.wav"}, {b.id, "b.wav"}, {imported->id, "c.wav"}});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(remaining(f), (std::vector<std::string>{"a.wav", "c.wav"}));
  EXPECT_TRUE(has_file(f, "a.wav"));
}

// Sets no period and so relies on the fixture's default.
TEST(HistoryRetention, NeverKeepsEverything) {
  HistoryFixture f;
  for (int i = 0; i < 50; ++i) f.dictation("d" + std::to_string(i) + ".wav");
  // More than 1100 days, far beyond the longest period of 90 days.
  f.advance_seconds(100000000);
  ASSERT_TRUE(f.m().cleanup_old_entries());
  EXPECT_EQ(remaining(f).size(), 50u);
}

// The two settings commands store the value in the settings file and apply
// it at once.
class HistorySettingsCommands : public testing::Test {
 protected:
  void SetUp() override {
    // The stores are shared by the whole process, so those of an earlier test are dropped before
    // the path is set to this test's own file.
    shell::Store::forget_all();
    settings::set_store_path(f.dir.path() / "settings_store.json");
    auto d = f.deps();
    d.settings = nullptr;  // the settings file
    auto m = history::HistoryManager::create(d);
    ASSERT_TRUE(m) << m.error();
    // Replaces the fixture's manager, so the dictations below and the commands in the tests all go
    // through the one that reads the settings file.
    f.manager = *m;
    // Must come before the dictations, or saving them could already remove some under another
    // period.
    settings::update([](settings::AppSettings& s) { s.recording_retention_period = RecordingRetentionPeriod::Never; });
    // The comma keeps both calls in the loop. The clock also moves after the last one, so d4 ends
    // up 60 seconds old and d1 240.
    for (int i = 1; i <= 4; ++i) f.dictation("d" + std::to_string(i) + ".wav"), f.advance_seconds(60);
  }
  void TearDown() override { shell::Store::forget_all(); }
  HistoryFixture f;
};

TEST_F(HistorySettingsCommands, TheLimitIsStoredAndApplied) {
  // Changing the setting directly removes nothing by itself; the four entries are still there when
  // the command below applies the limit.
  settings::update([](settings::AppSettings& s) { s.recording_retention_period = RecordingRetentionPeriod::PreserveLimit; });
  ASSERT_TRUE(commands::history::update_history_limit(f.m(), 1));
  EXPECT_EQ(settings::get_settings().history_limit, 1u);
  EXPECT_EQ(remaining(f), std::vector<std::string>{"d4.wav"});
  // Zero is stored as a real limit and empties the history.
  ASSERT_TRUE(commands::history::update_history_limit(f.m(), 0));
  EXPECT_EQ(settings::get_settings().history_limit, 0u);
  EXPECT_TRUE(remaining(f).empty());
}

// Only the exact spelling is accepted: an underscore, a capital letter or an empty string is
// refused, and the error repeats the input as it was given.
TEST_F(HistorySettingsCommands, ThePeriodIsCheckedStoredAndApplied) {
  for (const char* bad : {"days_3", "Days3", "", "forever"}) {
    auto r = commands::history::update_recording_retention_period(f.m(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("Invalid retention period: ") + bad);
  }
  // A refused value leaves the stored period as it was.
  EXPECT_EQ(settings::get_settings().recording_retention_period, RecordingRetentionPeriod::Never);
  ASSERT_TRUE(commands::history::update_recording_retention_period(f.m(), "never"));
  EXPECT_EQ(remaining(f).size(), 4u);
  // d1 was saved 240 s before now; one second more than three days later
  // only d1 is older than the limit.
  f.advance_seconds(259200 - 240 + 1);
  // At this point d1 is 259201 seconds old and d2 259141, on either side of the 259200 second
  // limit.
  ASSERT_TRUE(commands::history::update_recording_retention_period(f.m(), "days3"));
  EXPECT_EQ(settings::get_settings().recording_retention_period, RecordingRetentionPeriod::Days3);
  EXPECT_EQ(remaining(f), (std::vector<std::string>{"d2.wav", "d3.wav", "d4.wav"}));
  // Applying the same period again without moving the clock removes nothing more.
  ASSERT_TRUE(commands::history::update_recording_retention_period(f.m(), "days3"));
  EXPECT_EQ(remaining(f).size(), 3u);
}

}  // namespace
}  // namespace velto::test
