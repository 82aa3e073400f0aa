#pragma once
// The record of a deletion under way: which recordings are to go with the
// history entries being deleted, kept in the recordings folder from before
// the rows go until the files are gone, so that a program ended in between
// (a kill included) leaves the deletion for the next start to finish
// instead of recordings that look as if their entries were never stored.
//
// File: "deleting-<pid>-<n>.journal" in the recordings folder, 0600, written
// to a temporary file beside it, flushed and renamed into place under a name
// nothing had (so a record is either whole or not there at all). Text, one
// line each:
//
//   velto deletion 1
//   <inode> <size> <modified seconds>.<nanoseconds> <name>
//   ...
//   end <number of recordings>
//
// A name is one plain path component of the recordings folder (it may hold
// spaces; never a line break) that a file can have: at most NAME_MAX (255)
// bytes. A line naming anything else names no recording and counts as
// damaged. The inode, size and modification time are the file's when the
// deletion was decided: a file of that name is removed later only when it
// is still that file, so a recording that took a freed name meanwhile, or a
// line damaged on the disk, never removes anything.
//
// Size: a record names at most kMaxRecordingsPerRecord recordings (a
// deletion of more is written down in several records), so that no record
// of ours is larger than kMaxRecordBytes whatever the size of the history.
// A larger file under a record's name was not written by this program and
// is not read.

#include <limits.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::history {

// One recording to be deleted, as it was when the deletion was decided.
struct DeletedRecording {
  std::string name;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;

  bool operator==(const DeletedRecording&) const = default;
};

// The most recordings one record names.
inline constexpr std::size_t kMaxRecordingsPerRecord = 10000;
// The longest line naming a recording: an inode (at most 20 digits), a size
// and the whole seconds (at most 19 digits each), nine digits of
// nanoseconds, a name of at most NAME_MAX bytes, three spaces, a dot and the
// line break.
inline constexpr std::size_t kMaxRecordLineBytes = 20 + 1 + 19 + 1 + 19 + 1 + 9 + 1 + NAME_MAX + 1;
// The largest record this program writes (about 3.3 MB): the header, the
// longest lines and the closing count.
inline constexpr std::uintmax_t kMaxRecordBytes =
    17 + kMaxRecordingsPerRecord * kMaxRecordLineBytes + 4 + 20 + 1;

// The recording `name` in `folder` when it is a regular file that a record
// can name; none otherwise (missing, a folder or link, a name that is not
// one plain component, holds a line break or is longer than NAME_MAX).
std::optional<DeletedRecording> describe_recording(const std::filesystem::path& folder, std::string_view name);

// Whether `st` is the file `r` describes.
bool same_file(const DeletedRecording& r, const struct stat& st);

std::string deletion_record_text(const std::vector<DeletedRecording>& recordings);

struct ReadDeletionRecord {
  std::vector<DeletedRecording> recordings;  // every line that reads whole
  bool record = false;  // it begins with the header: a deletion record at all
  bool whole = false;   // the header, every line and the closing count as written
};
ReadDeletionRecord read_deletion_record_text(std::string_view text);

// Whether `name` is a deletion record's file name.
bool is_deletion_record_name(std::string_view name);

// Writes a record of `recordings` (at most kMaxRecordingsPerRecord) into
// `folder` under a new name and flushes it and the folder; its path, or the
// file system's error.
std::expected<std::filesystem::path, std::string> write_deletion_record(
    const std::filesystem::path& folder, const std::vector<DeletedRecording>& recordings);

}  // namespace velto::history
