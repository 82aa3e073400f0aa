#pragma once
// Bodies of the history page's commands: listing, marking, playing back and
// deleting entries, the two retention settings, importing a file, and
// retrying or cancelling a background transcription. The dispatcher decodes
// the arguments (camelCase keys), looks up the managers and replies with the
// result's JSON form or the error text.
//
//   get_history_entries                {cursor?: i64, limit?: u64} -> PaginatedHistory
//   toggle_history_entry_saved         {id: i64} -> null
//   get_audio_file_path                {fileName: string} -> string
//   delete_history_entry               {id: i64} -> null
//   update_history_limit               {limit: u64} -> null
//   update_recording_retention_period  {period: string} -> null
//   transcribe_file                    {path: string} -> HistoryEntry (run on the blocking pool)
//   retry_history_entry_transcription  {id: i64} -> null (synchronous)
//   cancel_history_entry_transcription {id: i64} -> null (synchronous)

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "managers/history/manager.hpp"
#include "managers/transcription_jobs/jobs.hpp"

namespace velto::commands::history {

using velto::history::HistoryEntry;
using velto::history::HistoryManager;
using velto::history::PaginatedHistory;
using velto::transcription_jobs::TranscriptionJobManager;

std::expected<PaginatedHistory, std::string> get_history_entries(HistoryManager& history,
                                                                 std::optional<std::int64_t> cursor,
                                                                 std::optional<std::uint64_t> limit);
std::expected<void, std::string> toggle_history_entry_saved(HistoryManager& history, std::int64_t id);
// "Invalid file path" for a name that is not one plain component or a path
// that is not valid UTF-8.
std::expected<std::string, std::string> get_audio_file_path(HistoryManager& history, const std::string& file_name);
// Cancels any job of the entry first, whether or not the entry exists.
std::expected<void, std::string> delete_history_entry(HistoryManager& history, TranscriptionJobManager& jobs,
                                                      std::int64_t id);
std::expected<void, std::string> update_history_limit(HistoryManager& history, std::uint64_t limit);
// "Invalid retention period: {period}" for any text but the five names.
std::expected<void, std::string> update_recording_retention_period(HistoryManager& history,
                                                                   const std::string& period);
// Blocking: decodes and stores the file. A fault that escapes the import is
// replied as "Failed to read the file: {}".
std::expected<HistoryEntry, std::string> transcribe_file(TranscriptionJobManager& jobs, const std::string& path);
std::expected<void, std::string> retry_history_entry_transcription(TranscriptionJobManager& jobs, std::int64_t id);
std::expected<void, std::string> cancel_history_entry_transcription(TranscriptionJobManager& jobs, std::int64_t id);

}  // namespace velto::commands::history
