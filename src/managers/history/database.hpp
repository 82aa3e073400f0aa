#pragma once
// The history database file "history.db": connections, prepared statements
// and the schema.
//
// Every history operation opens its own connection with open_connection(),
// uses it on its own thread only and closes it when it returns; nothing of a
// connection survives an operation. A connection is opened read-write
// (created when missing) with extended result codes and waits up to 5000 ms
// for a lock held by another connection. Values always travel as bound
// parameters; the only formatted statements carry constant column names or
// the integer schema version.
//
// The database keeps SQLite's default settings: a rollback journal and full
// synchronisation, so a commit that returned is on the disk and survives
// the program's end (even SIGKILL) and a power loss; a commit cut short is
// rolled back from its journal when the file is next opened. A file that an
// earlier build switched to a write-ahead log is switched back once by
// migrate().
//
// Schema: table `transcription_history`, version 0 to 4 in
// PRAGMA user_version, plus six later text columns that are added whenever
// one is missing, whatever the version. A file from a newer version is
// opened without migrating.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::history {

inline constexpr const char* kLogTarget = "velto_app_lib::managers::history";
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr int kSchemaVersion = 4;
// The table an earlier database layer kept its migration record in.
inline constexpr std::string_view kLegacyTrackingTable = "schema_migrations";

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Statement(Statement&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(st_); }

  // Binding by number (1-based); the first failure is kept and reported by
  // step().
  Statement& bind(int i, std::int64_t v);
  Statement& bind(int i, std::string_view v);
  Statement& bind(int i, const std::optional<std::string>& v);
  Statement& bind_null(int i);

  // Advances: true when a row is ready, false when done; the database's
  // message on failure.
  std::expected<bool, std::string> step();
  // Runs a statement that must not return rows.
  std::expected<void, std::string> run();
  void reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

  // Column access on the current row by name; an error names the column.
  std::expected<int, std::string> column(std::string_view name) const;
  std::expected<std::int64_t, std::string> get_i64(std::string_view name) const;
  std::expected<bool, std::string> get_bool(std::string_view name) const;
  std::expected<std::string, std::string> get_text(std::string_view name) const;
  std::expected<std::optional<std::string>, std::string> get_optional_text(std::string_view name) const;

  sqlite3_stmt* raw() const { return st_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
  std::optional<std::string> bind_error_;
};

class Connection {
 public:
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  std::expected<Statement, std::string> prepare(std::string_view sql);
  // Runs a batch of SQL without parameters.
  std::expected<void, std::string> exec(const std::string& sql);
  // The single integer of a one-row query without parameters.
  std::expected<std::int64_t, std::string> query_i64(std::string_view sql);
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  std::string errmsg() const { return sqlite3_errmsg(db_); }
  sqlite3* raw() const { return db_; }

 private:
  friend std::expected<Connection, std::string> open_connection(const std::filesystem::path& db_path);
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// history::open_connection. The path must be valid UTF-8 without a NUL
// character ("Invalid database path" otherwise).
std::expected<Connection, std::string> open_connection(const std::filesystem::path& db_path);

// What keeps an existing file from serving as the history.
enum class FileProblem {
  Damaged,    // not a database, cut short or malformed (with its journal or log)
  NotAFile,   // a folder, a link, a pipe or another kind of file
  NoAccess,   // this user may not read it
  Busy,       // another program holds it past the busy time-out
  Unreadable, // any other error of the file system or the database
};

struct FileRefusal {
  FileProblem problem = FileProblem::Unreadable;
  // SQLite's or the file system's text ("file is not a database",
  // "database disk image is malformed", "database is locked",
  // "Permission denied (os error 13)", ...).
  std::string message;
};

// Checks, before anything opens it for writing, that the file at `db_path`
// can serve as the history: missing (it is created) or empty, or a regular
// file that SQLite reads as a sound database (PRAGMA quick_check) together
// with its journal or write-ahead log. Nothing is written, moved or removed:
// the files are read through a read-only connection that leaves an existing
// shared-memory index as it is (an index that did not exist is made for the
// check and removed again). A refused file keeps its journal, log and index
// exactly as they were, so the newest committed entries in a log are never
// folded into a damaged file or deleted with it. A file in the middle of a
// rolled-back transaction (a hot journal) is read as SQLite restores it when
// the history opens it for writing.
std::expected<void, FileRefusal> check_database_file(const std::filesystem::path& db_path);

// Creates the database file (0600) when it does not exist yet, so that the
// file and the journal files SQLite derives from it are private.
std::expected<void, std::string> create_private_file(const std::filesystem::path& path);

// Brings the schema up to date (legacy carry-over, numbered migrations, the
// later columns). Logs as the history manager's start does. A failed
// migration batch leaves the file unchanged.
std::expected<void, std::string> migrate(Connection& conn);

// The numbered migrations, in order (index 0 is migration 1).
const std::vector<std::string>& migrations();
// The six columns added when missing, in order.
const std::vector<std::string>& later_columns();

}  // namespace velto::history
