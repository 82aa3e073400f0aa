/*
 * Turns a list of recordings due for deletion into a small text record, stores it in the
 * recordings folder and reads such text back. A file's identity is captured by
 * describe_recording(), serialized by deletion_record_text() and published by
 * write_deletion_record(). On the way back, read_deletion_record_text() parses line by line and
 * same_file() tells whether a file found later is still the one noted. Writer and parser share the
 * constants below, so the format must change in both together.
 */
#include "managers/history/deletions.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "utils/files.hpp"

namespace velto::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "velto deletion 1";
constexpr std::string_view kEnd = "end ";
constexpr std::string_view kPrefix = "deleting-";
constexpr std::string_view kSuffix = ".journal";
static_assert(kHeader.size() + 1 == 17, "kMaxRecordBytes counts the header line");

// A name a recording in the folder can have, on one line.
bool plain_line_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\n\0", 3)) == std::string_view::npos;
}

// A whole unsigned decimal number of T's range (no sign, no spaces).
template <typename T>
std::optional<T> number(std::string_view digits) {
  // Twenty digits is the length of the largest 64-bit unsigned value; from_chars still refuses a
  // number of that length that overflows T.
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Splits off the text up to the first space.
std::optional<std::string_view> field(std::string_view& line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view f = line.substr(0, space);
  line.remove_prefix(space + 1);
  return f;
}

// The three field() calls must stay in this order, as each one cuts its part off the front of the
// line. What remains is the name, spaces included: "12 3400 1700000000.000000005 a b.wav" gives
// inode 12, size 3400, 5 nanoseconds and the name "a b.wav".
std::optional<DeletedRecording> read_line(std::string_view line) {
  auto inode = field(line);
  auto size = field(line);
  auto modified = field(line);
  if (!inode || !size || !modified || !plain_line_name(line)) return std::nullopt;
  const auto dot = modified->find('.');
  // Exactly nine digits must follow the dot, matching the zero padding of the writer; a shortened
  // fraction would otherwise read as a different nanosecond count.
  if (dot == std::string_view::npos || modified->size() - dot - 1 != 9) return std::nullopt;
  DeletedRecording r;
  auto i = number<std::uint64_t>(*inode);
  auto s = number<std::int64_t>(*size);
  auto sec = number<std::int64_t>(modified->substr(0, dot));
  auto ns = number<std::int64_t>(modified->substr(dot + 1));
  if (!i || !s || !sec || !ns) return std::nullopt;
  r.name = std::string(line);
  r.inode = *i;
  r.size = *s;
  r.modified_s = *sec;
  r.modified_ns = *ns;
  return r;
}

}  // namespace

std::optional<DeletedRecording> describe_recording(const fs::path& folder, std::string_view name) {
  if (!plain_line_name(name)) return std::nullopt;
  struct stat st {};
  const fs::path path = folder / fs::path(std::string(name));
  // lstat() does not follow a symbolic link, so a link is refused here instead of being described
  // by its target.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return DeletedRecording{std::string(name), static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// The name is not compared, so the caller has to take `st` from the path that r.name stands for.
// Size and time are checked too because a file system can give a freed inode number to a new file.
bool same_file(const DeletedRecording& r, const struct stat& st) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_ino) == r.inode &&
         static_cast<std::int64_t>(st.st_size) == r.size &&
         static_cast<std::int64_t>(st.st_mtim.tv_sec) == r.modified_s &&
         static_cast<std::int64_t>(st.st_mtim.tv_nsec) == r.modified_ns;
}

// Names are written unchecked: they must have passed the test in describe_recording(), since a
// line break inside one would split its line in two.
std::string deletion_record_text(const std::vector<DeletedRecording>& recordings) {
  std::string out;
  out.reserve(32 + recordings.size() * 64);
  out += kHeader;
  out += '\n';
  for (const auto& r : recordings)
    fmt::format_to(std::back_inserter(out), "{} {} {}.{:09} {}\n", r.inode, r.size, r.modified_s, r.modified_ns,
                   r.name);
  fmt::format_to(std::back_inserter(out), "{}{}\n", kEnd, recordings.size());
  return out;
}

ReadDeletionRecord read_deletion_record_text(std::string_view text) {
  ReadDeletionRecord out;
  bool header = false, damaged = false;
  std::optional<std::size_t> count;
  std::size_t at = 0;
  for (bool first = true; at < text.size(); first = false) {
    const auto nl = text.find('\n', at);
    // A last line without its line break was cut short.
    if (nl == std::string_view::npos) {
      damaged = true;
      break;
    }
    const std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    if (first && line == kHeader) {
      header = true;
      continue;
    }
    if (count) {
      damaged = true;  // anything after the closing count
      continue;
    }
    // A recording line starts with its inode's digits, so it cannot be mistaken for the closing
    // line, even when the name itself begins with "end ".
    if (line.starts_with(kEnd)) {
      count = number<std::size_t>(line.substr(kEnd.size()));
      if (!count) damaged = true;
      continue;
    }
    // A bad line does not stop the reading; the good lines around it are still returned, and only
    // `whole` turns false.
    if (auto r = read_line(line))
      out.recordings.push_back(std::move(*r));
    else
      damaged = true;
  }
  out.record = header;
  // The count exposes lines that vanished without leaving a broken one: two recordings followed by
  // "end 3" give record true and whole false.
  out.whole = header && !damaged && count && *count == out.recordings.size();
  return out;
}

bool is_deletion_record_name(std::string_view name) {
  // The strict comparison demands at least one character between prefix and suffix, so
  // "deleting-.journal" is refused.
  return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

std::expected<fs::path, std::string> write_deletion_record(const fs::path& folder,
                                                           const std::vector<DeletedRecording>& recordings) {
  // Numbers the records of this process; the process id tells runs apart.
  static std::atomic<std::uint64_t> next{0};
  if (recordings.size() > kMaxRecordingsPerRecord)
    return std::unexpected(fmt::format("a record of a deletion names at most {} recordings", kMaxRecordingsPerRecord));
  auto written = utils::write_temporary_beside(folder / "deleting.journal", deletion_record_text(recordings), 0600);
  if (!written) return std::unexpected(std::move(written.error().message));
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The counter starts at 0 in each run and process ids are reused, so a record left by an
    // earlier run may already hold this name. The move then fails with EEXIST and the next turn
    // tries the following number.
    const fs::path to = folder / fmt::format("{}{}-{}{}", kPrefix, ::getpid(), next.fetch_add(1), kSuffix);
    auto moved = utils::move_into_place(*written, to, utils::Replace::Never);
    if (moved) return to;
    // Only a taken name is worth another try; any other error ends the attempt, and the temporary
    // file is removed first so that it does not stay in the folder.
    if (moved.error().error != EEXIST) {
      ::unlink(written->c_str());
      return std::unexpected(std::move(moved.error().message));
    }
  }
  ::unlink(written->c_str());
  return std::unexpected(fmt::format("no free name for the record of a deletion in {}", folder.string()));
}

}  // namespace velto::history
