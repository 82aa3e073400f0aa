/*
 * Counts dictated text and time per local day in one JSON file and tracks which days the cloud
 * account has yet to receive. Each change runs under one lock as read_stats, an edit of the copy,
 * then save_over, which needs the state seen by that read to know whether the old file may be
 * replaced. record_dictation marks a day unsynced, unsynced_days hands out a snapshot for the
 * upload, and mark_uploaded clears the days that have not changed since. merge_account_days works
 * on its arguments alone and touches no file.
 */
#include "quib_sync/stats.hpp"

#include <cerrno>
#include <ctime>
#include <mutex>

#include "json/json.hpp"
#include "logging/log.hpp"
#include "portable/portable.hpp"
#include "quib_cloud/runtime.hpp"
#include "quib_sync/sync.hpp"
#include "quib_sync/guarded_file.hpp"
#include "text/text_util.hpp"
#include "utils/utf8.hpp"

namespace velto::quib_stats {

namespace {

// The mutex is not recursive. load and save do not take it, so functions that already hold it can
// call load; a change to the file must hold it from the read to the save.
std::mutex& stats_mutex() {
  static std::mutex m;
  return m;
}

constexpr std::string_view kSaveFailed = "quib_stats: 統計儲存失敗：{}";

bool in_cjk_ranges(char32_t c) {
  // Kana, the ideograph blocks, hangul syllables, compatibility ideographs and the supplementary
  // ideographs. The bounds are inclusive.
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

bool is_word_char(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return text_util::is_alphanumeric(c);
}

// The record together with what the read found. The state and the damage flag must reach save_over
// unchanged, since an empty record alone does not tell a missing file from a broken one.
struct Loaded {
  Stats stats;
  quib_sync::FileState state = quib_sync::FileState::Missing;
  bool damaged = false;
};

Loaded read_stats(const std::filesystem::path& file) {
  Loaded out;
  quib_sync::FileText text = quib_sync::read_file(file);
  out.state = text.state;
  // An oversized file counts as damaged although its content was not decoded, so the next save
  // treats it like one that does not parse.
  out.damaged = text.state == quib_sync::FileState::Oversized;
  if (text.state != quib_sync::FileState::Read) return out;
  if (auto s = from_file_text(text.bytes))
    out.stats = std::move(*s);
  else
    out.damaged = true;
  return out;
}

// Saves after a locked read: damage is moved aside first, an unreadable file
// is never replaced.
std::expected<void, std::string> save_over(const std::filesystem::path& file, const Loaded& before,
                                           const Stats& stats) {
  if (before.damaged)
    log::warn(kLogTarget, "quib_stats: the statistics file could not be read; it is moved to {}.bak", file.string());
  return quib_sync::replace_file(file, before.state, before.damaged, to_file_text(stats));
}

std::optional<std::uint64_t> counter(const json::Value& day, std::string_view key, bool& bad) {
  const json::Value* v = day.find(key);
  // An absent counter is 0 without being an error. A wrong type, a negative number or a fraction
  // sets the flag, which the caller tests once after reading all four counters.
  if (!v) return 0;
  const json::Number* n = v->as_number();
  if (!n || !n->is_unsigned()) {
    bad = true;
    return std::nullopt;
  }
  return n->unsigned_value();
}

void append_day(std::string& out, const DayStats& d) {
  out += "{\"ms\":";
  json::append_unsigned(out, d.ms);
  out += ",\"chars\":";
  json::append_unsigned(out, d.chars);
  out += ",\"count\":";
  json::append_unsigned(out, d.count);
  out += ",\"ai_chars\":";
  json::append_unsigned(out, d.ai_chars);
  out += ",\"hours\":[";
  for (std::size_t i = 0; i < d.hours.size(); ++i) {
    if (i) out += ',';
    json::append_unsigned(out, d.hours[i]);
  }
  out += "]}";
}

// Local date and hour of a wall-clock instant.
std::pair<std::string, unsigned> local_day_and_hour(std::chrono::system_clock::time_point t) {
  // Day and hour come from the same broken-down time, so they cannot fall on different sides of
  // midnight.
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  const long local_seconds = tm.tm_hour * 3600L + tm.tm_min * 60L + tm.tm_sec;
  return {buf, static_cast<unsigned>(local_seconds / 3600)};
}

void log_save_failure(const std::string& why) { log::warn(kLogTarget, kSaveFailed, why); }

}  // namespace

std::uint64_t count_units(std::string_view text) {
  std::uint64_t n = 0;
  bool in_word = false;
  for (char32_t c : text_util::to_char_list(text)) {
    // This test has to come before is_word_char: ideographs and kana are alphabetic too and would
    // otherwise run together into one word. The text "a世界b" gives 4: the letter, two ideographs,
    // and a new word after them.
    if (in_cjk_ranges(c)) {
      ++n;
      in_word = false;
    } else if (is_word_char(c)) {
      if (!in_word) ++n;
      in_word = true;
    } else if (in_word && (c == U'\'' || c == U'-' || c == U'\u2019')) {
      // the word goes on
    } else {
      // A joiner outside a word also ends up here, so a lone hyphen counts nothing and a leading
      // apostrophe does not start a word.
      in_word = false;
    }
  }
  return n;
}

std::string to_file_text(const Stats& stats) {
  std::string out = "{\"days\":{";
  bool first = true;
  // The map and the set iterate in byte order, which for YYYY-MM-DD keys is date order.
  for (const auto& [key, day] : stats.days) {
    if (!first) out += ',';
    first = false;
    json::append_escaped_string(out, key);
    out += ':';
    append_day(out, day);
  }
  out += "},\"unsynced\":[";
  first = true;
  for (const auto& key : stats.unsynced) {
    if (!first) out += ',';
    first = false;
    json::append_escaped_string(out, key);
  }
  out += "]}";
  return out;
}

std::optional<Stats> from_file_text(std::string_view text) {
  auto doc = json::Value::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Stats out;
  // A null member is treated like a missing one; any other type than the expected one rejects the
  // whole text.
  if (const json::Value* days = doc->find("days"); days && !days->is_null()) {
    const json::Object* obj = days->as_object();
    if (!obj) return std::nullopt;
    for (const auto& [key, day] : *obj) {
      if (!day.is_object()) return std::nullopt;
      DayStats d;
      bool bad = false;
      d.ms = counter(day, "ms", bad).value_or(0);
      d.chars = counter(day, "chars", bad).value_or(0);
      d.count = counter(day, "count", bad).value_or(0);
      d.ai_chars = counter(day, "ai_chars", bad).value_or(0);
      // One bad counter rejects the whole file instead of dropping the day, so the next save moves
      // the file aside with its other numbers still in it.
      if (bad) return std::nullopt;
      if (const json::Value* hours = day.find("hours")) {
        const json::Array* a = hours->as_array();
        if (!a || a->size() != 24) return std::nullopt;
        for (std::size_t i = 0; i < 24; ++i) {
          const json::Number* n = (*a)[i].as_number();
          if (!n || !n->is_unsigned()) return std::nullopt;
          // Writes by index into a fresh DayStats, which must therefore start out with 24 hour
          // slots.
          d.hours[i] = n->unsigned_value();
        }
      }
      out.days.emplace(key, std::move(d));
    }
  }
  if (const json::Value* unsynced = doc->find("unsynced"); unsynced && !unsynced->is_null()) {
    const json::Array* a = unsynced->as_array();
    if (!a) return std::nullopt;
    for (const auto& k : *a) {
      const std::string* s = k.as_string();
      if (!s) return std::nullopt;
      out.unsynced.insert(*s);
    }
  }
  return out;
}

std::optional<std::filesystem::path> path(const AppHandle& app) {
  auto dir = portable::app_data_dir(app);
  if (!dir) {
    log::warn(kLogTarget, "quib_stats: 找不到資料夾：{}", dir.error());
    return std::nullopt;
  }
  return *dir / std::string(kFileName);
}

Stats load(const std::filesystem::path& file) { return read_stats(file).stats; }

std::expected<void, std::string> save(const std::filesystem::path& file, const Stats& stats) {
  // Reports the file as missing without looking at it. Code that changes an existing record uses
  // save_over, which passes on the state that was read.
  return quib_sync::replace_file(file, quib_sync::FileState::Missing, false, to_file_text(stats));
}

void record_dictation(const AppHandle& app, std::uint64_t samples_16k, std::string_view text, bool ai_used) {
  const std::uint64_t units = count_units(text);
  // A text without units leaves no trace: neither its duration nor the dictation count is
  // recorded.
  if (units == 0) return;
  const auto [day, hour] = local_day_and_hour(quib_cloud::clock().system_now());
  // Multiplying first keeps fractions of a second: 24,000 samples give 1,500 ms, while dividing
  // first would give 1,000.
  const std::uint64_t ms = samples_16k * 1000 / 16000;
  const auto file = path(app);
  if (!file) return;
  std::expected<void, std::string> saved;
  {
    std::lock_guard<std::mutex> lock(stats_mutex());
    // The file is read again for each dictation and no copy is kept in memory, so changes made by
    // the other functions under the lock are seen.
    Loaded before = read_stats(*file);
    Stats stats = before.stats;
    DayStats& d = stats.days[day];
    d.ms += ms;
    d.chars += units;
    d.count += 1;
    if (ai_used) d.ai_chars += units;
    d.hours[hour] += units;
    // The day becomes unsynced again even if it was uploaded before, because its totals have
    // grown.
    stats.unsynced.insert(day);
    saved = save_over(*file, before, stats);
  }
  if (!saved) {
    log_save_failure(saved.error());
    return;
  }
  // Started after the lock is released and only after a successful save, since the upload reads
  // the days back from the file.
  quib_cloud::sync::spawn_stats_upload();
}

std::vector<StatsDay> local_days(const AppHandle& app) {
  std::vector<StatsDay> out;
  const auto file = path(app);
  if (!file) return out;
  std::lock_guard<std::mutex> lock(stats_mutex());
  for (const auto& [key, d] : load(*file).days)
    out.push_back(StatsDay{key, d.ms, d.chars, d.count, d.ai_chars, d.hours});
  return out;
}

std::vector<std::pair<std::string, DayStats>> unsynced_days(const AppHandle& app) {
  std::vector<std::pair<std::string, DayStats>> out;
  const auto file = path(app);
  if (!file) return out;
  std::lock_guard<std::mutex> lock(stats_mutex());
  const Stats stats = load(*file);
  // A key without stored counters is skipped, as there is nothing to send for it.
  for (const auto& key : stats.unsynced)
    if (auto it = stats.days.find(key); it != stats.days.end()) out.emplace_back(key, it->second);
  return out;
}

void mark_uploaded(const AppHandle& app, const std::vector<std::pair<std::string, DayStats>>& snapshot) {
  const auto file = path(app);
  if (!file) return;
  std::lock_guard<std::mutex> lock(stats_mutex());
  Loaded before = read_stats(*file);
  Stats stats = before.stats;
  // Comparing the counters protects a dictation made during the upload. If 300 characters were
  // sent and the day now holds 320, the day stays unsynced and its new total goes up next time.
  for (const auto& [key, d] : snapshot)
    if (auto it = stats.days.find(key); it != stats.days.end() && it->second == d) stats.unsynced.erase(key);
  if (auto saved = save_over(*file, before, stats); !saved) log_save_failure(saved.error());
}

void mark_all_unsynced(const AppHandle& app) {
  const auto file = path(app);
  if (!file) return;
  std::lock_guard<std::mutex> lock(stats_mutex());
  Loaded before = read_stats(*file);
  Stats stats = before.stats;
  // Clearing first also drops keys that have no stored day.
  stats.unsynced.clear();
  for (const auto& [key, d] : stats.days) stats.unsynced.insert(key);
  if (auto saved = save_over(*file, before, stats); !saved) log_save_failure(saved.error());
}

std::vector<StatsDay> merge_account_days(const std::vector<StatsDay>& account,
                                         const std::vector<std::pair<std::string, DayStats>>& local) {
  std::map<std::string, StatsDay> merged;
  // If the account lists a day twice, the later entry wins.
  for (const auto& d : account) merged[d.day] = d;
  for (const auto& [key, l] : local) {
    auto it = merged.find(key);
    if (it == merged.end())
      it = merged.emplace(key, StatsDay{key, 0, 0, 0, 0, std::vector<std::uint64_t>(24, 0)}).first;
    StatsDay& e = it->second;
    // Both sides hold totals of the same day, so adding them would count dictations twice. An
    // account value of 500 and a local one of 520 give 520, not 1,020.
    e.ms = std::max(e.ms, l.ms);
    e.chars = std::max(e.chars, l.chars);
    e.count = std::max(e.count, l.count);
    e.ai_chars = std::max(e.ai_chars, l.ai_chars);
    // The account may send a day without hours or with another number of them; the list is brought
    // to 24 slots before the hours are compared.
    std::vector<std::uint64_t> hours = e.hours.value_or(std::vector<std::uint64_t>(24, 0));
    hours.resize(24, 0);
    for (std::size_t h = 0; h < 24; ++h) hours[h] = std::max(hours[h], l.hours.size() > h ? l.hours[h] : 0);
    e.hours = std::move(hours);
  }
  std::vector<StatsDay> out;
  out.reserve(merged.size());
  for (auto& [key, d] : merged) out.push_back(std::move(d));
  return out;
}

}  // namespace velto::quib_stats
