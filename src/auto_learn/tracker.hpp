#pragma once
// The auto-learn records: one entry per distinct correction the user made
// after a dictation, with how often it was seen, its newest occurrences and,
// once learned, the term that joined the custom words. Kept in
// "auto_learn_records.json" in the application data folder.
//
// File: pretty JSON (two spaces), top level `version` then `entries`; entries
// by key in byte order, each with all nine members (absent optional strings
// as null); no newline at the end. Reading is lenient where the format allows
// (absent members take defaults, unknown members are skipped, a key given
// twice keeps the later entry) and strict elsewhere (a duplicate member, a
// wrong type, a missing `wrong`/`right`/`latin`/`at`, invalid UTF-8, trailing
// text). A file that does not parse is moved aside to
// "auto_learn_records.json.bak" and the run starts with no entries.
//
// A file that failed to load is never saved over: when it cannot be moved
// aside, each save tries the move again and fails while it does not succeed;
// when it cannot be read at all (an I/O error, not a regular file), no save
// of this run replaces it.
//
// The caller holds the records lock around every use (see auto_learn.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auto_learn/learner.hpp"
#include "data_folder/data_folder.hpp"
#include "ipc/records/records.hpp"
#include "json/json.hpp"

namespace velto::auto_learn {

inline constexpr std::string_view kRecordsFileName = data_folder::kAutoLearnRecords;
inline constexpr std::size_t kMaxOccurrences = 20;

// The entry and occurrence records are the interface's own (one description
// in ipc/records); the file format below writes them in its own pretty form.
using Occurrence = ipc::Occurrence;
using Entry = ipc::Entry;

struct TrackerData {
  std::uint32_t version = 1;
  std::map<std::string, Entry> entries;  // std::string compares bytes
  bool operator==(const TrackerData&) const = default;
};

struct TrackerState {
  std::filesystem::path path;
  TrackerData data;
  // Why the file at `path` must not be replaced yet (see the file comment).
  enum class Hold { None, MoveAside, Unreadable };
  Hold hold = Hold::None;
  std::string hold_reason;  // the error behind `hold`
};

// The payload of "auto-learn-learned".
using LearnedTermEvent = ipc::LearnedTermEvent;

namespace tracker {

json::Result<TrackerData> parse_records(std::string_view text);
std::string write_records(const TrackerData& data);

// Never fails: a missing or unreadable file gives an empty record set; one
// that does not parse is moved to the backup name first (with a warning).
TrackerState load_records(const std::filesystem::path& path);
// Writes the records, after moving a file that did not parse aside when that
// is still to do; refuses (with the reason) to replace a file that failed to
// load.
std::expected<void, std::string> save_records(TrackerState& state);

// Adds the corrections of one finished watch and returns the entries that
// became learned, in order. `now` is the timestamp for every change.
std::vector<LearnedTermEvent> record_corrections(TrackerState& state,
                                                 const std::vector<ObservedCorrection>& corrections,
                                                 std::uint32_t threshold, const std::string& now);

}  // namespace tracker

// {"term":…,"wrong_example":…,"count":…}
std::string to_json(const LearnedTermEvent& e);

}  // namespace velto::auto_learn
