#pragma once
// A history entry: one row of `transcription_history` read by column name,
// and the payloads of the "history-update-payload" event.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ipc/records/records.hpp"
#include "json/wire_enums.hpp"
#include "managers/history/database.hpp"

namespace velto::history {

// Every statement that reads whole entries selects exactly these columns.
inline constexpr std::string_view kEntryColumns =
    "id, file_name, timestamp, saved, title, transcription_text, post_processed_text, post_process_prompt, "
    "post_process_requested, source_name, language, language_source, app_name, app_label, app_category";

inline constexpr std::string_view kHistoryEvent = "history-update-payload";

// The entry, its page and the event payload are the interface's records.
using HistoryEntry = ipc::HistoryEntry;
using PaginatedHistory = ipc::PaginatedHistory;  // one page, newest first
using HistoryUpdatePayload = ipc::HistoryUpdatePayload;
using ipc::to_json;

// Reads the current row by column name; NULL in a required column, a
// missing column or a wrong type fails. Unknown enumeration names read as
// absent.
std::expected<HistoryEntry, std::string> entry_from_row(const Statement& row);

// The language a transcription ran in.
struct LanguageChoice {
  std::optional<std::string> language;
  LanguageSource source = LanguageSource::Model;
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
