#pragma once
// HistoryManager: the history database "history.db" and the folder
// "recordings" of WAV files beside it, in the application data folder.
//
// Created once at set-up (after the recording manager): creating it makes
// the recordings folder (0700) when missing, checks an existing database
// file without changing it (a file SQLite cannot read is refused and left
// as it is, with its journal or log), creates the database file (0600),
// brings the schema up to date and closes its connection again. It keeps
// only the two paths and its neighbours; every operation opens a connection
// of its own and closes it when it returns, so there is no lock of the
// program's own and concurrent operations are ordered by SQLite alone (each
// waits up to 5000 ms for a lock).
//
// Recordings without an entry: a dictation's recording is written before
// its entry, so a program that ends in between (or a database that refused
// the entry) leaves a recording that no row names. An entry that has to
// wait for the database is kept beside its recording meanwhile
// ("<recording>.entry.json", 0600, the entry's JSON form) and that file is
// removed once the row is stored. Creating the manager turns each such
// dictation recording into an entry: the kept entry when there is one,
// otherwise one with no text. One without text (no kept entry, or one kept
// by a program that ended before the dictation was transcribed) is handed
// out by take_untranscribed() to be transcribed again in the background. An empty
// recording (the disk was full) is removed; a kept entry that cannot be
// read is set aside as "<recording>.entry.json.bak".
//
// The files read at start are the program's own: a kept entry or a
// deletion record is read only when it is a regular file, never through a
// symbolic link. Anything else under such a name (a link, wherever it
// points, a folder, a FIFO, a socket) is left as it is, with one log line
// per start naming it; the recording beside such a kept entry is treated as
// one without a kept entry (transcribed again), since nothing this program
// wrote is in it. A file under a record's name that is larger than any
// record of ours is not read: it is moved aside ("<name>.bak", or
// "<name>.<n>.bak" when that is taken) and the log names the copy. Names
// from the disk or the database are quoted in the log with the bound of
// utils::quote_bounded.
//
// Recording names: a `file_name` is one plain path component inside the
// recordings folder. A name with a separator, "." or "..", or one that is
// empty, is refused ("Invalid file path") wherever a path is made from it,
// so neither the interface nor a tampered database reaches other files.
//
// Deleting (one entry, or retention's many) first writes down which
// recordings are to go (a deletion record in the recordings folder, see
// deletions.hpp), then removes the rows, then the recordings, then the
// record; a recording that cannot be removed is logged and left behind,
// never a reason to keep the row. Retention deletes inside one transaction
// and re-checks, per row, that the entry is still an unsaved dictation.
// Whatever ends the program in between, creating the manager finishes what
// a record names before it looks for recordings without an entry: a
// recording whose row is gone is removed (never made an entry again), one
// whose row is still there (its deletion never reached the database) stays
// with it, and a file that is no longer the recording the record names (a
// newer recording under a freed name) is left alone. A record stays until
// its recordings are gone (a recording that cannot be removed keeps it, and
// keeps that recording from becoming an entry); a database that cannot be
// read leaves every record for a later start.
//
// Events: "history-update-payload" (added, updated, deleted, toggled);
// a failed emission is logged and never fails the operation.
//
// Log target: "velto_app_lib::managers::history". Texts are never logged.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/events/emitter.hpp"
#include "managers/history/database.hpp"
#include "managers/history/entry.hpp"
#include "settings/settings.hpp"
#include "utils/clock.hpp"
#include "utils/inputs.hpp"

namespace velto::platform::shell {
class AppHandle;
}

namespace velto::history {

inline constexpr std::int64_t kDays3 = 259200;
inline constexpr std::int64_t kWeeks2 = 1209600;
inline constexpr std::int64_t kMonths3 = 7776000;
inline constexpr std::uint64_t kPageCap = 100;
inline constexpr std::string_view kInvalidFilePath = "Invalid file path";

// The application a dictation was spoken into.
struct CapturedApp {
  std::optional<std::string> process_name;
  std::optional<std::string> label;
  std::optional<AppCategory> category;
};

using EmitFn = std::function<std::expected<void, std::string>(std::string_view event, const std::string& payload)>;

// Why an entry was not stored: the database's or file system's text, and
// whether another connection held the database past the busy time-out (the
// same save may succeed later).
struct SaveError {
  std::string message;
  bool locked = false;
};

// Why the history could not be opened.
struct OpenError {
  std::string message;  // the database's or file system's text
  // Set when an existing database was refused before anything was written
  // to it: the file, its journal, log and index are exactly as they were.
  std::optional<FileProblem> refused;
};

struct HistoryDeps {
  // The application data folder (holds "history.db" and "recordings").
  utils::Required<std::filesystem::path> data_dir;
  // "history-update-payload" to every window.
  utils::Required<ipc::TypedEmitter> events;
  // The stored settings, read afresh; empty: settings::get_settings.
  utils::Optional<std::function<settings::AppSettings()>> settings;
  // Empty: the real clock.
  utils::Optional<std::shared_ptr<utils::Clock>> clock;

  utils::InputStates inputs() const {
    return {utils::input("data_dir", data_dir), utils::input("events", events), utils::input("settings", settings),
            utils::input("clock", clock)};
  }
};

class HistoryManager {
 public:
  // HistoryManager::new. A required input left empty throws
  // utils::MissingInput.
  static std::expected<std::shared_ptr<HistoryManager>, OpenError> open(HistoryDeps deps);
  // open() with the error's text only.
  static std::expected<std::shared_ptr<HistoryManager>, std::string> create(HistoryDeps deps);
  // For the application: the data folder (portable::app_data_dir: "Data"
  // beside the executable in portable mode) and the shell's events.
  static std::expected<std::shared_ptr<HistoryManager>, OpenError> create(const platform::shell::AppHandle& app);

  const std::filesystem::path& recordings_dir() const { return recordings_dir_; }
  const std::filesystem::path& database_path() const { return db_path_; }
  utils::InputStates inputs() const { return deps_.inputs(); }

  // ---- Entries ----
  // A finished dictation's entry as store_entry() takes it, saved now.
  HistoryEntry dictation_entry(std::string file_name, std::string transcription_text, bool post_process_requested,
                               std::optional<std::string> post_processed_text,
                               std::optional<std::string> post_process_prompt, std::optional<LanguageChoice> language,
                               std::optional<CapturedApp> app) const;
  // Stores a finished dictation's entry (no retention run).
  std::expected<HistoryEntry, SaveError> store_dictation(std::string file_name, std::string transcription_text,
                                                         bool post_process_requested,
                                                         std::optional<std::string> post_processed_text,
                                                         std::optional<std::string> post_process_prompt,
                                                         std::optional<LanguageChoice> language,
                                                         std::optional<CapturedApp> app);
  // store_dictation, then retention; a retention failure is returned
  // although the entry was stored.
  std::expected<HistoryEntry, std::string> save_dictation(std::string file_name, std::string transcription_text,
                                                          bool post_process_requested,
                                                          std::optional<std::string> post_processed_text,
                                                          std::optional<std::string> post_process_prompt,
                                                          std::optional<LanguageChoice> language,
                                                          std::optional<CapturedApp> app);
  std::expected<HistoryEntry, std::string> save_file_entry(std::string file_name, std::string source_name);
  // Stores `entry` (its id and title are replaced) and emits "added".
  std::expected<HistoryEntry, std::string> insert_entry(HistoryEntry entry);
  std::expected<HistoryEntry, SaveError> store_entry(HistoryEntry entry);
  std::expected<HistoryEntry, std::string> update_transcription(std::int64_t id, std::string text,
                                                                std::optional<std::string> post_processed_text,
                                                                std::optional<std::string> post_process_prompt,
                                                                std::optional<LanguageChoice> language);
  std::expected<std::optional<HistoryEntry>, std::string> get_entry_by_id(std::int64_t id);
  std::expected<std::optional<HistoryEntry>, std::string> get_latest_completed_entry();
  // The recordings folder joined with `file_name`, or "Invalid file path"
  // when the name is not one plain component.
  std::expected<std::filesystem::path, std::string> get_audio_file_path(std::string_view file_name) const;

  // ---- Entries that wait for the database ----
  // Keeps `entry` beside its recording until it is stored, so that the next
  // start makes it from the kept file when this run ends first. Replaces an
  // earlier kept copy.
  std::expected<void, std::string> keep_for_next_start(const HistoryEntry& entry) const;
  // Removes the kept copy of the entry of `file_name` (once it is stored).
  void forget_kept(std::string_view file_name) const;
  // The ids of the entries that creating the manager made of recordings
  // without their text, oldest first, once; they are to be transcribed.
  std::vector<std::int64_t> take_untranscribed();

  // ---- Commands ----
  std::expected<PaginatedHistory, std::string> get_history_entries(std::optional<std::int64_t> cursor,
                                                                   std::optional<std::uint64_t> limit);
  // Flips the saved flag in one statement; "Query returned no rows" for an
  // unknown id.
  std::expected<void, std::string> toggle_saved_status(std::int64_t id);
  // Deletes the row, then its recording; emits "deleted" (also for an id
  // that has no row).
  std::expected<void, std::string> delete_entry(std::int64_t id);

  // ---- Retention ----
  std::expected<void, std::string> cleanup_old_entries();
  // Deletes the pairs that are still unsaved dictations, then their
  // recordings; returns the number of recordings removed.
  std::expected<std::size_t, std::string> delete_entry_and_file(
      const std::vector<std::pair<std::int64_t, std::string>>& entries);

  // The current time in whole seconds since the Unix epoch.
  std::int64_t now_seconds() const;
  settings::AppSettings read_settings() const { return deps_.settings(); }

 private:
  HistoryManager(HistoryDeps deps, std::filesystem::path recordings, std::filesystem::path db)
      : deps_(std::move(deps)), recordings_dir_(std::move(recordings)), db_path_(std::move(db)) {}
  std::expected<Connection, std::string> connect() const { return open_connection(db_path_); }
  void emit(const HistoryUpdatePayload& payload) const;
  // Finishes the deletions an earlier run was ended in, then makes entries
  // of the dictation recordings that no row names.
  void adopt_orphan_recordings();
  // Removes the recordings that the deletion records in `records` name and
  // whose rows are gone; returns the names that must not become entries.
  std::set<std::string, std::less<>> finish_deletions(const std::vector<std::filesystem::path>& records,
                                                      const std::set<std::string, std::less<>>& named) const;
  // Writes down the recordings of `names` that are on the disk, before their
  // rows go; the records (several for a large deletion), none when there is
  // no such recording.
  std::expected<std::vector<std::filesystem::path>, std::string> record_deletion(
      const std::vector<std::string_view>& names) const;
  // Removes the records once the recordings they name are gone, after
  // flushing the folder when `removed` files.
  void drop_deletion_records(const std::vector<std::filesystem::path>& records, bool removed) const;
  // Moves a file under a record's name that is too large to be one aside.
  void set_aside_record(const std::filesystem::path& record) const;
  // The kept copy of an entry that the next start makes of `file_name`.
  std::filesystem::path kept_entry_path(std::string_view file_name) const;
  std::optional<HistoryEntry> read_kept_entry(const std::string& file_name) const;
  // Removes a recording that exists; logs a failure (in retention's words
  // when `retention`).
  enum class Removal { Removed, Missing, Failed };
  Removal remove_recording(std::string_view file_name, bool retention) const;

  HistoryDeps deps_;
  std::filesystem::path recordings_dir_;
  std::filesystem::path db_path_;
  std::vector<std::int64_t> untranscribed_;  // set by create, taken once
};

// True when `name` is one plain path component (not empty, ".", "..", and
// without "/" or NUL).
bool is_plain_file_name(std::string_view name);

// The suffix of a kept entry's file beside its recording.
inline constexpr std::string_view kKeptEntrySuffix = ".entry.json";

// The time in a dictation recording's name ("velto-<seconds>.wav" or
// "velto-<seconds>-<n>.wav"), or none for any other name.
std::optional<std::int64_t> dictation_recording_time(std::string_view name);

}  // namespace velto::history
