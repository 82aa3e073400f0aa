// Test support for the history: a HistoryManager over a real SQLite file in a
// temporary folder, recorded events, settings held by the test, and raw
// access to the file through a connection of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "managers/history/manager.hpp"
#include "support/temp_dir.hpp"
#include "utils/clock.hpp"

namespace velto::test {

namespace fs = std::filesystem;

struct RecordedEvents {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> list;
  bool fail = false;
  history::EmitFn fn() {
    return [this](std::string_view e, const std::string& p) -> std::expected<void, std::string> {
      std::lock_guard<std::mutex> g(mu);
      if (fail) return std::unexpected(std::string("no window"));
      list.emplace_back(std::string(e), p);
      return {};
    };
  }
  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (auto& [e, p] : list)
      if (e == name) out.push_back(p);
    return out;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return list.size();
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu);
    list.clear();
  }
};

// Raw SQL on the database file, outside the manager.
class RawDb {
 public:
  explicit RawDb(const fs::path& p) {
    if (sqlite3_open(p.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << p;
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      sqlite3_free(err);
    }
  }
  // The first column of every row, as text ("NULL" for null).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string one(const std::string& sql) {
    auto c = column(sql);
    return c.empty() ? "<none>" : c[0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// The neighbours of a history in `dir` kept by the count rule at `limit`
// entries, for a child process the test starts (real clock, no events).
inline history::HistoryDeps count_rule_deps(const char* dir, std::uint64_t limit) {
  return history::HistoryDeps{.data_dir = fs::path(dir),
                              .events = ipc::callback_emitter(nullptr),
                              .settings = [limit] {
                                settings::AppSettings s;
                                s.recording_retention_period = RecordingRetentionPeriod::PreserveLimit;
                                s.history_limit = limit;
                                return s;
                              }};
}

struct HistoryFixture {
  TempDir dir{"velto-history"};
  RecordedEvents events;
  settings::AppSettings settings;
  std::shared_ptr<utils::VirtualClock> clock =
      std::make_shared<utils::VirtualClock>(std::chrono::system_clock::time_point(std::chrono::seconds(1751378700)));
  std::shared_ptr<history::HistoryManager> manager;

  // Retention stays out of the way unless a test chooses a rule.
  HistoryFixture() { settings.recording_retention_period = RecordingRetentionPeriod::Never; }

  fs::path data() const { return dir.path() / "data"; }
  fs::path db_path() const { return data() / "history.db"; }
  fs::path recordings() const { return data() / "recordings"; }

  history::HistoryDeps deps() {
    return history::HistoryDeps{.data_dir = data(),
                                .events = ipc::callback_emitter(events.fn()),
                                .settings = [this] { return settings; },
                                .clock = clock};
  }
  std::expected<std::shared_ptr<history::HistoryManager>, std::string> open() {
    auto m = history::HistoryManager::create(deps());
    if (m) manager = *m;
    return m;
  }
  history::HistoryManager& m() {
    if (!manager) {
      auto r = open();
      if (!r) ADD_FAILURE() << r.error();
    }
    return *manager;
  }
  // A dictation with its recording file, saved at the clock's current time.
  history::HistoryEntry dictation(const std::string& name, const std::string& text = "hello") {
    m();  // the recordings folder exists from here on
    std::ofstream(recordings() / name) << "RIFF";
    auto e = m().save_dictation(name, text, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    if (!e) ADD_FAILURE() << e.error();
    return e ? *e : history::HistoryEntry{};
  }
  void advance_seconds(int s) { clock->set_system_time(clock->system_now() + std::chrono::seconds(s)); }
};

}  // namespace velto::test
