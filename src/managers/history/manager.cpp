/*
 * Keeps the entries of the history in the database and their recordings in a folder beside it.
 * open() checks, creates and migrates the database, then settles what an ended run left behind: it
 * finishes recorded deletions and turns recordings without a row into entries. Operations on rows
 * open their own connection, and those that add, update, toggle or delete a single entry emit an
 * event once the database has accepted the change. Deletions keep one order: write down the
 * recordings, delete the rows, remove the files, drop the record. The next start relies on that
 * order to tell a deleted recording from an orphan.
 */
#include "managers/history/manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "data_folder/data_folder.hpp"
#include "ipc/events/shell_events.hpp"
#include "json/fields.hpp"
#include "logging/log.hpp"
#include "managers/history/deletions.hpp"
#include "platform/shell/shell.hpp"
#include "portable/portable.hpp"
#include "utils/files.hpp"
#include "utils/quote.hpp"

namespace velto::history {

namespace fs = std::filesystem;

// A name passes when it is a single component that stays inside the recordings folder once joined
// to it. "a/b", ".." and the empty name fail, and so does a name with a NUL, which would cut the
// path short where it is handed on as a C string. "a..b.wav" passes, because dots matter here only
// when they are the whole name.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Accepts "velto-<seconds>.wav" and "velto-<seconds>-<number>.wav" and returns the seconds.
// "velto-1700000000-2.wav" leaves "1700000000-2" between prefix and extension, which splits into
// "1700000000" and "2", so the result is 1700000000. Start-up uses this test to decide which files
// in the folder are dictation recordings, so a change to the pattern changes what is adopted.
std::optional<std::int64_t> dictation_recording_time(std::string_view name) {
  constexpr std::string_view prefix = "velto-", ext = ".wav";
  if (!name.starts_with(prefix) || !name.ends_with(ext)) return std::nullopt;
  // The prefix ends in '-' and the extension starts with '.', so the two cannot overlap in a name
  // that passed the test above, and the subtraction cannot wrap.
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  auto digits = [](std::string_view d) {
    // At most 18 digits fit a 64-bit integer whatever they are, so the conversion at the end
    // cannot overflow and throw.
    return !d.empty() && d.size() <= 18 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view secs = rest.substr(0, rest.find('-'));
  if (!digits(secs)) return std::nullopt;
  // Without a dash the seconds are the whole of `rest` and this test is skipped. With one, digits
  // must follow it: "velto-1700000000-.wav" is refused.
  if (secs.size() < rest.size() && !digits(rest.substr(secs.size() + 1))) return std::nullopt;
  return std::stoll(std::string(secs));
}

namespace {

// Gives the same form as the database layer's messages, for example "Permission denied (os error
// 13)".
std::string fs_error(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// A name from the disk or the database as a log line shows it.
std::string bounded(std::string_view name) { return utils::quote_bounded(name); }

// What a name holds that is not a regular file.
const char* kind_of(mode_t mode) {
  // The mode has to come from lstat(): stat() follows a link and would report its target, so this
  // first case could not be told apart.
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// One line per start for a file the program reads at start that is not
// one it wrote.
void log_left_as_it_is(std::string_view name, mode_t mode) {
  log::warn(kLogTarget, "{} in the recordings folder is {}, not a file this program writes; it is left as it is",
            bounded(name), kind_of(mode));
}

// Built once and shared by the queries that read whole entries. It ends after the column list, so
// a caller appends its own FROM clause, starting with a space or a line break.
const std::string& select_entries() {
  static const std::string s = fmt::format("SELECT {}", kEntryColumns);
  return s;
}

}  // namespace

// ---- Creation --------------------------------------------------------------------

std::expected<std::shared_ptr<HistoryManager>, OpenError> HistoryManager::open(HistoryDeps deps) {
  // The steps build on each other: the folder must exist before its path can be resolved, the file
  // must pass its check before it is created or opened for writing, and the schema must be current
  // before recordings are adopted, because adoption reads and inserts rows. A failure in the check
  // carries the kind of file problem; the other failures carry a message alone.
  utils::require_inputs("HistoryManager", deps.inputs());
  // Callers may leave the settings source and the clock empty; the real ones are filled in here,
  // before the manager is built and starts to use them.
  if (!deps.settings) deps.settings = [] { return settings::get_settings(); };
  if (!deps.clock) deps.clock = utils::real_clock_ptr();
  auto fail = [](std::string message) { return std::unexpected(OpenError{std::move(message), std::nullopt}); };
  std::error_code ec;
  {
    const fs::path recordings = deps.data_dir.value() / data_folder::kRecordings;
    if (!fs::exists(recordings, ec)) {
      fs::create_directories(recordings, ec);
      if (ec) return fail(fs_error(ec));
      // Access is narrowed to the owner just when the folder is created here. A folder that was
      // there before keeps the permissions it has.
      fs::permissions(recordings, fs::perms::owner_all, fs::perm_options::replace, ec);
      log::debug(kLogTarget, "Created recordings directory: {:?}", recordings.string());
    }
  }
  // The folder as the file system resolves it, once, now that it exists: the
  // paths handed out for playback must match the canonical folder the asset
  // scope allows when the data folder is reached through a link (a home
  // folder that is a link to /var/home).
  if (auto canonical = fs::canonical(deps.data_dir.value(), ec); !ec) deps.data_dir = std::move(canonical);
  // Computed again because the data folder may have been replaced by its resolved path just above.
  // Both paths are also taken before `deps` is moved into the manager.
  const fs::path recordings = deps.data_dir.value() / data_folder::kRecordings;
  const fs::path db = deps.data_dir.value() / data_folder::kHistoryDatabase;
  std::shared_ptr<HistoryManager> m(new HistoryManager(std::move(deps), recordings, db));
  log::info(kLogTarget, "Initializing database at {:?}", db.string());
  // Nothing may write to a file (or delete its log) before it is known to
  // be a sound database.
  if (auto r = check_database_file(db); !r)
    return std::unexpected(OpenError{std::move(r.error().message), r.error().problem});
  // Comes after the check and before the first connection, so that SQLite finds a private file
  // instead of creating one with its own default permissions.
  if (auto r = create_private_file(db); !r) return fail(r.error());
  {
    // The inner scope closes this connection before adoption opens its own.
    auto conn = m->connect();
    if (!conn) return fail(conn.error());
    if (auto r = migrate(*conn); !r) return fail(r.error());
  }
  // Returns nothing, so a recording that cannot be adopted does not keep the history from opening.
  m->adopt_orphan_recordings();
  return m;
}

// For callers that need just the text: the kind of file problem that open() reports is dropped
// here.
std::expected<std::shared_ptr<HistoryManager>, std::string> HistoryManager::create(HistoryDeps deps) {
  auto m = open(std::move(deps));
  if (!m) return std::unexpected(std::move(m.error().message));
  return std::move(*m);
}

// Compares the recordings folder with the rows after a start. It first sorts the files into
// deletion records, kept entries and recordings, then reads the file names of the rows, finishes
// old deletions, and finally gives each remaining recording a row. Recordings of dictations
// without text are queued in `untranscribed_`, which take_untranscribed() hands out.
void HistoryManager::adopt_orphan_recordings() {
  std::vector<std::pair<std::string, struct stat>> found;
  // Recordings that have a kept entry beside them.
  std::set<std::string, std::less<>> kept;
  // Deletions an earlier run was ended in.
  std::vector<fs::path> records;
  std::error_code ec;
  for (fs::directory_iterator it(recordings_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    struct stat st {};
    // The program's own files under their names: read only when they are
    // regular files (a link is never followed), anything else is left.
    const bool ours_to_read = is_deletion_record_name(name) ||
                              (name.ends_with(kKeptEntrySuffix) &&
                               dictation_recording_time(std::string_view(name).substr(
                                   0, name.size() - kKeptEntrySuffix.size())));
    if (ours_to_read) {
      if (::lstat(it->path().c_str(), &st) != 0) continue;  // gone meanwhile
      if (!S_ISREG(st.st_mode)) {
        log_left_as_it_is(name, st.st_mode);
      } else if (is_deletion_record_name(name)) {
        records.push_back(it->path());
      } else {
        // Stored without the suffix, so that the set holds recording names and can be compared
        // directly with the rows and with the recordings found.
        kept.insert(name.substr(0, name.size() - kKeptEntrySuffix.size()));
      }
      continue;
    }
    // Files whose names do not fit the dictation pattern are passed over, so audio stored under
    // other names is not turned into entries. The lstat() result is kept with the name, because
    // the size and the modification time are needed later.
    if (!dictation_recording_time(name) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.emplace_back(std::move(name), st);
  }
  // With nothing to settle, no connection is opened.
  if (found.empty() && kept.empty() && records.empty()) return;
  std::set<std::string, std::less<>> named;
  auto list_named = [&]() -> std::expected<void, std::string> {
    auto conn = connect();
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare("SELECT file_name FROM transcription_history");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      if (auto name = st->get_text("file_name")) named.insert(std::move(*name));
    }
  };
  if (auto r = list_named(); !r) {
    // Nothing is removed or added without knowing the rows; the records of
    // unfinished deletions wait for a later start.
    log::warn(kLogTarget, "Could not look for recordings without a history entry: {}", r.error());
    return;
  }
  // Must come before the adoption loop below. A recording whose row is already deleted has no
  // entry, just like an orphan, and without the returned names it would come back into the
  // history.
  const auto deleted = finish_deletions(records, named);
  // A kept entry whose row was stored after all (the program ended before
  // it removed the copy) has served.
  for (const auto& name : kept)
    if (named.contains(name)) forget_kept(name);
  // A folder is listed in no particular order. Sorting by name puts recordings whose seconds have
  // the same number of digits in order of time, so the ids they get rise with the second they were
  // made in, and the pages, which are ordered by id, show them in that order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, st] : found) {
    if (named.contains(name) || deleted.contains(name)) continue;
    const fs::path path = recordings_dir_ / name;
    // 44 bytes are a WAV header without a single sample.
    if (st.st_size <= 44) {
      if (::unlink(path.c_str()) == 0)
        log::info(kLogTarget, "Removed an empty recording without a history entry: {}", bounded(name));
      forget_kept(name);
      continue;
    }
    // read_kept_entry() may find the copy unreadable or gone although it was listed. The recording
    // is then treated like one without a copy.
    std::optional<HistoryEntry> e = kept.contains(name) ? read_kept_entry(name) : std::nullopt;
    const bool kept_entry = e.has_value();
    // A kept entry without text is that of a dictation the program ended
    // before it was transcribed: the recording is transcribed again, and the
    // rest of the entry (its cleanup request, its application) is kept.
    const bool with_text = kept_entry && !e->transcription_text.empty();
    if (!e) {
      e.emplace();
      // The time comes from the name: "velto-1700000000-2.wav" gives 1700000000. Names in `found`
      // have already passed this parser, so the modification time is a fallback that is not
      // reached from here.
      e->timestamp = dictation_recording_time(name).value_or(static_cast<std::int64_t>(st.st_mtime));
    }
    // These three fields are set whatever the kept copy says. The entry must name the file
    // actually found, and with no source name and no saved mark it counts as an ordinary
    // dictation, which the retention rules may remove later.
    e->file_name = name;
    e->saved = false;
    e->source_name.reset();
    auto stored = insert_entry(std::move(*e));
    // One failure ends the adoption, and the remaining recordings stay in the folder with their
    // kept copies. They still have no row, so the next start finds them again.
    if (!stored) {
      log::warn(kLogTarget, "Could not add the recording {} to the history: {}", bounded(name), stored.error());
      return;
    }
    // The copy goes only after the row is stored. If the program ends between the two, the next
    // start finds the name among the rows and removes the copy then.
    if (kept_entry) forget_kept(name);
    if (with_text) {
      log::info(kLogTarget, "Added the recording {} to the history with the entry kept beside it", bounded(name));
    } else if (kept_entry) {
      untranscribed_.push_back(stored->id);
      log::info(kLogTarget, "Added the recording {} to the history with the entry kept beside it, to transcribe it again",
                bounded(name));
    } else {
      untranscribed_.push_back(stored->id);
      log::info(kLogTarget, "Added the recording {} without a history entry to the history, to be transcribed again",
                bounded(name));
    }
  }
}

// Completes deletions that were written down but not finished. For each recording named in a
// record there are three outcomes: its row still exists and the file stays, the file is gone or
// has been replaced and is left out, or it is still the same file and is removed. The result holds
// the names the caller must not adopt, including those whose removal failed.
std::set<std::string, std::less<>> HistoryManager::finish_deletions(
    const std::vector<fs::path>& records, const std::set<std::string, std::less<>>& named) const {
  std::set<std::string, std::less<>> deleted;
  if (records.empty()) return deleted;
  std::size_t removed = 0, stayed = 0;
  for (const auto& record : records) {
    const std::string record_name = bounded(record.filename().string());
    auto bytes = utils::read_regular_file(record, kMaxRecordBytes, utils::Links::Refuse);
    // EFBIG means the file exceeds the largest record this program writes. It is moved aside, so
    // that later starts do not meet it again under a record's name.
    if (!bytes && bytes.error().error == EFBIG) {
      set_aside_record(record);
      continue;
    }
    if (!bytes) {
      log::warn(kLogTarget, "Could not read {}, the record of an unfinished deletion: {}", record_name,
                bytes.error().message);
      continue;
    }
    // A successful read without content means that the record is gone, so there is nothing to
    // finish.
    if (!*bytes) continue;
    const auto read = read_deletion_record_text(**bytes);
    // A file of that name that this program did not write stays as it is.
    if (!read.record) {
      log::warn(kLogTarget, "{} in the recordings folder is not the record of a deletion; it is left as it is",
                record_name);
      continue;
    }
    if (!read.whole)
      log::warn(kLogTarget, "{}, the record of an unfinished deletion, is damaged; only the recordings it names in "
                "full are removed", record_name);
    bool finished = true;
    for (const auto& r : read.recordings) {
      // The rows went in one transaction or not at all: a row still there
      // was never deleted, and its recording stays with it.
      if (named.contains(r.name)) {
        // This also covers a run that ended after the record was written but before the rows were
        // deleted: the rows are all there, the recordings stay, and the record is dropped below.
        ++stayed;
        continue;
      }
      const fs::path path = recordings_dir_ / r.name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) continue;  // removed before the end
        log::warn(kLogTarget, "Could not look at the recording {} of a deleted history entry: {}", bounded(r.name),
                  std::strerror(err));
        // It is unknown whether the file is still there. Listing the name keeps it from being
        // adopted in this start, and the record stays for another try.
        deleted.insert(r.name);
        finished = false;
        continue;
      }
      // Another file has the name now (a newer recording under a freed
      // name): not this deletion's.
      if (!same_file(r, st)) continue;
      // Entered before the removal is tried, so that a recording that cannot be removed is not
      // given a new entry by the caller.
      deleted.insert(r.name);
      if (::unlink(path.c_str()) != 0) {
        log::error(kLogTarget, "Failed to delete the recording {} of a deleted history entry: {}", bounded(r.name),
                   std::strerror(errno));
        finished = false;
        continue;
      }
      ++removed;
      // An entry kept beside it was stored before it was deleted.
      forget_kept(r.name);
    }
    // A record is dropped as a whole or kept as a whole. Going through a kept record again does no
    // harm: recordings already removed are missing by then and are skipped.
    if (!finished) continue;  // tried again at the next start
    if (removed > 0) (void)utils::sync_directory(recordings_dir_);
    if (::unlink(record.c_str()) != 0 && errno != ENOENT)
      log::warn(kLogTarget, "Could not remove {}, the record of a finished deletion: {}", record_name,
                std::strerror(errno));
  }
  log::info(kLogTarget,
            "Finished the deletion of history entries that the last run was ended in: {} recordings removed, {} "
            "kept with entries that were not deleted",
            removed, stayed);
  return deleted;
}

// Writes down the recordings behind `names` before their rows are deleted. Names that are not
// regular files in the folder are left out, so the result can be empty, and then no record exists.
// The caller owns the returned paths and passes them to drop_deletion_records() once the deletion
// is complete or has been given up.
std::expected<std::vector<fs::path>, std::string> HistoryManager::record_deletion(
    const std::vector<std::string_view>& names) const {
  std::vector<DeletedRecording> recordings;
  recordings.reserve(names.size());
  for (const auto name : names)
    if (auto r = describe_recording(recordings_dir_, name)) recordings.push_back(std::move(*r));
  std::vector<fs::path> written;
  // Splits the list at the limit for one record. With 25000 recordings `at` takes the values 0,
  // 10000 and 20000, which gives records of 10000, 10000 and 5000 names.
  for (std::size_t at = 0; at < recordings.size(); at += kMaxRecordingsPerRecord) {
    const std::size_t n = std::min(kMaxRecordingsPerRecord, recordings.size() - at);
    auto record = write_deletion_record(
        recordings_dir_, std::vector<DeletedRecording>(recordings.begin() + static_cast<std::ptrdiff_t>(at),
                                                       recordings.begin() + static_cast<std::ptrdiff_t>(at + n)));
    if (!record) {
      // Nothing has been deleted yet, so the records already written are withdrawn; `false` says
      // that there are no removals to flush first.
      drop_deletion_records(written, false);
      return std::unexpected(fmt::format("Could not prepare the deletion of the recordings: {}", record.error()));
    }
    written.push_back(std::move(*record));
  }
  return written;
}

// `removed` tells whether recordings were unlinked under these records. If so, the folder is
// flushed first: were a record to reach the disk as gone before the removals did, a power loss
// could bring a recording back with nothing to say that it was deleted. When the flush fails, the
// records stay and the next start goes through them.
void HistoryManager::drop_deletion_records(const std::vector<fs::path>& records, bool removed) const {
  if (records.empty()) return;
  // The removals reach the disk before the records go.
  if (removed) {
    if (auto r = utils::sync_directory(recordings_dir_); !r) {
      log::warn(kLogTarget, "The deletion of recordings may not be on the disk yet: {}", r.error().message);
      return;
    }
  }
  for (const auto& record : records)
    if (::unlink(record.c_str()) != 0 && errno != ENOENT)
      log::warn(kLogTarget, "Could not remove {}, the record of a finished deletion: {}",
                bounded(record.filename().string()), std::strerror(errno));
}

void HistoryManager::set_aside_record(const fs::path& record) const {
  // Beside itself under a name no start reads, never over another copy.
  const std::string name = record.filename().string();
  std::optional<utils::FileError> failure;
  // Tries "<name>.bak", then "<name>.1.bak" up to "<name>.99.bak". Only a name already in use
  // leads to another try; a different error would meet the next name as well.
  for (unsigned n = 0; n < 100; ++n) {
    const fs::path aside = recordings_dir_ / (n == 0 ? name + ".bak" : fmt::format("{}.{}.bak", name, n));
    auto moved = utils::move_into_place(record, aside, utils::Replace::Never);
    if (moved) {
      log::warn(kLogTarget, "{} is larger than any record of a deletion ({} bytes at most); it was not read and was "
                "moved to {}", bounded(name), kMaxRecordBytes, bounded(aside.filename().string()));
      return;
    }
    failure = std::move(moved.error());
    if (failure->error != EEXIST) break;
  }
  log::warn(kLogTarget, "{} is larger than any record of a deletion ({} bytes at most); it was not read and could "
            "not be moved aside: {}", bounded(name), kMaxRecordBytes, failure ? failure->message : std::string());
}

// Puts the suffix behind the full file name, extension included, which is the form start-up strips
// again to find the recording. The name is not checked here.
fs::path HistoryManager::kept_entry_path(std::string_view file_name) const {
  return recordings_dir_ / (std::string(file_name) + std::string(kKeptEntrySuffix));
}

// Gives the entry, or none when the copy is gone, is not a regular file or cannot be read as an
// entry. In each of those cases the caller carries on with a fresh entry for the recording.
std::optional<HistoryEntry> HistoryManager::read_kept_entry(const std::string& file_name) const {
  const fs::path path = kept_entry_path(file_name);
  // Far more than any dictation's text.
  constexpr std::uintmax_t kMaxKeptBytes = 64u << 20;
  // The limit is 64 MiB (67108864 bytes). A larger file gives an error here and is handled like an
  // unreadable copy.
  auto bytes = utils::read_regular_file(path, kMaxKeptBytes, utils::Links::Refuse);
  std::string why;
  if (!bytes) {
    // Put in its place since the folder was read: not a file this program
    // wrote, and left as it is.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      log_left_as_it_is(path.filename().string(), st.st_mode);
      return std::nullopt;
    }
    why = bytes.error().message;
  } else if (!*bytes) {
    return std::nullopt;  // gone meanwhile
  } else if (auto e = json::read_record_value_text(**bytes, json::Fields<HistoryEntry>::table); !e) {
    why = e.error().to_string();
  } else {
    return std::move(*e);
  }
  // Set aside rather than dropped: it may hold the only copy of the text.
  fs::path aside = path;
  aside += ".bak";
  std::error_code ec;
  fs::rename(path, aside, ec);
  log::warn(kLogTarget, "The entry kept beside the recording {} cannot be read ({}); it was moved to {} and the "
            "recording is transcribed again", bounded(file_name), why, bounded(aside.filename().string()));
  return std::nullopt;
}

// Stores an entry as a file beside its recording, for the case that its row could not be stored or
// the dictation is not finished. The atomic write leaves a reader with a whole copy or none.
// Start-up picks up copies whose recording name passes dictation_recording_time(); a copy beside
// another name is not looked at there.
std::expected<void, std::string> HistoryManager::keep_for_next_start(const HistoryEntry& entry) const {
  if (!is_plain_file_name(entry.file_name)) return std::unexpected(std::string(kInvalidFilePath));
  const std::string bytes = json::to_pretty([&](json::Writer& w) { json::Codec<HistoryEntry>::write(w, entry); });
  if (auto r = utils::write_file_atomically(kept_entry_path(entry.file_name), bytes, 0600); !r)
    return std::unexpected(std::move(r.error().message));
  return {};
}

// Removes the copy once it is no longer needed. A missing copy is normal, and a failed removal is
// just logged: when the recording has its row, the next start tries again.
void HistoryManager::forget_kept(std::string_view file_name) const {
  if (!is_plain_file_name(file_name)) return;
  const fs::path path = kept_entry_path(file_name);
  // Only a copy this program kept: anything else under the name (a link, a
  // folder) is not one and stays.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    log::warn(kLogTarget, "Could not remove the entry kept beside the recording {}: {}", bounded(file_name),
              std::strerror(errno));
}

// Hands over the ids and leaves the list empty, so the same recording is not queued twice when
// this is called again.
std::vector<std::int64_t> HistoryManager::take_untranscribed() { return std::exchange(untranscribed_, {}); }

std::expected<std::shared_ptr<HistoryManager>, OpenError> HistoryManager::create(
    const platform::shell::AppHandle& app) {
  auto dir = portable::app_data_dir(app);
  if (!dir) return std::unexpected(OpenError{dir.error(), std::nullopt});
  return open({.data_dir = *dir, .events = ipc::app_emitter(app)});
}

// Takes the time from the injected clock, so entries and the age limit of the clean-up share one
// source of time.
std::int64_t HistoryManager::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->system_now().time_since_epoch()).count();
}

// A failure is logged and not passed on, because the change is already in the database by the time
// its event is sent.
void HistoryManager::emit(const HistoryUpdatePayload& payload) const {
  if (auto r = deps_.events(payload); !r) log::error(kLogTarget, "Failed to emit history-updated event: {}", r.error());
}

// Checks the form of the name but not whether the file exists. Names from the rows go through here
// before a recording is removed, which keeps the path inside the recordings folder.
std::expected<fs::path, std::string> HistoryManager::get_audio_file_path(std::string_view file_name) const {
  if (!is_plain_file_name(file_name)) return std::unexpected(std::string(kInvalidFilePath));
  return recordings_dir_ / fs::path(std::string(file_name));
}

// Tells three outcomes apart because the callers treat them differently: Removed needs a flush of
// the folder before the record goes, Missing needs none, and Failed may mean that the record has
// to stay. `retention` changes just the wording and the log lines.
HistoryManager::Removal HistoryManager::remove_recording(std::string_view file_name, bool retention) const {
  auto path = get_audio_file_path(file_name);
  if (!path) {
    log::error(kLogTarget, "Refusing to delete {:?}: not a recording name", bounded(file_name));
    return Removal::Failed;
  }
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return Removal::Missing;  // already gone
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) {
    if (retention)
      log::error(kLogTarget, "Failed to delete WAV file {}: {}", bounded(file_name), fs_error(ec));
    else
      log::error(kLogTarget, "Failed to delete audio file {}: {}", bounded(file_name), fs_error(ec));
    return Removal::Failed;
  }
  if (retention) log::debug(kLogTarget, "Deleted old WAV file: {}", bounded(file_name));
  return Removal::Removed;
}

// ---- Entries -----------------------------------------------------------------------

std::expected<HistoryEntry, std::string> HistoryManager::insert_entry(HistoryEntry e) {
  auto stored = store_entry(std::move(e));
  if (!stored) return std::unexpected(std::move(stored.error().message));
  return std::move(*stored);
}

// Inserts the entry and returns it with its new id. The title is worked out from the timestamp
// here, so a title set by the caller is replaced. The event goes out after the insert has
// succeeded, and it carries the id.
std::expected<HistoryEntry, SaveError> HistoryManager::store_entry(HistoryEntry e) {
  e.title = title_for(e.timestamp);
  auto conn = connect();
  if (!conn) return std::unexpected(SaveError{conn.error()});
  auto failed = [&](std::string message) {
    // The code belongs to the latest call on this connection, so it must be read before anything
    // else uses the connection. The flag marks a database that was locked, as opposed to other
    // failures.
    const int code = sqlite3_errcode(conn->raw());
    return std::unexpected(SaveError{std::move(message), code == SQLITE_BUSY || code == SQLITE_LOCKED});
  };
  auto st = conn->prepare(
      "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
      "post_processed_text, post_process_prompt, post_process_requested, source_name, language, language_source, "
      "app_name, app_label, app_category) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  if (!st) return failed(st.error());
  // The numbers follow the column list of the INSERT, so a new column has to be added in both
  // places. The casts to string_view choose an overload: a plain std::string converts equally well
  // to string_view and to an optional string, and the call would be ambiguous.
  st->bind(1, std::string_view(e.file_name))
      .bind(2, e.timestamp)
      .bind(3, std::int64_t{e.saved})
      .bind(4, std::string_view(e.title))
      .bind(5, std::string_view(e.transcription_text))
      .bind(6, e.post_processed_text)
      .bind(7, e.post_process_prompt)
      .bind(8, std::int64_t{e.post_process_requested})
      .bind(9, e.source_name)
      .bind(10, e.language)
      .bind(11, language_source_name(e.language_source))
      .bind(12, e.app_name)
      .bind(13, e.app_label)
      .bind(14, app_category_name(e.app_category));
  if (auto r = st->run(); !r) return failed(r.error());
  e.id = conn->last_insert_rowid();
  log::debug(kLogTarget, "Saved history entry with id {}", e.id);
  emit(ipc::history_update::Added{e});
  return e;
}

// Stores the dictation and then applies the retention rules. An error from the clean-up is
// returned although the entry is already stored and announced, so an error from this method does
// not mean that the row is missing.
std::expected<HistoryEntry, std::string> HistoryManager::save_dictation(
    std::string file_name, std::string transcription_text, bool post_process_requested,
    std::optional<std::string> post_processed_text, std::optional<std::string> post_process_prompt,
    std::optional<LanguageChoice> language, std::optional<CapturedApp> app) {
  auto stored = store_dictation(std::move(file_name), std::move(transcription_text), post_process_requested,
                                std::move(post_processed_text), std::move(post_process_prompt), std::move(language),
                                std::move(app));
  if (!stored) return std::unexpected(std::move(stored.error().message));
  if (auto r = cleanup_old_entries(); !r) return std::unexpected(r.error());
  return std::move(*stored);
}

// Stores without applying the retention rules and keeps the detail about a locked database, which
// save_dictation() reduces to a message.
std::expected<HistoryEntry, SaveError> HistoryManager::store_dictation(
    std::string file_name, std::string transcription_text, bool post_process_requested,
    std::optional<std::string> post_processed_text, std::optional<std::string> post_process_prompt,
    std::optional<LanguageChoice> language, std::optional<CapturedApp> app) {
  return store_entry(dictation_entry(std::move(file_name), std::move(transcription_text), post_process_requested,
                                     std::move(post_processed_text), std::move(post_process_prompt),
                                     std::move(language), std::move(app)));
}

// Builds the entry without touching the database. Its timestamp is the moment of this call, and
// the id and the title are filled in by store_entry().
HistoryEntry HistoryManager::dictation_entry(std::string file_name, std::string transcription_text,
                                             bool post_process_requested,
                                             std::optional<std::string> post_processed_text,
                                             std::optional<std::string> post_process_prompt,
                                             std::optional<LanguageChoice> language,
                                             std::optional<CapturedApp> app) const {
  HistoryEntry e;
  e.file_name = std::move(file_name);
  e.timestamp = now_seconds();
  e.transcription_text = std::move(transcription_text);
  e.post_process_requested = post_process_requested;
  e.post_processed_text = std::move(post_processed_text);
  e.post_process_prompt = std::move(post_process_prompt);
  if (language) {
    e.language = language->language;
    e.language_source = language->source;
  }
  if (app) {
    e.app_name = app->process_name;
    e.app_label = app->label;
    // A category is kept only together with a process name; an application known just by its label
    // is stored without one.
    if (e.app_name) e.app_category = app->category;
  }
  return e;
}

// The source name is what marks an entry as coming from a file. It exempts the entry from the
// retention rules and keeps it out of get_latest_completed_entry(). The text is empty at first and
// is filled in by update_transcription().
std::expected<HistoryEntry, std::string> HistoryManager::save_file_entry(std::string file_name,
                                                                         std::string source_name) {
  HistoryEntry e;
  e.file_name = std::move(file_name);
  e.timestamp = now_seconds();
  e.source_name = std::move(source_name);
  return insert_entry(std::move(e));
}

// Replaces the text and everything derived from it. Optional arguments that are absent overwrite
// the stored values as well, so a caller that wants to keep the old cleanup result or language
// must pass it again.
std::expected<HistoryEntry, std::string> HistoryManager::update_transcription(
    std::int64_t id, std::string text, std::optional<std::string> post_processed_text,
    std::optional<std::string> post_process_prompt, std::optional<LanguageChoice> language) {
  auto conn = connect();
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->prepare(
      "UPDATE transcription_history SET transcription_text = ?1, post_processed_text = ?2, "
      "post_process_prompt = ?3, language = ?4, language_source = ?5 WHERE id = ?6");
  if (!st) return std::unexpected(st.error());
  std::optional<std::string> lang, source;
  if (language) {
    lang = language->language;
    source = std::string(json::wire_name(language->source));
  }
  st->bind(1, std::string_view(text)).bind(2, post_processed_text).bind(3, post_process_prompt);
  st->bind(4, lang).bind(5, source).bind(6, id);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  // SQLite counts matched rows even when the new values equal the old ones, so zero means that the
  // id does not exist.
  if (conn->changes() == 0) return std::unexpected(fmt::format("History entry {} not found", id));
  // The whole row is read back because the event and the result carry a full entry, including
  // columns this update did not touch, such as the title and the application.
  auto read = conn->prepare(select_entries() + " FROM transcription_history WHERE id = ?1");
  if (!read) return std::unexpected(read.error());
  read->bind(1, id);
  auto row = read->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  auto entry = entry_from_row(*read);
  if (!entry) return entry;
  log::debug(kLogTarget, "Updated transcription for history entry {}", id);
  emit(ipc::history_update::Updated{*entry});
  return entry;
}

namespace {
// Tells an empty result, which is a success without an entry, from a failed query or an unreadable
// row. The statement must be bound and not yet stepped.
std::expected<std::optional<HistoryEntry>, std::string> first_entry(Statement& st) {
  auto row = st.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<HistoryEntry>{};
  auto e = entry_from_row(st);
  if (!e) return std::unexpected(e.error());
  return std::optional<HistoryEntry>(std::move(*e));
}
}  // namespace

std::expected<std::optional<HistoryEntry>, std::string> HistoryManager::get_entry_by_id(std::int64_t id) {
  auto conn = connect();
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->prepare(select_entries() + "\nFROM transcription_history\nWHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  st->bind(1, id);
  return first_entry(*st);
}

// Returns the newest dictation that has text. Entries still waiting for transcription and entries
// made from files are passed over. "Newest" goes by timestamp here, while the pages are ordered by
// id.
std::expected<std::optional<HistoryEntry>, std::string> HistoryManager::get_latest_completed_entry() {
  auto conn = connect();
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->prepare(select_entries() +
                          "\nFROM transcription_history\nWHERE transcription_text != '' AND source_name IS NULL\n"
                          "ORDER BY timestamp DESC\nLIMIT 1");
  if (!st) return std::unexpected(st.error());
  return first_entry(*st);
}

// ---- Commands ------------------------------------------------------------------------

std::expected<PaginatedHistory, std::string> HistoryManager::get_history_entries(
    std::optional<std::int64_t> cursor, std::optional<std::uint64_t> limit) {
  // Reads entries newest id first. With a limit, the cursor is the last id of the previous page
  // and the next page starts below it. Without a limit the cursor is not used and all entries are
  // returned.
  constexpr std::string_view indent = "\n                     ";
  std::string sql = fmt::format("{}{}FROM transcription_history", select_entries(), indent);
  std::int64_t page = 0;
  if (limit) {
    page = static_cast<std::int64_t>(std::min(*limit, kPageCap));
    if (cursor) sql += fmt::format("{}WHERE id < ?1", indent);
    // The limit is the second parameter when a cursor is bound before it and the first otherwise;
    // the binding below must make the same choice.
    sql += fmt::format("{}ORDER BY id DESC{}LIMIT {}", indent, indent, cursor ? "?2" : "?1");
  } else {
    sql += fmt::format("{}ORDER BY id DESC", indent);
  }
  auto conn = connect();
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (limit) {
    if (cursor)
      st->bind(1, *cursor).bind(2, page + 1);
    else
      st->bind(1, page + 1);
  }
  PaginatedHistory out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto e = entry_from_row(*st);
    if (!e) return std::unexpected(e.error());
    out.entries.push_back(std::move(*e));
  }
  // One row more than the page was asked for, just to learn whether another page exists. With a
  // limit of 20 the query asks for 21: if 21 rows come back, the last is dropped and `has_more` is
  // set, and the next page starts with it.
  if (limit && out.entries.size() > static_cast<std::size_t>(page)) {
    out.entries.pop_back();
    out.has_more = true;
  }
  return out;
}

std::expected<void, std::string> HistoryManager::toggle_saved_status(std::int64_t id) {
  auto conn = connect();
  if (!conn) return std::unexpected(conn.error());
  // Flipping the value inside the UPDATE avoids a separate read, between which and the write
  // another connection could change it. RETURNING gives the new value, and no row means that the
  // id does not exist.
  auto st = conn->prepare(
      "UPDATE transcription_history SET saved = CASE WHEN saved THEN 0 ELSE 1 END WHERE id = ?1 RETURNING saved");
  if (!st) return std::unexpected(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  const bool now_saved = sqlite3_column_int64(st->raw(), 0) != 0;
  // The statement is run to its end because its implicit transaction is committed only when it
  // finishes. An error at that point is returned before the event is sent.
  if (auto done = st->step(); !done) return std::unexpected(done.error());
  log::debug(kLogTarget, "Toggled saved status for entry {}: {}", id, now_saved);
  emit(ipc::history_update::Toggled{id});
  return {};
}

// Deletes one entry whether or not it is marked saved, unlike the retention path. The entry is
// read first to learn its file name. An id without a row is not an error: there is no recording to
// record or remove, and the deletion is still reported and announced.
std::expected<void, std::string> HistoryManager::delete_entry(std::int64_t id) {
  auto entry = get_entry_by_id(id);
  if (!entry) return std::unexpected(entry.error());
  auto conn = connect();
  if (!conn) return std::unexpected(conn.error());
  // Prepared before the record is written, so a statement that cannot be prepared leaves no record
  // behind.
  auto st = conn->prepare("DELETE FROM transcription_history WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  // The recording is written down as going before the row goes.
  std::vector<fs::path> record;
  if (*entry) {
    auto recorded = record_deletion({(*entry)->file_name});
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    record = std::move(*recorded);
  }
  st->bind(1, id);
  if (auto r = st->run(); !r) {
    // The row is still there, so its recording must stay and the record is withdrawn.
    drop_deletion_records(record, false);
    return std::unexpected(r.error());
  }
  if (*entry) {
    const Removal removal = remove_recording((*entry)->file_name, false);
    // A recording that stays keeps its record: the next start removes it
    // rather than making it an entry again.
    if (removal != Removal::Failed || !describe_recording(recordings_dir_, (*entry)->file_name))
      drop_deletion_records(record, removal == Removal::Removed);
  }
  log::debug(kLogTarget, "Deleted history entry with id: {}", id);
  emit(ipc::history_update::Deleted{id});
  return {};
}

// ---- Retention -------------------------------------------------------------------------

std::expected<void, std::string> HistoryManager::cleanup_old_entries() {
  const auto s = deps_.settings();
  std::optional<std::int64_t> offset;
  switch (s.recording_retention_period) {
    case RecordingRetentionPeriod::Never: return {};
    case RecordingRetentionPeriod::PreserveLimit: break;
    case RecordingRetentionPeriod::Days3: offset = -kDays3; break;
    case RecordingRetentionPeriod::Weeks2: offset = -kWeeks2; break;
    case RecordingRetentionPeriod::Months3: offset = -kMonths3; break;
  }
  // The periods by age set an offset and leave the count unused; without an offset, the number of
  // dictations decides.
  const std::uint64_t limit = offset ? 0 : deps_.settings().history_limit;
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    auto conn = connect();
    if (!conn) return std::unexpected(conn.error());
    auto st = offset ? conn->prepare("SELECT id, file_name FROM transcription_history WHERE saved = 0 AND "
                                     "source_name IS NULL AND timestamp < ?1")
                     : conn->prepare("SELECT id, file_name FROM transcription_history WHERE saved = 0 AND "
                                     "source_name IS NULL ORDER BY timestamp DESC");
    if (!st) return std::unexpected(st.error());
    // The offset is negative, so the sum is the cut-off: entries older than it are selected, and
    // one with exactly that timestamp is kept.
    if (offset) st->bind(1, now_seconds() + *offset);
    std::uint64_t seen = 0;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = st->get_i64("id");
      if (!id) return std::unexpected(id.error());
      auto name = st->get_text("file_name");
      if (!name) return std::unexpected(name.error());
      // In the count mode the rows come newest first, so the first `limit` are kept. With a limit
      // of 5 and 7 rows, `seen` is 5 and 6 for the last two, and those go. In the age mode the
      // query has already chosen, and each row is taken.
      if (seen++ >= limit || offset) rows.emplace_back(*id, std::move(*name));
    }
  }
  auto removed = delete_entry_and_file(rows);
  if (!removed) return std::unexpected(removed.error());
  if (*removed > 0) {
    if (offset)
      log::debug(kLogTarget, "Cleaned up {} old history entries based on retention period", *removed);
    else
      log::debug(kLogTarget, "Cleaned up {} old history entries by count", *removed);
  }
  return {};
}

// Deletes a batch of rows in one transaction and then their recordings, and returns how many files
// were removed. Files go only after the commit, since a removed file cannot be restored by a
// rollback. The DELETE repeats the conditions of the selection, because an entry may have changed
// since it was chosen.
std::expected<std::size_t, std::string> HistoryManager::delete_entry_and_file(
    const std::vector<std::pair<std::int64_t, std::string>>& entries) {
  if (entries.empty()) return 0;
  auto conn = connect();
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->prepare("DELETE FROM transcription_history WHERE id = ?1 AND saved = 0 AND source_name IS NULL");
  if (!st) return std::unexpected(st.error());
  // The recordings are written down as going before their rows go.
  std::vector<std::string_view> names;
  names.reserve(entries.size());
  for (const auto& [id, name] : entries) names.push_back(name);
  auto record = record_deletion(names);
  if (!record) return std::unexpected(std::move(record.error()));
  // Takes the write lock at once, so a wait for another connection happens here, before the first
  // row is touched, and a refusal leaves just the records to withdraw.
  if (auto r = conn->exec("BEGIN IMMEDIATE"); !r) {
    drop_deletion_records(*record, false);
    return std::unexpected(r.error());
  }
  std::vector<const std::string*> gone;
  std::optional<std::string> failure;
  for (const auto& [id, name] : entries) {
    // The same statement runs once per entry and has to be reset before it can be bound again.
    st->reset();
    st->bind(1, id);
    if (auto r = st->run(); !r) {
      failure = r.error();
      break;
    }
    // An entry marked saved since the selection is left alone.
    if (conn->changes() == 1) gone.push_back(&name);
  }
  // The rows deleted before a failure stay deleted.
  // Whether a failed commit removed the rows is known only once the database
  // is read again: the record stays, and the next start keeps or removes
  // each recording by its row.
  if (auto r = conn->exec("COMMIT"); !r) {
    (void)conn->exec("ROLLBACK");
    return std::unexpected(r.error());
  }
  std::size_t removed = 0;
  bool stuck = false;
  for (const auto* name : gone) {
    const Removal removal = remove_recording(*name, true);
    removed += removal == Removal::Removed ? 1 : 0;
    // A failed removal counts only while a regular file is still there. A folder or a link under
    // the name was not written down by record_deletion(), so keeping the record would not help
    // with it.
    stuck = stuck || (removal == Removal::Failed && describe_recording(recordings_dir_, *name));
  }
  // A recording that stays keeps the record: the next start removes it
  // rather than making it an entry again.
  if (!stuck) drop_deletion_records(*record, removed > 0);
  // Reported last, so that the recordings of the rows deleted before the failing one have been
  // dealt with.
  if (failure) return std::unexpected(*failure);
  return removed;
}

}  // namespace velto::history
