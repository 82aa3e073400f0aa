// Importing an audio or video file as a history entry with its own recording.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "audio_toolkit/audio/decode.hpp"
#include "audio_toolkit/audio/wav.hpp"
#include "logging/log.hpp"
#include "managers/transcription_jobs/jobs.hpp"
#include "utils/files.hpp"
#include "utils/utf8.hpp"

namespace velto::transcription_jobs {

namespace fs = std::filesystem;

namespace {

// Bounds the search for the partial name and the search for the final name separately.
constexpr int kNameAttempts = 1000;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Moves `from` to `to` unless `to` exists (EEXIST when it does); the new
// name is on the disk when it returns 0.
int place_without_replacing(const fs::path& from, const fs::path& to) {
  auto placed = utils::move_into_place(from, to, utils::Replace::Never);
  return placed ? 0 : placed.error().error;
}

// The name goes into the history entry; the path serves to delete the file if that entry can't be
// saved.
struct Written {
  std::string name;
  fs::path path;
};

// Writes the samples under "<name>.partial" (created exclusively, 0600), then
// gives the file its final name without replacing any file.
std::expected<Written, std::string> write_recording(const fs::path& dir, std::int64_t ms,
                                                    const std::vector<float>& samples) {
  fs::path partial;
  for (int i = 0;; ++i) {
    if (i == kNameAttempts) return std::unexpected(std::string("no free recording file name"));
    // A taken name moves the time stamp on by one: if velto-file-1000.wav.partial exists,
    // velto-file-1001.wav.partial is tried next.
    partial = dir / (import_file_name(ms) + ".partial");
    // O_EXCL makes creating the file the test for a free name, so two imports in the same
    // millisecond can't get the same partial. The descriptor is closed at once because write_wav
    // works by path.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    // Only a taken name is worth another try. Other errors, such as a missing folder, would come
    // back for the next name too.
    if (errno != EEXIST) return std::unexpected(os_error(errno));
    ++ms;
  }
  if (auto w = audio_toolkit::wav::write_wav(partial.string(), samples); !w) {
    TranscriptionJobManager::remove_file(partial);
    return std::unexpected(w.error().message);
  }
  // The search goes on from the time stamp that was free for the partial. The final name may still
  // be taken by an earlier import; then only the target name moves on, so the finished samples
  // aren't written again.
  for (int i = 0; i < kNameAttempts; ++i, ++ms) {
    Written out{import_file_name(ms), {}};
    out.path = dir / out.name;
    const int err = place_without_replacing(partial, out.path);
    if (err == 0) return out;
    if (err != EEXIST) {
      TranscriptionJobManager::remove_file(partial);
      return std::unexpected(os_error(err));
    }
  }
  TranscriptionJobManager::remove_file(partial);
  return std::unexpected(std::string("no free recording file name"));
}

}  // namespace

// remove_unfinished_imports matches this prefix, the digits and the ending, so a change of the
// format has to be made there as well.
std::string import_file_name(std::int64_t unix_ms) { return fmt::format("velto-file-{}.wav", unix_ms); }

// A path that ends in a slash has an empty file name, and then the whole path is used. Path bytes
// need not be UTF-8, so they are converted before the name is stored.
std::string source_name_of(const std::string& path) {
  const auto name = fs::path(path).filename().string();
  return utils::to_valid_utf8(name.empty() ? path : name);
}

// Must not run beside an import, since a partial still being written looks just like one left
// behind. Returns how many files were deleted.
std::size_t TranscriptionJobManager::remove_unfinished_imports(const fs::path& dir) {
  constexpr std::string_view kPrefix = "velto-file-";
  constexpr std::string_view kSuffix = ".wav.partial";
  std::size_t removed = 0;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing; the loop ends and the
  // count so far is returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Prefix and ending take 11 and 12 bytes, so a name needs at least 24 to hold a digit. The
    // length test also keeps the subtraction below from wrapping around.
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
      continue;
    const std::string_view digits(name.data() + kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // lstat looks at the entry itself, so a symbolic link with a matching name is left alone, as
    // is a folder.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      log::warn(kLogTarget, "Failed to remove the unfinished import {}: {}", name, os_error(errno));
    }
  }
  if (removed > 0) log::info(kLogTarget, "Unfinished file imports left by an earlier run removed: {}", removed);
  return removed;
}

// A file that is already gone counts as removed. Other failures are just logged, so callers on an
// error path can still return their own error.
void TranscriptionJobManager::remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  log::error(kLogTarget, "Failed to remove {}: {}", path.string(), os_error(errno));
}

// The steps run in the order decode, write, save the entry, enqueue, so the worker never gets an
// id whose recording isn't yet in place.
std::expected<history::HistoryEntry, std::string> TranscriptionJobManager::queue_file(const std::string& path) {
  std::vector<float> samples;
  // Exceptions from the decoder become an error text here, so a file it can't handle doesn't
  // unwind into the caller.
  try {
    auto decoded = audio_toolkit::decode::decode_audio_file(path);
    if (!decoded) return std::unexpected(decoded.error().full());
    samples = std::move(*decoded);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to read the file: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("Failed to read the file: unknown panic"));
  }
  if (samples.empty()) return std::unexpected(std::string("The file has no audio"));

  auto& hist = *deps_.history;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock->system_now().time_since_epoch()).count();
  auto written = write_recording(hist.recordings_dir(), ms, samples);
  if (!written) return std::unexpected(written.error());

  auto entry = hist.save_file_entry(written->name, source_name_of(path));
  if (!entry) {
    // With no entry pointing to it, the new recording would stay in the folder unused.
    remove_file(written->path);
    return std::unexpected(entry.error());
  }
  log::info(kLogTarget, "Queued file transcription for history entry {}", entry->id);
  // False puts the id in the file queue, which the worker serves after waiting retries.
  enqueue(entry->id, false);
  return entry;
}

}  // namespace velto::transcription_jobs
