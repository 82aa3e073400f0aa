// History database files as the tests need them: a database whose newest
// entry is only in its write-ahead log (as a program that was ended before
// folding the log back leaves it), a file of random bytes, and the bytes of
// a database with its journal, log and index, to show they did not change.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "support/read_file.hpp"

namespace velto::test {

// A history database with two entries, "first" and "newest", where "newest"
// was committed only to the write-ahead log "<db>-wal"; its index "<db>-shm"
// is kept unless `keep_index` is false. `filler` entries of 300 characters
// after "first" make the file that many pages longer (a log-mode history of
// some age, where most pages are in the file and not in the log).
inline void history_with_unfolded_log(const std::filesystem::path& db, bool keep_index = true, int filler = 0) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  auto exec = [&](const char* sql) { sqlite3_exec(h, sql, nullptr, nullptr, nullptr); };
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA wal_autocheckpoint=0");
  exec("CREATE TABLE IF NOT EXISTS transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT "
       "NULL, timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, transcription_text "
       "TEXT NOT NULL)");
  exec("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES "
       "('velto-1.wav', 1700000000, 't', 'first')");
  const std::string fill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(filler) +
      ") INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) SELECT 'velto-f.wav', "
      "1700000000, 't', printf('%.*c', 300, 'x') FROM n";
  if (filler > 0) exec(fill.c_str());
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  exec("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES "
       "('velto-2.wav', 1700000001, 't', 'newest')");
  // Closing would fold the log into the file and delete it.
  sqlite3_db_config(h, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close(h);
  if (!keep_index) std::filesystem::remove(db.string() + "-shm");
}

// Cuts the file to a third of its size, as a copy or a disk that gave up
// part way leaves it.
inline void cut_to_a_third(const std::filesystem::path& p) {
  std::filesystem::resize_file(p, std::filesystem::file_size(p) / 3);
}

inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The bytes of the database and of each of its journal, log and index
// (none when missing).
inline std::map<std::string, std::optional<std::string>> database_files(const std::filesystem::path& db) {
  std::map<std::string, std::optional<std::string>> out;
  for (const char* side : {"", "-wal", "-shm", "-journal"}) {
    const std::filesystem::path p = db.string() + side;
    std::error_code ec;
    out[side] = std::filesystem::is_regular_file(p, ec) ? std::optional<std::string>(read_file(p)) : std::nullopt;
  }
  return out;
}

}  // namespace velto::test
