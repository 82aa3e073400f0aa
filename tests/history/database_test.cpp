// The history database file: creation, the numbered migrations from every
// older version with the data kept, the legacy migration record, a file from
// a newer version, a failing migration and file modes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "history/database_files.hpp"
#include "history/support.hpp"
#include "logging/log.hpp"

namespace velto::test {
namespace {

// The columns in table order, as columns() returns them, so a column in the wrong place fails the
// comparison as well as a missing one. The last six, from source_name on, come from a separate
// step at opening and not from the numbered migrations.
const char* kAllColumns =
    "id,file_name,timestamp,saved,title,transcription_text,post_processed_text,post_process_prompt,"
    "post_process_requested,source_name,language,language_source,app_name,app_label,app_category";

std::string columns(RawDb& db) {
  return db.one("SELECT group_concat(name, ',') FROM pragma_table_info('transcription_history')");
}

// The mask drops the file type bits and keeps the permissions. The struct starts zeroed, so a path
// that does not exist gives 0, which matches neither 0700 nor 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(HistoryDatabase, AnEmptyFolderGetsTheCurrentSchemaPrivately) {
  HistoryFixture f;
  // The capture has to exist before the opening, because the messages checked below are logged
  // while the schema is created.
  log::Capture cap;
  ASSERT_TRUE(f.open());
  EXPECT_TRUE(fs::is_directory(f.recordings()));
  EXPECT_EQ(mode_of(f.recordings()), 0700u);
  EXPECT_EQ(mode_of(f.db_path()), 0600u);
  // This makes a commit through the manager, so the check for side files below follows a real
  // write and not only the opening.
  ASSERT_TRUE(f.m().save_file_entry("a.wav", "a.mp3"));
  // SQLite's defaults: a rollback journal, gone once a commit returned.
  for (const char* side : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(f.db_path().string() + side)) << side;
  RawDb db(f.db_path());
  // The version counts only the numbered migrations. The six columns added afterwards do not raise
  // it, which is why a file at version 4 may still lack them.
  EXPECT_EQ(db.one("PRAGMA user_version"), "4");
  EXPECT_EQ(columns(db), kAllColumns);
  EXPECT_EQ(db.one("PRAGMA journal_mode"), "delete");
  EXPECT_TRUE(cap.contains(log::Level::Info, "Database migrated from version 0 to 4"));
  EXPECT_TRUE(cap.contains("Created recordings directory: \""));
  for (const char* c : {"source_name", "language", "language_source", "app_name", "app_label", "app_category"})
    EXPECT_TRUE(cap.contains(std::string("Added the ") + c + " column to transcription history")) << c;

  // Without clearing, the "Added the" messages of the first opening would still be in the capture
  // and fail the last check. The second opening must find nothing left to do.
  cap.clear();
  f.manager.reset();
  ASSERT_TRUE(f.open());
  EXPECT_TRUE(cap.contains(log::Level::Debug, "Database already at latest version 4"));
  EXPECT_FALSE(cap.contains("Added the"));
}

// A database as each older version left it, with one row, reaches the
// current schema with the row intact.
TEST(HistoryDatabase, EveryOlderVersionMigratesWithItsDataKept) {
  // Version 4 is included although no migration is left for it: such a file still has to gain the
  // six columns that have no version number.
  for (int version = 1; version <= 4; ++version) {
    SCOPED_TRACE(version);
    HistoryFixture f;
    fs::create_directories(f.data());
    {
      RawDb db(f.db_path());
      // The script at index i takes the schema from version i to i + 1, so for version 2 the
      // scripts at 0 and 1 run.
      for (int i = 0; i < version; ++i) db.exec(history::migrations()[static_cast<std::size_t>(i)]);
      // Only columns that the first migration creates are named, so the same statement works at
      // every version. As the first row of an empty table it gets id 1, which is looked up below.
      db.exec("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) "
              "VALUES ('velto-1.wav', 1700000000, 1, 'old title', 'kept text')");
      // Running the scripts directly does not set the version. Left at 0, the file would be
      // migrated from the beginning over a schema that is already there.
      db.exec("PRAGMA user_version = " + std::to_string(version));
    }
    log::Capture cap;
    ASSERT_TRUE(f.open());
    RawDb db(f.db_path());
    EXPECT_EQ(db.one("PRAGMA user_version"), "4");
    EXPECT_EQ(columns(db), kAllColumns);
    if (version < 4) {
      EXPECT_TRUE(cap.contains("Database migrated from version " + std::to_string(version) + " to 4"));
    }
    // The first test is for a failed lookup, the second for a lookup that found no entry.
    auto e = f.m().get_entry_by_id(1);
    ASSERT_TRUE(e && *e);
    EXPECT_EQ((*e)->transcription_text, "kept text");
    EXPECT_EQ((*e)->title, "old title");
    EXPECT_TRUE((*e)->saved);
    // The row was stored without a value for these columns, so they have to read as false and as
    // no value after the migration.
    EXPECT_FALSE((*e)->post_process_requested);
    EXPECT_EQ((*e)->post_processed_text, std::nullopt);
  }
}

TEST(HistoryDatabase, TheLegacyRecordSetsTheStartingVersion) {
  // The rows are (version, success) pairs, and the highest successful version is where the
  // migrations go on. In the first case 3 is recorded as failed, so the start is 2 and migrations
  // 3 and 4 run. In the last case nothing succeeded, so nothing is converted and the file starts
  // from 0.
  struct Case {
    const char* rows;
    int applied;       // migrations the file really has
    const char* logs;  // expected log text, or ""
  };
  const Case cases[] = {
      {"(1,1),(2,1),(3,0)", 2, "Migration tracking converted: user_version set to 2"},
      {"(1,1),(2,1),(3,1),(4,1)", 4, "Migration tracking converted: user_version set to 4"},
      {"(1,0)", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    HistoryFixture f;
    fs::create_directories(f.data());
    {
      RawDb db(f.db_path());
      // The schema has to match what the record claims, or the migrations after the conversion
      // would meet missing or duplicate columns.
      for (int i = 0; i < c.applied; ++i) db.exec(history::migrations()[static_cast<std::size_t>(i)]);
      db.exec(std::string("CREATE TABLE ") + std::string(history::kLegacyTrackingTable) +
              " (version INTEGER, success BOOLEAN)");
      db.exec(std::string("INSERT INTO ") + std::string(history::kLegacyTrackingTable) + " VALUES " + c.rows);
    }
    log::Capture cap;
    auto m = f.open();
    ASSERT_TRUE(m) << m.error();
    if (*c.logs) {
      EXPECT_TRUE(cap.contains(c.logs));
    }
    // With a record at version 4 the conversion is the whole work, and no migration message
    // follows.
    if (c.applied < 4) {
      EXPECT_TRUE(cap.contains("Database migrated from version " + std::to_string(c.applied) + " to 4"));
    }
    RawDb db(f.db_path());
    EXPECT_EQ(db.one("PRAGMA user_version"), "4");
    EXPECT_EQ(columns(db), kAllColumns);
  }
}

// A database the earlier layer brought to version 4, whose record cannot be
// carried over (the connection may not write): the failure is returned from
// the carry-over itself. Going on would run every migration again from
// version 0 on a schema that already has them.
TEST(HistoryDatabase, AFailedCarryOverIsReturned) {
  HistoryFixture f;
  fs::create_directories(f.data());
  {
    RawDb db(f.db_path());
    // The version number stays 0 here, so only the legacy table tells that the schema is already
    // at version 4.
    for (const auto& m : history::migrations()) db.exec(m);
    db.exec(std::string("CREATE TABLE ") + std::string(history::kLegacyTrackingTable) +
            " (version INTEGER, success BOOLEAN)");
    db.exec(std::string("INSERT INTO ") + std::string(history::kLegacyTrackingTable) +
            " VALUES (1,1),(2,1),(3,1),(4,1)");
  }
  // The connection is opened and migrated in separate steps, unlike in the other tests, so that it
  // can be made read-only in between.
  auto conn = history::open_connection(f.db_path());
  ASSERT_TRUE(conn) << conn.error();
  // With query_only set, reads still work and writes fail. The legacy record can therefore be
  // read, as the logged version 4 shows, but storing the version number fails.
  ASSERT_TRUE(conn->exec("PRAGMA query_only = 1"));
  log::Capture cap;
  auto r = history::migrate(*conn);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("readonly"), std::string::npos) << r.error();
  EXPECT_TRUE(cap.contains(log::Level::Info, "Converting the migration record of the earlier database layer at version 4"));
  EXPECT_FALSE(cap.contains("Migration tracking converted"));
  EXPECT_FALSE(cap.contains("Database version before migration")) << "nothing runs after the failed carry-over";
  RawDb db(f.db_path());
  EXPECT_EQ(db.one("PRAGMA user_version"), "0");
}

TEST(HistoryDatabase, AFileFromANewerVersionIsOpenedWithoutDamage) {
  HistoryFixture f;
  fs::create_directories(f.data());
  {
    RawDb db(f.db_path());
    for (const auto& m : history::migrations()) db.exec(m);
    // The language column is there beforehand and app_name is not. The checks below show that each
    // column is looked for by itself: the first is left alone, the second is added even to a newer
    // file.
    db.exec("ALTER TABLE transcription_history ADD COLUMN language TEXT");
    db.exec("ALTER TABLE transcription_history ADD COLUMN future_column TEXT");
    db.exec("CREATE TABLE future_table (x)");
    db.exec("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text, future_column) "
            "VALUES ('a.wav', 1, 't', 'newer text', 'future')");
    db.exec("PRAGMA user_version = 7");
  }
  log::Capture cap;
  ASSERT_TRUE(f.open());
  EXPECT_TRUE(cap.contains(log::Level::Warn, "history.db is from a newer version of Velto; opening it without migrating"));
  EXPECT_FALSE(cap.contains("Added the language column"));
  EXPECT_TRUE(cap.contains("Added the app_name column to transcription history"));
  RawDb db(f.db_path());
  // The number stays 7. Lowering it to 4 would make the file pass for an older one when the newer
  // program opens it again.
  EXPECT_EQ(db.one("PRAGMA user_version"), "7");
  EXPECT_EQ(db.one("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(db.one("SELECT future_column FROM transcription_history"), "future");
  // A count of 0 shows that the unknown table is still there, since the query would fail without
  // it.
  EXPECT_EQ(db.one("SELECT count(*) FROM future_table"), "0");
  auto e = f.m().get_entry_by_id(1);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->transcription_text, "newer text");
}

TEST(HistoryDatabase, AFailingMigrationLeavesTheFileAsItWas) {
  HistoryFixture f;
  fs::create_directories(f.data());
  {
    RawDb db(f.db_path());
    db.exec(history::migrations()[0]);
    db.exec(history::migrations()[1]);
    // Migration 3 will meet its column already there.
    db.exec("ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT");
    db.exec("PRAGMA user_version = 2");
  }
  RawDb before(f.db_path());
  // SQLite rewrites this stored CREATE TABLE text when a column is added, so comparing it
  // afterwards reveals any column that the failed start left behind.
  const auto schema = before.one("SELECT sql FROM sqlite_master WHERE name = 'transcription_history'");
  auto m = f.open();
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("duplicate column name: post_process_prompt"), std::string::npos) << m.error();
  RawDb db(f.db_path());
  EXPECT_EQ(db.one("PRAGMA user_version"), "2");
  EXPECT_EQ(db.one("SELECT sql FROM sqlite_master WHERE name = 'transcription_history'"), schema);
}

TEST(HistoryDatabase, FilesThatAreNotDatabasesAndUnusablePathsFailTheStart) {
  HistoryFixture f;
  fs::create_directories(f.data());
  // A page full of "x" has no SQLite header, so the file is rejected as soon as it is read.
  std::ofstream(f.db_path()) << std::string(4096, 'x');
  auto m = f.open();
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("not a database"), std::string::npos) << m.error();

  // The byte 0xff never occurs in valid UTF-8, the encoding SQLite expects for file names. Such a
  // path has to give an error.
  EXPECT_FALSE(history::open_connection(fs::path(std::string("/tmp/bad-\xff-name.db"))));
}

// A history of a few pages in SQLite's default journal, its first entry
// "first".
void small_history(const fs::path& db) {
  RawDb d(db);
  d.exec(history::migrations()[0]);
  d.exec("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
         "VALUES ('velto-1.wav', 1700000000, 't', 'first')");
  // The 40 entries of 300 characters make 12,000 characters, which do not fit in two pages of 4096
  // bytes. The cases that cut the file after its first page or overwrite its third one depend on
  // this.
  d.exec("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
         "SELECT 'velto-x.wav', 1700000001, 't', printf('%.*c', 300, 'x') FROM (WITH RECURSIVE n(i) AS "
         "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) SELECT i FROM n)");
}

// A history whose process was killed in the middle of a large transaction:
// part of it is in the file, the pages it replaced are in the journal.
void history_with_hot_journal(const fs::path& db) {
  // The history is complete and its connection closed before the fork, since an SQLite connection
  // must not be carried into a child process.
  small_history(db);
  const pid_t pid = ::fork();
  if (pid == 0) {
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    // The tiny cache forces changed pages out to the file before any commit, after their old
    // content went to the journal. With a normal cache the changes could stay in memory and the
    // kill would leave nothing to roll back. Deleting entry 1 makes the rollback visible: "first"
    // is there again only if the journal was used.
    sqlite3_exec(h, "PRAGMA cache_size=1; BEGIN; DELETE FROM transcription_history WHERE id = 1", nullptr, nullptr,
                 nullptr);
    // 2000 texts of 200 characters are 400,000 characters, about a hundred pages, far more than
    // the cache holds. No commit follows, and SIGKILL leaves SQLite no chance to roll back or to
    // remove the journal.
    for (int i = 0; i < 2000; ++i)
      sqlite3_exec(h,
                   "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
                   "VALUES ('velto-y.wav', 1, 't', printf('%.*c', 200, 'y'))",
                   nullptr, nullptr, nullptr);
    ::kill(::getpid(), SIGKILL);
  }
  // Only the parent gets here. It waits for the child to end, so that the child's locks are gone
  // and its files no longer change when the test opens the history.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A file the history cannot use stops the start, and neither it nor its
// journal, log or index is touched: the newest entries of a log stay there
// for whoever repairs the file. What is wrong with it is told apart, for
// what the user is asked to do.
TEST(HistoryDatabase, AnUnusableFileIsRefusedAndLeftAsItWasWithItsLog) {
  using P = history::FileProblem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> make;
    const char* error;
    P problem;
  };
  // The seeds are fixed, so a case has the same garbage in every run.
  const auto garbage_index = [](const fs::path& db, unsigned seed) {
    write_bytes(db.string() + "-shm", random_bytes(32768, seed));
  };
  std::vector<Case> cases = {
      {"random bytes beside the log and index of a history",
       [](const fs::path& db) {
         // The order matters: the log and index are made by a real history, and only then is the
         // database itself replaced.
         history_with_unfolded_log(db);
         write_bytes(db, random_bytes(20000, 1));
       },
       "file is not a database", P::Damaged},
      {"random bytes beside a log and a garbage index",
       [&](const fs::path& db) {
         history_with_unfolded_log(db);
         write_bytes(db, random_bytes(20000, 3));
         garbage_index(db, 4);
       },
       "file is not a database", P::Damaged},
      {"random bytes", [](const fs::path& db) { write_bytes(db, random_bytes(20000, 2)); }, "file is not a database",
       P::Damaged},
      {"an empty file beside a log",
       [](const fs::path& db) {
         // SQLite takes an empty file for a new, empty database. The log beside it shows that
         // there was a history, so the start must refuse it instead of beginning a new one.
         history_with_unfolded_log(db);
         write_bytes(db, "");
       },
       "file is not a database", P::Damaged},
      {"a history cut off after its first page",
       [](const fs::path& db) {
         small_history(db);
         // The first page with its valid header stays, so the file is still recognised as a
         // database, and the error is about the pages that are gone.
         fs::resize_file(db, 4096);
       },
       "database disk image is malformed", P::Damaged},
      {"a log-mode history cut to a third beside its log and index",
       [](const fs::path& db) {
         // 200 entries of 300 characters fill more than 14 pages, and they were folded into the
         // file before the last entry was written. The log therefore cannot supply the pages that
         // the cut removes.
         history_with_unfolded_log(db, true, 200);
         cut_to_a_third(db);
       },
       "database disk image is malformed", P::Damaged},
      {"a log-mode history cut to a third beside its log and a garbage index",
       [&](const fs::path& db) {
         history_with_unfolded_log(db, true, 200);
         cut_to_a_third(db);
         garbage_index(db, 5);
       },
       "database disk image is malformed", P::Damaged},
      {"a log-mode history cut to a third beside its log without an index",
       [](const fs::path& db) {
         history_with_unfolded_log(db, false, 200);
         cut_to_a_third(db);
       },
       "database disk image is malformed", P::Damaged},
      {"a whole history with a page of garbage inside",
       [](const fs::path& db) {
         small_history(db);
         // Opening for both reading and writing keeps the content; writing alone would empty the
         // file first.
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         // Offset 8192 is the start of the third page. The header and the length of the file stay
         // right, so only a look at the pages themselves finds the damage.
         f.seekp(2 * 4096);
         f << random_bytes(4096, 6);
       },
       "database disk image is malformed", P::Damaged},
      {"a folder", [](const fs::path& db) { fs::create_directory(db); }, "Is a directory", P::NotAFile},
      {"a link to a history",
       [](const fs::path& db) {
         // The target is a good history, so the link alone is the reason for the refusal. The
         // comparison of the bytes follows the link and covers the target too.
         small_history(db.parent_path() / "elsewhere.db");
         fs::create_symlink(db.parent_path() / "elsewhere.db", db);
       },
       "Too many levels of symbolic links", P::NotAFile},
      {"a pipe", [](const fs::path& db) { ::mkfifo(db.c_str(), 0600); }, "is not a regular file", P::NotAFile},
  };
  // Root can read a file whatever its mode, so the case would not fail as expected there.
  if (::geteuid() != 0) {
    cases.push_back({"a history nobody may read",
                     [](const fs::path& db) {
                       small_history(db);
                       fs::permissions(db, fs::perms::none);
                     },
                     "Permission denied", P::NoAccess});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryFixture f;
    fs::create_directories(f.data());
    c.make(f.db_path());
    const auto before = database_files(f.db_path());
    // Called directly because its error carries the kind of problem beside the message, and both
    // are checked.
    auto m = history::HistoryManager::open(f.deps());
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().message.find(c.error), std::string::npos) << m.error().message;
    EXPECT_EQ(m.error().refused, c.problem);
    // A side file that was missing before is held as no value, so one that the refused start
    // created also counts as a change. Comparing inside EXPECT_TRUE keeps the raw bytes out of the
    // failure message.
    EXPECT_TRUE(database_files(f.db_path()) == before) << "the files changed";
  }
}

// A history that another program holds with an exclusive transaction past
// the busy time-out is refused as held, and left alone.
TEST(HistoryDatabase, AHistoryHeldByAnotherProgramIsRefusedAsHeld) {
  HistoryFixture f;
  fs::create_directories(f.data());
  small_history(f.db_path());
  RawDb holder(f.db_path());
  // In the default journal mode an exclusive transaction keeps other connections even from
  // reading, so the opening cannot get past its first look at the file.
  holder.exec("BEGIN EXCLUSIVE");
  holder.exec("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
              "VALUES ('held.wav', 1, 't', 'held')");
  auto m = history::HistoryManager::open(f.deps());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "database is locked");
  EXPECT_EQ(m.error().refused, history::FileProblem::Busy);
  holder.exec("ROLLBACK");
}

// The newest entries of a good history that are still in its log or
// journal are kept: SQLite brings them in when the history opens the file
// for writing, and the file keeps SQLite's default journal from then on.
TEST(HistoryDatabase, TheLogOrJournalOfAGoodHistoryIsBroughtIn) {
  // first_texts are the texts of the two lowest ids. With 200 filler entries the second is a
  // filler of 300 "x", since "newest" comes after all of them.
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> make;
    std::vector<std::string> first_texts;
  };
  const std::vector<Case> cases = {
      {"a log with its index", [](const fs::path& db) { history_with_unfolded_log(db, true); }, {"first", "newest"}},
      {"a log without its index", [](const fs::path& db) { history_with_unfolded_log(db, false); },
       {"first", "newest"}},
      {"a long log-mode history and its log", [](const fs::path& db) { history_with_unfolded_log(db, true, 200); },
       {"first", std::string(300, 'x')}},
      {"a log beside a garbage index",
       [](const fs::path& db) {
         // The index only helps to find pages in the log and can be built again from it, so
         // garbage there must not cost the entry "newest".
         history_with_unfolded_log(db);
         write_bytes(db.string() + "-shm", random_bytes(32768, 8));
       },
       {"first", "newest"}},
      {"the journal of a transaction cut short", history_with_hot_journal, {"first", std::string(300, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryFixture f;
    fs::create_directories(f.data());
    c.make(f.db_path());
    auto m = f.open();
    ASSERT_TRUE(m) << m.error();
    // The manager is closed first, so that the checks see what it leaves on the disk.
    f.manager.reset();
    RawDb db(f.db_path());
    auto texts = db.column("SELECT transcription_text FROM transcription_history ORDER BY id LIMIT 2");
    EXPECT_EQ(texts, c.first_texts);
    // Log mode is recorded in the database file and would show up in this new connection, so
    // "delete" proves that the file itself was switched back.
    EXPECT_EQ(db.one("PRAGMA journal_mode"), "delete");
    EXPECT_EQ(db.one("PRAGMA integrity_check"), "ok");
    for (const char* side : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(f.db_path().string() + side)) << side;
  }
}

}  // namespace
}  // namespace velto::test
