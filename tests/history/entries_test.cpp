// History entries and the history commands on a real database file: saving,
// titles, the JSON form and events, pages, lookups, the saved flag,
// deletion with the recording, background results, recording names.
#include <cstdlib>
#include <ctime>
#include <map>

#include "commands/history/history.hpp"
#include "history/support.hpp"
#include "ipc/events/shell_events.hpp"
#include "logging/log.hpp"
#include "platform/shell/asset_scope.hpp"
#include "platform/shell/fake/fake_shell.hpp"

namespace velto::test {
namespace {

using history::HistoryEntry;

// Sets the TZ variable for the lifetime of the object and puts the old value back at its end. The
// variable belongs to the whole process, and tzset makes the C library take up the change. Objects
// in one scope unwind in reverse order, so a second zone first gives way to the first one, and
// that one to the zone of the test run. Create it before other threads start, as setenv must not
// run beside code that reads the environment.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The value is copied at once because the pointer from getenv may no longer hold after the
    // setenv below.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    // old_ stays empty when TZ was not set, and the variable is then removed again rather than
    // left at the test's zone.
    if (old_.empty()) ::unsetenv("TZ");
    else ::setenv("TZ", old_.c_str(), 1);
    ::tzset();
  }

 private:
  std::string old_;
};

TEST(HistoryEntries, TitlesAreLocalTimeWithPaddedFields) {
  TimeZone utc("UTC");
  // 1751378700 is 14:05 UTC on 1 July 2025. Day and hour are padded with a space to two places and
  // minutes with a zero, so "July  1" and " 2:05PM" each show two spaces in a row.
  EXPECT_EQ(history::title_for(1751378700), "July  1, 2025 -  2:05PM");
  // 1765499400 is 00:30 UTC, and the hour after midnight reads as 12 AM, not 0.
  EXPECT_EQ(history::title_for(1765499400), "December 12, 2025 - 12:30AM");
  // The year of this time does not fit the int that struct tm has for it, so there is no date to
  // format and the title falls back to the bare number.
  EXPECT_EQ(history::title_for(INT64_MAX), "Recording 9223372036854775807");
  TimeZone la("America/Los_Angeles");
  // 00:30 UTC on 12 December is the evening before in Los Angeles.
  EXPECT_EQ(history::title_for(1765499400), "December 11, 2025 -  4:30PM");
}

TEST(HistoryEntries, ASavedDictationIsStoredAnnouncedAndReadBack) {
  // The JSON expected below contains the title, which is made in local time. Without a fixed zone
  // the comparison would depend on the machine.
  TimeZone utc("UTC");
  HistoryFixture f;
  auto e = f.m().save_dictation("velto-1751378700.wav", "hello \"world\"", true, std::string("Hello, world."),
                                std::string("Fix it"), history::LanguageChoice{std::nullopt, LanguageSource::Model},
                                history::CapturedApp{std::string("gedit"), std::string("Text Editor"),
                                                     AppCategory::Document});
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->id, 1);
  EXPECT_EQ(e->timestamp, 1751378700);
  // The whole text is compared, so the order of the keys counts too. Absent values appear as null
  // instead of being left out, and quotes inside the dictated text are escaped.
  EXPECT_EQ(history::to_json(*e),
            R"({"id":1,"file_name":"velto-1751378700.wav","timestamp":1751378700,"saved":false,)"
            R"("title":"July  1, 2025 -  2:05PM","transcription_text":"hello \"world\"",)"
            R"("post_processed_text":"Hello, world.","post_process_prompt":"Fix it","post_process_requested":true,)"
            R"("source_name":null,"language":null,"language_source":"model","app_name":"gedit",)"
            R"("app_label":"Text Editor","app_category":"document"})");
  // The event carries the complete entry in the same JSON form, so a listener can show it without
  // a lookup.
  EXPECT_EQ(f.events.payloads("history-update-payload"),
            std::vector<std::string>{R"({"action":"added","entry":)" + history::to_json(*e) + "}"});
  auto back = f.m().get_entry_by_id(e->id);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, *e);

  // Ids only grow, even after the newest row is gone.
  ASSERT_TRUE(f.m().delete_entry(e->id));
  // An imported file has two names: file_name is the recording in the folder and source_name the
  // file the user picked. Its text starts empty and is filled in later through
  // update_transcription.
  auto next = f.m().save_file_entry("velto-file-1.wav", "meeting.mp3");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, 2);
  EXPECT_EQ(next->transcription_text, "");
  EXPECT_EQ(next->source_name, "meeting.mp3");
  EXPECT_EQ(next->language, std::nullopt);
  EXPECT_EQ(next->app_name, std::nullopt);

  // No process name: no category either.
  auto bare = f.m().save_dictation("v.wav", "x", false, {}, {}, std::nullopt,
                                   history::CapturedApp{std::nullopt, std::nullopt, AppCategory::Chat});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->app_category, std::nullopt);
}

TEST(HistoryEntries, AFailedEmissionIsLoggedAndTheSaveStands) {
  HistoryFixture f;
  // Makes the fake event sink refuse each emission. The save must still return its entry and the
  // row must be readable, so a failure to announce reaches the log and not the caller.
  f.events.fail = true;
  log::Capture cap;
  auto e = f.m().save_file_entry("velto-file-1.wav", "a.wav");
  ASSERT_TRUE(e);
  EXPECT_TRUE(cap.contains(log::Level::Error, "Failed to emit history-updated event: no window"));
  EXPECT_TRUE(f.m().get_entry_by_id(e->id).value().has_value());
}

TEST(HistoryEntries, BackgroundResultsOverwriteTextAndLanguage) {
  HistoryFixture f;
  auto e = f.m().save_dictation("a.wav", "first", false, {}, {},
                                history::LanguageChoice{std::string("de"), LanguageSource::Detected}, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->language, "de");
  f.events.clear();
  // The two absent values at the end are the language and its source. They clear what is stored
  // instead of leaving it, so "de" from the first save becomes null, while the title stays.
  auto u = f.m().update_transcription(e->id, "second", std::string("Second."), std::nullopt, std::nullopt);
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->transcription_text, "second");
  EXPECT_EQ(u->post_processed_text, "Second.");
  EXPECT_EQ(u->language, std::nullopt);
  EXPECT_EQ(u->language_source, std::nullopt);
  EXPECT_EQ(u->title, e->title);
  EXPECT_EQ(f.events.payloads("history-update-payload"),
            std::vector<std::string>{R"({"action":"updated","entry":)" + history::to_json(*u) + "}"});

  auto missing = f.m().update_transcription(99, "x", {}, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "History entry 99 not found");
  // The count is still 1, from the update that worked: an unknown id gives an error and announces
  // nothing.
  EXPECT_EQ(f.events.size(), 1u);
}

TEST(HistoryEntries, LookupsSkipWhatDoesNotCount) {
  HistoryFixture f;
  EXPECT_EQ(f.m().get_latest_completed_entry().value(), std::nullopt);
  EXPECT_EQ(f.m().get_entry_by_id(5).value(), std::nullopt);
  // The rows get the ids 1 to 4 in the order they are saved, and the raw ids further down rely on
  // that. The clock moves between the dictations so that their times differ.
  f.dictation("a.wav", "older");
  f.advance_seconds(10);
  auto newest = f.dictation("b.wav", "newest");
  f.advance_seconds(10);
  f.dictation("c.wav", "");
  ASSERT_TRUE(f.m().save_file_entry("velto-file-1.wav", "later.mp3"));
  ASSERT_TRUE(f.m().update_transcription(4, "imported text", {}, {}, {}));
  auto latest = f.m().get_latest_completed_entry();
  ASSERT_TRUE(latest && *latest);
  // Entry 2 is the answer although two are newer: 3 has no text, and 4 has text but came from an
  // imported file.
  EXPECT_EQ((*latest)->id, newest.id);

  // Stored names that are not ours read as absent; a NULL in a required
  // column fails the read.
  RawDb db(f.db_path());
  db.exec("UPDATE transcription_history SET language_source = 'auto', app_category = 'game' WHERE id = 1");
  auto odd = f.m().get_entry_by_id(1);
  ASSERT_TRUE(odd && *odd);
  EXPECT_EQ((*odd)->language_source, std::nullopt);
  EXPECT_EQ((*odd)->app_category, std::nullopt);
  // x'01' is a blob, which SQLite stores as it is whatever the column's declared type. The read
  // takes a wrong type as an error, unlike the unknown names above, which are valid text and read
  // as absent.
  db.exec("UPDATE transcription_history SET language = x'01' WHERE id = 1");
  EXPECT_FALSE(f.m().get_entry_by_id(1));
  EXPECT_FALSE(f.m().get_history_entries(std::nullopt, std::nullopt)) << "one bad row fails the page";
}

std::vector<std::int64_t> ids(const history::PaginatedHistory& p) {
  std::vector<std::int64_t> out;
  for (const auto& e : p.entries) out.push_back(e.id);
  return out;
}

// A dictation's recording that no entry names (the program ended between
// the recording and its entry, or the database refused the entry) becomes
// an entry with no text at the next start, which can be transcribed again;
// one that holds no sound (a full disk) is removed; files of other names are
// left alone.
TEST(HistoryEntries, DictationRecordingsWithoutAnEntryBecomeEntriesAtTheNextStart) {
  HistoryFixture f;
  f.dictation("velto-1751378000.wav", "kept as it was");
  // 44 bytes stand for the header (4 of "RIFF" and 40 zeros), followed by 3200 bytes of sound. The
  // zeros need the counted constructor, as a plain literal would end at the first one.
  const std::string wav = "RIFF" + std::string(40, '\0') + std::string(3200, '\1');
  struct File {
    std::string name;
    std::string bytes;
    // Whether the file is still in the folder after the restart.
    bool stays;
    std::optional<std::int64_t> entry_time;  // the entry it becomes
  };
  // The time of a recovered entry comes from the digits in its name, and a suffix such as "-1"
  // does not change it: both of the first two get 1751378100. The fourth file is cut to its 44
  // header bytes, so it holds no sound, like the empty one. The last three have sound, but their
  // names do not fit the pattern of a dictation.
  const std::vector<File> files = {
      {"velto-1751378100.wav", wav, true, 1751378100},
      {"velto-1751378100-1.wav", wav, true, 1751378100},
      {"velto-1751378200.wav", "", false, std::nullopt},
      {"velto-1751378300.wav", wav.substr(0, 44), false, std::nullopt},
      {"velto-file-1751378400000.wav", wav, true, std::nullopt},
      {"notes.wav", wav, true, std::nullopt},
      {"velto-12x.wav", wav, true, std::nullopt},
  };
  for (const auto& file : files) std::ofstream(f.recordings() / file.name, std::ios::binary) << file.bytes;
  // The recordings are looked through when the manager opens, so it is closed and opened again to
  // act as the next start. The log capture has to exist before that, or it would miss the
  // messages.
  f.manager.reset();
  log::Capture cap;
  ASSERT_TRUE(f.open());
  auto page = f.m().get_history_entries(std::nullopt, std::nullopt);
  ASSERT_TRUE(page);
  std::map<std::string, HistoryEntry> by_name;
  for (const auto& e : page->entries) by_name[e.file_name] = e;
  // One entry that was there before and two recovered ones.
  EXPECT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["velto-1751378000.wav"].transcription_text, "kept as it was");
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    EXPECT_EQ(fs::exists(f.recordings() / file.name), file.stays);
    // This check must come before the lookup by name below, because operator[] on a map would add
    // an empty entry for a missing name.
    ASSERT_EQ(by_name.contains(file.name), file.entry_time.has_value());
    if (!file.entry_time) continue;
    const HistoryEntry& e = by_name[file.name];
    EXPECT_EQ(e.timestamp, *file.entry_time);
    EXPECT_EQ(e.transcription_text, "");
    EXPECT_EQ(e.source_name, std::nullopt) << "a dictation, not an imported file";
    EXPECT_FALSE(e.saved);
    EXPECT_TRUE(cap.contains(log::Level::Info, "Added the recording " + file.name));
  }
  // Both are to be transcribed again, once.
  std::vector<std::int64_t> untranscribed;
  // The "-1" recording comes first, as in byte order, where '-' (0x2D) sorts before '.' (0x2E).
  // The ids are compared in sequence, so the order here matters.
  for (const char* name : {"velto-1751378100-1.wav", "velto-1751378100.wav"}) untranscribed.push_back(by_name[name].id);
  // Taking the list also empties it, so the second call returns nothing and no recording is queued
  // twice.
  EXPECT_EQ(f.m().take_untranscribed(), untranscribed);
  EXPECT_TRUE(f.m().take_untranscribed().empty());
  // The next start finds every recording named.
  f.manager.reset();
  ASSERT_TRUE(f.open());
  EXPECT_EQ(f.m().get_history_entries(std::nullopt, std::nullopt)->entries.size(), 3u);
  EXPECT_TRUE(f.m().take_untranscribed().empty());
}

// An entry that waited for the database is kept beside its recording: the
// next start makes the entry from it, with its text and all, and removes the
// copy; a copy whose entry was stored after all is removed; one that cannot
// be read is set aside and the recording is transcribed again. One kept
// before the dictation was transcribed (the program ended first) keeps its
// cleanup request and application, and its recording is transcribed again.
TEST(HistoryEntries, AnEntryKeptBesideItsRecordingComesBackWithItsText) {
  HistoryFixture f;
  const auto stored = f.dictation("velto-1751378000.wav", "stored after all");
  const std::string wav = "RIFF" + std::string(40, '\0') + std::string(3200, '\1');
  // dictation_entry only builds the entry and stores no row. It gets its real id when the next
  // start inserts it, which is why the id is copied from the result before the comparison further
  // down.
  auto kept = f.m().dictation_entry("velto-1751378100.wav", "the kept text", true, "The kept text.", "Tidy it",
                                    history::LanguageChoice{"en", LanguageSource::Selected},
                                    history::CapturedApp{"mail.exe", "Mail", AppCategory::Email});
  // One second before the time in the file name, 1751378100, so the comparison below shows that
  // the kept time wins over the one read from the name.
  kept.timestamp = 1751378099;
  for (const char* name : {"velto-1751378100.wav", "velto-1751378200.wav", "velto-1751378300.wav"})
    std::ofstream(f.recordings() / name, std::ios::binary) << wav;
  ASSERT_TRUE(f.m().keep_for_next_start(kept));
  // The empty text marks a dictation that was cut off before its transcription. Its recording goes
  // back on the list, while the cleanup request and the application come from the copy.
  auto untranscribed = f.m().dictation_entry("velto-1751378300.wav", "", true, std::nullopt, std::nullopt, std::nullopt,
                                             history::CapturedApp{"mail.exe", "Mail", AppCategory::Email});
  ASSERT_TRUE(f.m().keep_for_next_start(untranscribed));
  // A copy of an entry that already has its row. The next start must neither add a second row nor
  // change the first.
  auto again = f.m().dictation_entry("velto-1751378000.wav", "stored after all", false, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt);
  ASSERT_TRUE(f.m().keep_for_next_start(again));
  // JSON that breaks off after a key, so it cannot be parsed.
  std::ofstream(f.recordings() / "velto-1751378200.wav.entry.json") << R"({"id": 0, "file_name": )";
  const auto copy = [&](const char* name) { return f.recordings() / (std::string(name) + ".entry.json"); };
  // The copy holds the dictated text, and only the owner may read or write it. The mask leaves the
  // nine permission bits and drops the set-id and sticky bits.
  EXPECT_EQ(fs::status(copy("velto-1751378100.wav")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  f.manager.reset();
  log::Capture cap;
  ASSERT_TRUE(f.open());
  auto page = f.m().get_history_entries(std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error();
  std::map<std::string, HistoryEntry> by_name;
  for (const auto& e : page->entries) by_name[e.file_name] = e;
  ASSERT_EQ(by_name.size(), 4u);
  EXPECT_EQ(by_name["velto-1751378000.wav"], stored) << "the entry stored after all is left as it is";
  const HistoryEntry& cut = by_name["velto-1751378300.wav"];
  EXPECT_EQ(cut.transcription_text, "");
  EXPECT_TRUE(cut.post_process_requested);
  EXPECT_EQ(cut.app_label, std::optional<std::string>("Mail"));
  HistoryEntry expected = kept;
  expected.id = by_name["velto-1751378100.wav"].id;
  // The title is not taken from the copy but made again from the kept time, since the one in it
  // was built before the timestamp was changed above.
  expected.title = history::title_for(kept.timestamp);
  EXPECT_EQ(by_name["velto-1751378100.wav"], expected);
  EXPECT_EQ(by_name["velto-1751378200.wav"].transcription_text, "");
  // Only the recordings without text are listed: the one with the unreadable copy and the one that
  // was cut off. The entry that came back with its text needs no second transcription.
  EXPECT_EQ(f.m().take_untranscribed(),
            (std::vector<std::int64_t>{by_name["velto-1751378200.wav"].id, by_name["velto-1751378300.wav"].id}));
  EXPECT_TRUE(cap.contains(log::Level::Info, "Added the recording velto-1751378300.wav to the history with the entry "
                                             "kept beside it, to transcribe it again"));
  for (const char* name : {"velto-1751378000.wav", "velto-1751378100.wav", "velto-1751378200.wav",
                           "velto-1751378300.wav"})
    EXPECT_FALSE(fs::exists(copy(name))) << name;
  EXPECT_TRUE(fs::exists(f.recordings() / "velto-1751378200.wav.entry.json.bak"));
  EXPECT_TRUE(cap.contains(log::Level::Warn, "The entry kept beside the recording velto-1751378200.wav cannot be read"));
  // Only recordings' own names are kept.
  auto outside = kept;
  outside.file_name = "../history.db";
  EXPECT_FALSE(f.m().keep_for_next_start(outside));
}

TEST(HistoryCommands, PagesComeNewestFirstWithHasMore) {
  HistoryFixture f;
  // On a new database these rows get the ids 1 to 130, so the expected values below can be read as
  // ids.
  for (int i = 0; i < 130; ++i) ASSERT_TRUE(f.m().save_file_entry("f" + std::to_string(i) + ".wav", "s"));
  struct Case {
    std::optional<std::int64_t> cursor;
    std::optional<std::uint64_t> limit;
    std::size_t count;
    std::int64_t first;
    bool has_more;
  };
  // The cursor is exclusive: 110 with a limit of 20 gives 109 down to 90. Cursor 21 gives 20 to 1
  // and nothing remains, while 22 gives 21 to 2 and leaves id 1, so has_more is true. A limit of
  // 500 is cut to 100, but no limit at all returns everything. A limit of 0 returns no entries and
  // still tells whether some exist below the cursor.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 130, 130, false},
      {std::int64_t{5}, std::nullopt, 130, 130, false},  // a cursor without a limit is not used
      {std::nullopt, 20, 20, 130, true},
      {std::int64_t{110}, 20, 20, 109, true},
      {std::int64_t{21}, 20, 20, 20, false},
      {std::int64_t{22}, 20, 20, 21, true},
      {std::nullopt, 500, 100, 130, true},
      {std::nullopt, 0, 0, 0, true},
      {std::int64_t{1}, 0, 0, 0, false},
      {std::int64_t{1}, 10, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "cursor " << c.cursor.value_or(-1) << " limit " << c.limit.value_or(999));
    auto page = commands::history::get_history_entries(f.m(), c.cursor, c.limit);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->entries.size(), c.count);
    // front() must not be called on an empty page.
    if (c.count) {
      EXPECT_EQ(page->entries.front().id, c.first);
    }
    // Neighbours must differ by exactly one, which shows both the falling order and that no row is
    // skipped.
    for (std::size_t i = 1; i < page->entries.size(); ++i)
      EXPECT_EQ(page->entries[i].id + 1, page->entries[i - 1].id);
    EXPECT_EQ(page->has_more, c.has_more);
  }
  auto small = f.m().get_history_entries(std::int64_t{3}, 5);
  ASSERT_TRUE(small);
  EXPECT_EQ(ids(*small), (std::vector<std::int64_t>{2, 1}));
  // The first 19 and the last 20 characters are compared, which pins the outer form of the page
  // without repeating its entries.
  EXPECT_EQ(history::to_json(*small).substr(0, 19), R"({"entries":[{"id":2)");
  EXPECT_EQ(history::to_json(*small).substr(history::to_json(*small).size() - 20), R"(}],"has_more":false})");
}

TEST(HistoryCommands, TheSavedFlagTogglesAtomicallyAndAnnouncesIt) {
  HistoryFixture f;
  auto e = f.dictation("a.wav");
  f.events.clear();
  ASSERT_TRUE(commands::history::toggle_history_entry_saved(f.m(), e.id));
  EXPECT_TRUE(f.m().get_entry_by_id(e.id).value()->saved);
  ASSERT_TRUE(commands::history::toggle_history_entry_saved(f.m(), e.id));
  EXPECT_FALSE(f.m().get_entry_by_id(e.id).value()->saved);
  // The payload names the entry but not its new state, so switching on and switching off look the
  // same to a listener.
  EXPECT_EQ(f.events.payloads("history-update-payload"),
            (std::vector<std::string>{R"({"action":"toggled","id":1})", R"({"action":"toggled","id":1})"}));
  auto missing = commands::history::toggle_history_entry_saved(f.m(), 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Query returned no rows");
  EXPECT_EQ(f.events.size(), 2u);

  // Concurrent toggles never lose one: an even number restores the flag.
  std::vector<std::thread> threads;
  // Four threads with 25 toggles each make 100, and the flag starts as false. If reading and
  // writing were separate steps, two threads could both read false and both write true, and one
  // toggle would be lost.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // A failed ASSERT leaves only this lambda, so the other threads run on and the joins below
      // still complete.
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(f.m().toggle_saved_status(e.id));
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(f.m().get_entry_by_id(e.id).value()->saved);
}

TEST(HistoryCommands, RecordingPathsAreSingleNamesInsideTheFolder) {
  HistoryFixture f;
  auto ok = commands::history::get_audio_file_path(f.m(), "velto-1.wav");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (f.recordings() / "velto-1.wav").string()) << "the file need not exist";
  // The rule looks at the name as given and not at where it leads: "sub/../x.wav" would end up
  // inside the folder and is refused all the same.
  for (const char* bad : {"", ".", "..", "../history.db", "/etc/passwd", "a/b.wav", "sub/../x.wav"}) {
    auto r = commands::history::get_audio_file_path(f.m(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Invalid file path");
  }
  // The byte 0xFF cannot occur in UTF-8, so this name is not valid text and is refused with the
  // same message.
  auto bytes = commands::history::get_audio_file_path(f.m(), "bad-\xff.wav");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "Invalid file path");
}

// The data folder reached through a symbolic link (a home folder that is a
// link to /var/home): the path given for a recording is one the playback
// scope, which allows the canonical recordings folder, serves.
TEST(HistoryCommands, RecordingsPlayWhenTheDataFolderIsReachedThroughALink) {
  TempDir dir("velto-history-link");
  fs::create_directories(dir.path() / "var" / "home" / "user");
  // home points to var/home, so the same data folder has two spellings. The manager below gets the
  // one through the link, and the recording is written through the real one.
  fs::create_directory_symlink(dir.path() / "var" / "home", dir.path() / "home");
  HistoryFixture f;
  // Only the dependencies of the fixture are used and its own manager is never opened. The fixture
  // is declared before the manager m and so is destroyed after it.
  auto deps = f.deps();
  deps.data_dir = dir.path() / "home" / "user" / "data";
  auto m = history::HistoryManager::create(std::move(deps));
  ASSERT_TRUE(m) << m.error();
  std::ofstream((dir.path() / "var" / "home" / "user" / "data" / "recordings" / "velto-1.wav").string()) << "RIFF";

  platform::shell::AssetScope scope;
  ASSERT_TRUE(scope.allow_directory((*m)->recordings_dir()));
  auto path = commands::history::get_audio_file_path(**m, "velto-1.wav");
  ASSERT_TRUE(path) << path.error();
  // The path is encoded the way a request for playback carries it, and the scope has to turn it
  // back before comparing it with the allowed folder.
  auto served = scope.resolve(platform::shell::percent_encode_path(*path));
  ASSERT_TRUE(served) << *path << " is refused by the scope allowing " << scope.allowed().front();
  EXPECT_EQ(*served, dir.path() / "var" / "home" / "user" / "data" / "recordings" / "velto-1.wav");
}

}  // namespace
}  // namespace velto::test

namespace velto::test {
namespace {

TEST(HistoryEntries, TheApplicationsManagerUsesItsDataFolderAndEvents) {
  TempDir dir("velto-history-app");
  auto shell = std::make_shared<platform::shell::FakeShell>();
  // The data folder has to be set before the manager is created, which derives the recordings
  // folder from it.
  shell->set_data_dir(dir.path() / "data");
  platform::shell::AppHandle app(shell);
  // The application's events go through the table its set-up mounts.
  ipc::mount_typed_events(app, ipc::register_event_names());
  auto m = history::HistoryManager::create(app);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ((*m)->recordings_dir(), dir.path() / "data" / "recordings");
  auto e = (*m)->save_file_entry("velto-file-1.wav", "a.mp3");
  ASSERT_TRUE(e);
  auto events = shell->events();
  // Exactly one event: opening an empty history announces nothing, so the only one comes from the
  // save.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "history-update-payload");
  EXPECT_EQ(events[0].payload, history::added_payload(*e));
}

}  // namespace
}  // namespace velto::test
