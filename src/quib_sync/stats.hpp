#pragma once
// Usage statistics per local calendar day: "quib_stats.json" in the
// application data folder, whether or not the user has a cloud account.
//
// The file is one compact JSON object:
//   {"days":{"2026-12-13":{"ms":2000,"chars":2,"count":1,"ai_chars":0,
//    "hours":[0,...24 values]}},"unsynced":["2026-12-13"]}
// "days" ascending by key, "unsynced" ascending. Reading accepts members in
// any order and skips unknown ones; a missing "days"/"unsynced" is empty, a
// missing counter 0, a missing "hours" 24 zeros; a counter that is not a
// non-negative integer, or "hours" that is not exactly 24 of them, makes the
// whole file unreadable.
//
// Damage is never saved over: a file that cannot be decoded reads as empty
// and is moved aside (to "quib_stats.json.bak") before the next save writes
// a new one; a file that cannot be read at all (an I/O error other than its
// absence) is left alone and nothing is saved while it stays so. Saves go
// through the one atomic writer (sibling temporary file, flush, rename).
//
// Units of a text (the counting rule): each CJK ideograph, kana or hangul
// syllable is one unit; each run of word characters (letters, digits, any
// Alphabetic or numeric code point) is one unit, with ', - and U+2019 inside
// a word continuing it ("don't", "well-known"); everything else counts
// nothing.
//
// One process-wide lock serialises every load-change-save of the file.
// Nothing here fails towards its caller: failures are logged under
// "velto_app_lib::quib_stats".

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "ipc/records/records.hpp"
#include "platform/shell/shell.hpp"

namespace velto::quib_stats {

using platform::shell::AppHandle;
using ipc::DayStats;
using ipc::StatsDay;

inline constexpr std::string_view kFileName = data_folder::kStats;
inline constexpr const char* kLogTarget = "velto_app_lib::quib_stats";

struct Stats {
  std::map<std::string, DayStats> days;
  std::set<std::string> unsynced;
  friend bool operator==(const Stats&, const Stats&) = default;
};

// Units of `text` (see the header comment).
std::uint64_t count_units(std::string_view text);

// The file's text for `stats`, and the reverse (nothing when undecodable).
std::string to_file_text(const Stats& stats);
std::optional<Stats> from_file_text(std::string_view text);

// The path of the file, or nothing (logged) when the data folder cannot be
// resolved.
std::optional<std::filesystem::path> path(const AppHandle& app);
// The file's record; empty when missing, unreadable or undecodable.
Stats load(const std::filesystem::path& file);
// Writes `stats` (creating the folder); the error's text on failure.
std::expected<void, std::string> save(const std::filesystem::path& file, const Stats& stats);

// One dictation with a non-empty final text: counts it under the local day
// and hour of now (the cloud clock's wall time in the local time zone) and
// starts the debounced statistics upload once the file is saved.
void record_dictation(const AppHandle& app, std::uint64_t samples_16k, std::string_view text, bool ai_used);

// Every stored day, ascending, each with its 24 hours.
std::vector<StatsDay> local_days(const AppHandle& app);
// The unsynced days that have counters, ascending.
std::vector<std::pair<std::string, DayStats>> unsynced_days(const AppHandle& app);
// Drops from the unsynced set each day of `snapshot` whose stored counters
// still equal the snapshot's.
void mark_uploaded(const AppHandle& app, const std::vector<std::pair<std::string, DayStats>>& snapshot);
// Every stored day becomes unsynced.
void mark_all_unsynced(const AppHandle& app);
// The account's days with the local ones folded in (larger value wins for
// each counter and hour), ascending by day.
std::vector<StatsDay> merge_account_days(const std::vector<StatsDay>& account,
                                         const std::vector<std::pair<std::string, DayStats>>& local);

}  // namespace velto::quib_stats
