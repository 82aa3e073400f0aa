#pragma once
// A JSON file of the sync service that is read whole and replaced whole,
// and never saved over when it was damaged or unreadable:
//   - read() tells apart a missing file, one that reads, a regular file
//     over 64 MiB (no file of ours ever grows that large: it is damaged,
//     and is not read), and one that cannot be read at all (an I/O error
//     other than its absence, not a regular file);
//   - replace() writes through the one atomic writer (sibling temporary
//     file, flush, rename); when the caller found the old text undecodable,
//     or the file was over the size, it is first moved aside to
//     "<name>.bak"; a file that could not be read is never replaced (the
//     error says so).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velto::quib_sync {

enum class FileState { Missing, Read, Oversized, Unreadable };

struct FileText {
  FileState state = FileState::Missing;
  std::string bytes;
};

FileText read_file(const std::filesystem::path& file);

// `damaged`: the text that was read could not be decoded (an Oversized
// file counts as damaged whatever `damaged` says).
std::expected<void, std::string> replace_file(const std::filesystem::path& file, FileState state, bool damaged,
                                              std::string_view text);

}  // namespace velto::quib_sync
