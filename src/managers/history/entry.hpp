#pragma once
// A history entry: one row of `transcription_history` read by column name,
// its JSON form for replies and events, and the payloads of the
// "history-update-payload" event.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/wire_enums.hpp"
#include "managers/history/database.hpp"

namespace velto::history {

// Every statement that reads whole entries selects exactly these columns.
inline constexpr std::string_view kEntryColumns =
    "id, file_name, timestamp, saved, title, transcription_text, post_processed_text, post_process_prompt, "
    "post_process_requested, source_name, language, language_source, app_name, app_label, app_category";

inline constexpr std::string_view kHistoryEvent = "history-update-payload";

struct HistoryEntry {
  std::int64_t id = 0;
  std::string file_name;
  std::int64_t timestamp = 0;  // seconds since the Unix epoch
  bool saved = false;
  std::string title;
  std::string transcription_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  bool post_process_requested = false;
  std::optional<std::string> source_name;
  std::optional<std::string> language;
  std::optional<LanguageSource> language_source;
  std::optional<std::string> app_name;
  std::optional<std::string> app_label;
  std::optional<AppCategory> app_category;

  // Reads the current row by column name; NULL in a required column, a
  // missing column or a wrong type fails. Unknown enumeration names read as
  // absent.
  static std::expected<HistoryEntry, std::string> from_row(const Statement& row);

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// The fifteen fields in order; absent values as null.
void write_json(json::Writer& w, const HistoryEntry& e);
std::string to_json(const HistoryEntry& e);

// The language a transcription ran in.
struct LanguageChoice {
  std::optional<std::string> language;
  LanguageSource source = LanguageSource::Model;
};

// One page of the history, newest first.
struct PaginatedHistory {
  std::vector<HistoryEntry> entries;
  bool has_more = false;
  // {"entries":[...],"has_more":..}
  std::string to_json() const;
};

// "history-update-payload" payloads.
std::string added_payload(const HistoryEntry& e);
std::string updated_payload(const HistoryEntry& e);
std::string deleted_payload(std::int64_t id);
std::string toggled_payload(std::int64_t id);

// The entry's title for a timestamp: "%B %e, %Y - %l:%M%p" in local time
// (C locale names), or "Recording {timestamp}" when it is no representable
// date.
std::string title_for(std::int64_t timestamp);

// Stored names of the two enumerations (absent stays absent).
std::optional<std::string> language_source_name(const std::optional<LanguageSource>& s);
std::optional<std::string> app_category_name(const std::optional<AppCategory>& c);

}  // namespace velto::history
