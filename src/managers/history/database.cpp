#include "managers/history/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "utils/utf8.hpp"

namespace velto::history {

namespace {

std::string sqlite_message(sqlite3* db, int rc) {
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

}  // namespace

// ---- Statement --------------------------------------------------------------------

Statement& Statement::bind(int i, std::int64_t v) {
  if (!bind_error_ && sqlite3_bind_int64(st_, i, v) != SQLITE_OK) bind_error_ = sqlite3_errmsg(db_);
  return *this;
}

Statement& Statement::bind(int i, std::string_view v) {
  if (!bind_error_ && sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    bind_error_ = sqlite3_errmsg(db_);
  return *this;
}

Statement& Statement::bind(int i, const std::optional<std::string>& v) {
  return v ? bind(i, std::string_view(*v)) : bind_null(i);
}

Statement& Statement::bind_null(int i) {
  if (!bind_error_ && sqlite3_bind_null(st_, i) != SQLITE_OK) bind_error_ = sqlite3_errmsg(db_);
  return *this;
}

std::expected<bool, std::string> Statement::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite3_errmsg(db_));
}

std::expected<void, std::string> Statement::run() {
  auto r = step();
  if (!r) return std::unexpected(r.error());
  if (*r) return std::unexpected(std::string("Execute returned results - did you mean to call query?"));
  return {};
}

std::expected<int, std::string> Statement::column(std::string_view name) const {
  const int n = sqlite3_column_count(st_);
  for (int i = 0; i < n; ++i)
    if (name == sqlite3_column_name(st_, i)) return i;
  return std::unexpected(fmt::format("Invalid column name: {}", name));
}

namespace {
std::string type_error(int i, std::string_view name, int type) {
  const char* t = type == SQLITE_NULL ? "Null" : type == SQLITE_INTEGER ? "Integer" : type == SQLITE_FLOAT ? "Real"
                  : type == SQLITE_TEXT ? "Text" : "Blob";
  return fmt::format("Invalid column type {} at index: {}, name: {}", t, i, name);
}
}  // namespace

std::expected<std::int64_t, std::string> Statement::get_i64(std::string_view name) const {
  auto i = column(name);
  if (!i) return std::unexpected(i.error());
  const int type = sqlite3_column_type(st_, *i);
  if (type != SQLITE_INTEGER) return std::unexpected(type_error(*i, name, type));
  return sqlite3_column_int64(st_, *i);
}

std::expected<bool, std::string> Statement::get_bool(std::string_view name) const {
  auto v = get_i64(name);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

std::expected<std::string, std::string> Statement::get_text(std::string_view name) const {
  auto v = get_optional_text(name);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(type_error(*column(name), name, SQLITE_NULL));
  return std::move(**v);
}

std::expected<std::optional<std::string>, std::string> Statement::get_optional_text(std::string_view name) const {
  auto i = column(name);
  if (!i) return std::unexpected(i.error());
  const int type = sqlite3_column_type(st_, *i);
  if (type == SQLITE_NULL) return std::optional<std::string>{};
  if (type != SQLITE_TEXT) return std::unexpected(type_error(*i, name, type));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, *i));
  const int n = sqlite3_column_bytes(st_, *i);
  std::string s(p, static_cast<std::size_t>(n));
  if (!utils::is_valid_utf8(s)) return std::unexpected(fmt::format("Invalid UTF-8 text in column {}", name));
  return std::optional<std::string>(std::move(s));
}

// ---- Connection -------------------------------------------------------------------

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_message(db_, rc));
  return Statement(db_, st);
}

std::expected<void, std::string> Connection::exec(const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string msg = err != nullptr ? err : sqlite_message(db_, rc);
  sqlite3_free(err);
  return std::unexpected(msg);
}

std::expected<std::int64_t, std::string> Connection::query_i64(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  if (sqlite3_column_type(st->raw(), 0) != SQLITE_INTEGER)
    return std::unexpected(type_error(0, sqlite3_column_name(st->raw(), 0), sqlite3_column_type(st->raw(), 0)));
  return sqlite3_column_int64(st->raw(), 0);
}

std::expected<Connection, std::string> open_connection(const std::filesystem::path& db_path) {
  const std::string& p = db_path.native();
  if (p.find('\0') != std::string::npos || !utils::is_valid_utf8(p))
    return std::unexpected(std::string("Invalid database path"));
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(p.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite_message(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(msg);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return Connection(db);
}

std::expected<void, std::string> create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
  ::close(fd);
  return {};
}

// ---- Checking an existing file -------------------------------------------------------

namespace {

constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};

std::string os_error_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

FileRefusal os_refusal(int e) {
  FileProblem problem = FileProblem::Unreadable;
  if (e == EACCES || e == EPERM) problem = FileProblem::NoAccess;
  if (e == ELOOP || e == EISDIR) problem = FileProblem::NotAFile;
  return FileRefusal{problem, os_error_text(e)};
}

FileRefusal damaged(int code) { return FileRefusal{FileProblem::Damaged, sqlite3_errstr(code)}; }

// Size of the file at `p` without following a link; none when it is not there.
std::optional<std::uintmax_t> side_file_size(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

// "file:" URI of `path` (every byte outside the unreserved set escaped) with
// `query`.
std::string file_uri(const std::string& path, std::string_view query) {
  std::string out = "file:";
  for (const unsigned char c : path) {
    if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  out.push_back('?');
  out += query;
  return out;
}

struct Probe {
  int code = SQLITE_OK;  // extended result code
  std::string message;
};

// What a probe reads: every page (PRAGMA quick_check, whose one row is "ok"
// for a sound file), or only the header and the schema, as every later
// operation does first.
enum class Depth { Whole, Schema };

// Opens the file read-only through `query` and reads it to `depth`.
Probe probe(const std::string& path, std::string_view query, Depth depth) {
  sqlite3* db = nullptr;
  const std::string uri = file_uri(path, query);
  int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  bool sound = true;
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (depth == Depth::Schema) {
      rc = sqlite3_exec(db, "PRAGMA user_version; SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    } else {
      sqlite3_stmt* st = nullptr;
      rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
      if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
          const auto* text = sqlite3_column_text(st, 0);
          sound = text != nullptr && std::string_view(reinterpret_cast<const char*>(text)) == "ok";
          rc = sound ? sqlite3_step(st) : SQLITE_DONE;
          // More than one row lists what is wrong.
          if (rc == SQLITE_ROW) sound = false;
          if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
        } else if (rc == SQLITE_DONE) {
          rc = SQLITE_OK;
        }
      }
      sqlite3_finalize(st);
    }
  }
  Probe p;
  if (rc != SQLITE_OK) {
    p.code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    p.message = sqlite_message(db, rc);
  } else if (!sound) {
    p.code = SQLITE_CORRUPT;
    p.message = sqlite3_errstr(SQLITE_CORRUPT);
  }
  sqlite3_close_v2(db);
  return p;
}

FileRefusal probe_refusal(const Probe& p) {
  switch (p.code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    // The log or its index contradicts itself (SQLite gives up after
    // retrying for a while).
    case SQLITE_PROTOCOL:
      return FileRefusal{FileProblem::Damaged, p.message};
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return FileRefusal{FileProblem::Busy, p.message};
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return FileRefusal{FileProblem::NoAccess, p.message};
    default:
      return FileRefusal{FileProblem::Unreadable, p.message};
  }
}

}  // namespace

std::expected<void, FileRefusal> check_database_file(const std::filesystem::path& db_path) {
  const std::string& path = db_path.native();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // a new history
    return std::unexpected(os_refusal(errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(os_refusal(ELOOP));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_refusal(EISDIR));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(FileRefusal{FileProblem::NotAFile, fmt::format("{:?} is not a regular file", path)});
  enum Side { kLog, kIndex, kJournal };
  const std::string sides[] = {path + "-wal", path + "-shm", path + "-journal"};
  bool existed[3];
  for (std::size_t i = 0; i < 3; ++i) existed[i] = side_file_size(sides[i]).has_value();
  const bool hot_journal = side_file_size(sides[kJournal]).value_or(0) > 0;
  const bool log = side_file_size(sides[kLog]).value_or(0) > 0;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::unexpected(os_refusal(errno));
    unsigned char header[100] = {};
    const ssize_t n = st.st_size > 0 ? ::pread(fd, header, sizeof header, 0) : 0;
    const int read_error = errno;
    ::close(fd);
    if (n < 0) return std::unexpected(os_refusal(read_error));
    if (st.st_size == 0) {
      // SQLite treats a log beside an empty file as stale and deletes it.
      if (log)
        return std::unexpected(FileRefusal{
            FileProblem::Damaged, "file is not a database (it is empty, but its write-ahead log is not)"});
      return {};
    }
    if (static_cast<std::size_t>(n) != sizeof header ||
        std::string_view(reinterpret_cast<const char*>(header), kSqliteMagic.size()) != kSqliteMagic)
      return std::unexpected(damaged(SQLITE_NOTADB));
    // A file shorter than the size its header states was cut off, unless a
    // journal or log is there to complete it (the whole read below judges
    // those). The stated size counts only when the header was written by a
    // version that keeps it.
    auto be32 = [&](std::size_t at) {
      return std::uint32_t{header[at]} << 24 | std::uint32_t{header[at + 1]} << 16 | std::uint32_t{header[at + 2]} << 8 |
             std::uint32_t{header[at + 3]};
    };
    const std::uint32_t page = header[16] == 0 && header[17] == 1 ? 65536u : (std::uint32_t{header[16]} << 8 | header[17]);
    const std::uint32_t pages = be32(28);
    if (!hot_journal && !log && be32(24) == be32(92) && pages > 0 &&
        static_cast<std::uintmax_t>(st.st_size) < std::uintmax_t{pages} * page)
      return std::unexpected(damaged(SQLITE_CORRUPT));
  }

  // Every page is read, through the log when there is one. Read-only, and an
  // existing shared-memory index only read, so nothing of the three files
  // changes; without an index SQLite builds one from the log for this
  // connection, and it is removed again below.
  Probe p = probe(path, existed[kIndex] ? "mode=ro&readonly_shm=1" : "mode=ro", Depth::Whole);
  const int primary = p.code & 0xff;
  if ((primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN) && !hot_journal) {
    // The log cannot be read this way (the folder or the index may not be
    // written): the file itself must still be readable, and sound when it
    // is all there is.
    p = probe(path, "immutable=1", log ? Depth::Schema : Depth::Whole);
  } else if (primary == SQLITE_READONLY) {
    // A journal to roll back: SQLite restores the file from it when the
    // history opens it for writing.
    p = Probe{};
  }
  if (!existed[kIndex]) ::unlink(sides[kIndex].c_str());
  for (const Side side : {kLog, kJournal}) {
    // A log or journal that the read-only connection created holds nothing.
    if (!existed[side] && side_file_size(sides[side]).value_or(1) == 0) ::unlink(sides[side].c_str());
  }
  if (p.code != SQLITE_OK) return std::unexpected(probe_refusal(p));
  return {};
}

// ---- Schema -------------------------------------------------------------------------

const std::vector<std::string>& migrations() {
  static const std::vector<std::string> m{
      "CREATE TABLE IF NOT EXISTS transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "file_name TEXT NOT NULL, timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, "
      "title TEXT NOT NULL, transcription_text TEXT NOT NULL);",
      "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;",
      "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;",
      "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;",
  };
  return m;
}

const std::vector<std::string>& later_columns() {
  static const std::vector<std::string> c{"source_name", "language", "language_source",
                                          "app_name",    "app_label", "app_category"};
  return c;
}

namespace {

std::expected<int, std::string> user_version(Connection& conn) {
  auto v = conn.query_i64("PRAGMA user_version");
  if (!v) return std::unexpected(v.error());
  return static_cast<int>(*v);
}

// Carries the earlier database layer's migration record over to
// user_version: its highest successful version, when user_version is still 0
// or less. A missing or unreadable tracking table is no record; a failed read
// of user_version or a failed assignment is returned.
std::expected<void, std::string> carry_over_legacy_version(Connection& conn) {
  auto exists = conn.prepare("SELECT COUNT(*) > 0 FROM sqlite_master WHERE type='table' AND name=?1");
  if (!exists) return {};
  exists->bind(1, kLegacyTrackingTable);
  auto row = exists->step();
  if (!row || !*row || sqlite3_column_int64(exists->raw(), 0) == 0) return {};
  auto current = user_version(conn);
  if (!current) return std::unexpected(current.error());
  if (*current > 0) return {};
  auto highest = conn.query_i64(fmt::format("SELECT COALESCE(MAX(version), 0) FROM {} WHERE success = 1",
                                            kLegacyTrackingTable));
  if (!highest || *highest <= 0 || *highest > INT32_MAX) return {};
  log::info(kLogTarget, "Converting the migration record of the earlier database layer at version {}", *highest);
  if (auto r = conn.exec(fmt::format("PRAGMA user_version = {}", *highest)); !r) return r;
  log::info(kLogTarget, "Migration tracking converted: user_version set to {}", *highest);
  return {};
}

std::expected<void, std::string> run_migrations(Connection& conn, int from) {
  if (from == kSchemaVersion) return {};
  if (from > kSchemaVersion) {
    log::warn(kLogTarget, "history.db is from a newer version of Velto; opening it without migrating");
    return {};
  }
  if (auto r = conn.exec("BEGIN"); !r) return r;
  const auto& m = migrations();
  for (int v = std::max(from, 0); v < kSchemaVersion; ++v) {
    if (auto r = conn.exec(m[static_cast<std::size_t>(v)]); !r) {
      (void)conn.exec("ROLLBACK");
      return r;
    }
  }
  if (auto r = conn.exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion)); !r) {
    (void)conn.exec("ROLLBACK");
    return r;
  }
  if (auto r = conn.exec("COMMIT"); !r) {
    (void)conn.exec("ROLLBACK");
    return r;
  }
  return {};
}

std::expected<void, std::string> add_missing_columns(Connection& conn) {
  for (const auto& name : later_columns()) {
    auto st = conn.prepare("SELECT COUNT(*) > 0 FROM pragma_table_info('transcription_history') WHERE name = ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, std::string_view(name));
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row && sqlite3_column_int64(st->raw(), 0) != 0) continue;
    if (auto r = conn.exec(fmt::format("ALTER TABLE transcription_history ADD COLUMN {} TEXT", name)); !r) return r;
    log::info(kLogTarget, "Added the {} column to transcription history", name);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> migrate(Connection& conn) {
  if (auto r = carry_over_legacy_version(conn); !r) return r;
  auto before = user_version(conn);
  if (!before) return std::unexpected(before.error());
  log::debug(kLogTarget, "Database version before migration: {}", *before);
  if (auto r = run_migrations(conn, *before); !r) return r;
  if (auto r = add_missing_columns(conn); !r) return r;
  // An earlier build of this program switched the file to a write-ahead
  // log; it goes back to SQLite's default journal (the log is folded into
  // the file first). A file from a newer version keeps the mode it has.
  if (*before <= kSchemaVersion) {
    bool wal = false;
    if (auto mode = conn.prepare("PRAGMA journal_mode"); mode && mode->step().value_or(false)) {
      const auto* text = sqlite3_column_text(mode->raw(), 0);
      wal = text != nullptr && std::string_view(reinterpret_cast<const char*>(text)) == "wal";
    }
    if (wal) {
      if (auto r = conn.exec("PRAGMA journal_mode=DELETE"); !r) {
        // A file that turns out damaged here is not used; a lock held by
        // another program only delays the switch to the next start.
        const int code = sqlite3_errcode(conn.raw());
        if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return r;
        log::warn(kLogTarget, "The history database keeps its write-ahead log for now: {}", r.error());
      }
    }
  }
  auto after = user_version(conn);
  if (!after) return std::unexpected(after.error());
  if (*before < *after)
    log::info(kLogTarget, "Database migrated from version {} to {}", *before, *after);
  else
    log::debug(kLogTarget, "Database already at latest version {}", *after);
  return {};
}

}  // namespace velto::history
