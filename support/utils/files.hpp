#pragma once
// Files: made without ever replacing one, read whole, and replaced so that a
// crash at any moment leaves either the old content or the new, never a mix
// and never an empty file.
//
// Every file the program replaces goes through write_file_atomically (bytes
// in memory) or move_into_place (a finished file written elsewhere, such as a
// download): the data reach the disk before the new name points at them, and
// the folder is flushed after the rename so that the name survives too.
//
// Errors carry the errno of the failing call and a message naming what failed
// and the path ("cannot replace /x/y: No space left on device").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::utils {

struct ExclusiveFileError {
  int error = 0;                // errno; EEXIST when every name was taken
  std::filesystem::path path;   // the name tried last
};

// Creates an empty file "<stem><ext>" in `folder` exclusively (never opening
// or following anything already there); when that name is taken, tries
// "<stem>-1<ext>", "<stem>-2<ext>", ... up to "<stem>-<attempts - 1><ext>".
// Returns the path created (with `mode`, 0644 unless given).
std::expected<std::filesystem::path, ExclusiveFileError> create_exclusive_file(const std::filesystem::path& folder,
                                                                             std::string_view stem,
                                                                             std::string_view ext,
                                                                             unsigned attempts,
                                                                             unsigned mode = 0644);

struct FileError {
  int error = 0;        // errno of the failing call
  std::string message;  // what failed, with the path and the system's text
};

// Whether read_regular_file reads through a symbolic link at the path.
enum class Links { Follow, Refuse };

// The whole content of the regular file at `path`, or none when nothing is
// there (ENOENT). Anything else that keeps the file from being read is an
// error: no permission, a folder, a FIFO, socket or device (refused without
// blocking, EINVAL, the message says what it is), a read error, more than
// `max_bytes` (EFBIG, found before anything is read when the file is that
// large already). With Links::Refuse a symbolic link at the path is not
// followed (ELOOP, the message says it is a link): for files the program
// writes only itself, which a link put in their place must not turn into
// the content of another file.
std::expected<std::optional<std::string>, FileError> read_regular_file(const std::filesystem::path& path,
                                                                      std::uintmax_t max_bytes,
                                                                      Links links = Links::Follow);

// An empty sibling of `target` named "<name>.tmp-XXXXXX" (mode 0600,
// close-on-exec), made exclusively, with its open descriptor; the caller
// closes it. remove_leftover_temporaries knows the name.
struct Temporary {
  int fd = -1;
  std::filesystem::path path;
};
std::expected<Temporary, FileError> create_temporary_beside(const std::filesystem::path& target);

// Writes `bytes` to a new sibling temporary file of `target` as
// create_temporary_beside makes it, with `mode`, flushed to the disk and
// closed, and returns its path: the caller gives it its name
// (move_into_place) or removes it. On failure nothing is left behind.
std::expected<std::filesystem::path, FileError> write_temporary_beside(const std::filesystem::path& target,
                                                                      std::string_view bytes, unsigned mode = 0600);

// Replaces (or creates) `target` with `bytes`: a sibling temporary file
// "<name>.tmp-XXXXXX" with `mode` is written, flushed to the disk and renamed
// over `target`, then the folder is flushed. Missing parent folders are
// created. On failure `target` keeps its old content and the temporary file
// is removed.
std::expected<void, FileError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                    unsigned mode = 0600);

// Whether move_into_place may replace a file already at the new name.
enum class Replace { Allow, Never };

// Gives the finished file `from` the name `to` in the same file system:
// flushes its data, renames it (Never: fails with EEXIST when `to` exists,
// nothing is replaced), then flushes the folders of both names.
std::expected<void, FileError> move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                                               Replace replace = Replace::Allow);

// Flushes the folder `dir` itself (the names in it) to the disk.
std::expected<void, FileError> sync_directory(const std::filesystem::path& dir);

// Removes the temporary files that write_file_atomically leaves in `dir`
// when the program is ended in the middle of a write (regular files named
// "<name>.tmp-" and six letters or digits) and that were last changed before
// `before`, so that a write under way in another process is left alone.
// Returns the names removed.
std::vector<std::string> remove_leftover_temporaries(const std::filesystem::path& dir,
                                                     std::filesystem::file_time_type before);

}  // namespace velto::utils
