// A large history for the benchmarks: `n` dictation rows, one second apart,
// written straight into the database in one transaction.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace velto::bench {

inline bool fill_history(const std::filesystem::path& db_path, int n) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
                     "VALUES (?1, ?2, 'title', 'some dictated text of a typical length for one entry')",
                     -1, &st, nullptr);
  for (int i = 0; i < n; ++i) {
    const std::string name = "velto-" + std::to_string(i) + ".wav";
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, 1700000000 + i);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace velto::bench
