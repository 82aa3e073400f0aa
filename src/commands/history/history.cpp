/*
 * These bodies hand a page's request to the history manager or the transcription job manager and
 * pass on the result or error text. A change to a retention setting is saved first and then
 * applied to the stored entries by a cleanup. Deleting an entry goes through both managers, the
 * job manager first.
 */
#include "commands/history/history.hpp"

#include <fmt/format.h>

#include "settings/settings.hpp"
#include "utils/quote.hpp"
#include "utils/utf8.hpp"

namespace velto::commands::history {

std::expected<PaginatedHistory, std::string> get_history_entries(HistoryManager& history,
                                                                 std::optional<std::int64_t> cursor,
                                                                 std::optional<std::uint64_t> limit) {
  return history.get_history_entries(cursor, limit);
}

std::expected<void, std::string> toggle_history_entry_saved(HistoryManager& history, std::int64_t id) {
  return history.toggle_saved_status(id);
}

std::expected<std::string, std::string> get_audio_file_path(HistoryManager& history, const std::string& file_name) {
  auto path = history.get_audio_file_path(file_name);
  // The reply is written as JSON text, so a path whose bytes are not UTF-8 is refused with the
  // same text as a bad name.
  if (!path || !utils::is_valid_utf8(path->native())) return std::unexpected(std::string(velto::history::kInvalidFilePath));
  return path->string();
}

std::expected<void, std::string> delete_history_entry(HistoryManager& history, TranscriptionJobManager& jobs,
                                                      std::int64_t id) {
  // The job is cancelled before its entry goes. If the delete then fails, the entry stays but the
  // cancel is not undone.
  jobs.cancel(id);
  return history.delete_entry(id);
}

std::expected<void, std::string> update_history_limit(HistoryManager& history, std::uint64_t limit) {
  // A failed save returns before the cleanup, so no entry is removed under a limit that was not
  // stored. A failed cleanup is reported although the new limit is already saved.
  if (auto saved = settings::update([limit](settings::AppSettings& s) { s.history_limit = limit; }); !saved)
    return std::unexpected(saved.error());
  return history.cleanup_old_entries();
}

std::expected<void, std::string> update_recording_retention_period(HistoryManager& history,
                                                                   const std::string& period) {
  // Parsed before the settings are touched, so an unknown name changes nothing.
  auto value = json::from_wire_name<RecordingRetentionPeriod>(period);
  if (!value) return std::unexpected(fmt::format("Invalid retention period: {}", utils::quote_bounded(period)));
  if (auto saved = settings::update([v = *value](settings::AppSettings& s) { s.recording_retention_period = v; });
      !saved)
    return std::unexpected(saved.error());
  return history.cleanup_old_entries();
}

std::expected<HistoryEntry, std::string> transcribe_file(TranscriptionJobManager& jobs, const std::string& path) {
  // Caught here to give the import its own wording; the dispatcher's guard would answer "Command
  // transcribe_file failed" instead.
  try {
    return jobs.queue_file(path);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to read the file: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("Failed to read the file: the import ended abnormally"));
  }
}

std::expected<void, std::string> retry_history_entry_transcription(TranscriptionJobManager& jobs, std::int64_t id) {
  // The reply tells only that enqueue returned, not how the transcription ends.
  jobs.enqueue(id, true);
  return {};
}

std::expected<void, std::string> cancel_history_entry_transcription(TranscriptionJobManager& jobs, std::int64_t id) {
  jobs.cancel(id);
  return {};
}

}  // namespace velto::commands::history
