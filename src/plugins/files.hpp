#pragma once
// The file-system plugin's reading commands. Every path is checked against
// the window's file-system scope first (scope.hpp); a path outside it is
// refused with "forbidden path: ..." whether or not it exists. Nothing here
// writes.
//
// A path arrives as text: absolute, or relative to a base folder named by
// number (paths.hpp); a relative path without one is refused.
//
// Replies (JSON):
//   exists     true | false
//   stat/lstat {"isFile","isDirectory","isSymlink","size","mtime","atime",
//              "birthtime","readonly","fileAttributes","dev","ino","mode",
//              "nlink","uid","gid","rdev","blksize","blocks"}; times in
//              milliseconds since 1970 (null when unknown; birthtime and
//              fileAttributes are always null here)
//   read_file  the bytes as an array of numbers 0-255
//   read_text_file  the text (invalid UTF-8 replaced by U+FFFD)
//   read_dir   [{"name","isDirectory","isFile","isSymlink"}, ...] by name
// Files larger than kMaxReadBytes are refused, so that one call cannot hold
// the program's memory.
//
// Threads: any; each call blocks for its file I/O only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/paths.hpp"
#include "plugins/scope.hpp"

namespace velto::plugins::files {

inline constexpr std::uint64_t kMaxReadBytes = 64ull * 1024 * 1024;

// The absolute path a command names: `path` itself when absolute, else
// joined onto the base folder `base_dir`.
std::expected<std::filesystem::path, std::string> full_path(std::string_view path, std::optional<std::uint64_t> base_dir,
                                                            const Folders& folders);

std::expected<std::string, std::string> exists(const FsScope& scope, const std::filesystem::path& path);
std::expected<std::string, std::string> stat(const FsScope& scope, const std::filesystem::path& path, bool follow_links);
// The file's bytes (raw, not yet JSON).
std::expected<std::string, std::string> read_bytes(const FsScope& scope, const std::filesystem::path& path,
                                                   std::uint64_t max_bytes = kMaxReadBytes);
std::expected<std::string, std::string> read_file(const FsScope& scope, const std::filesystem::path& path);
std::expected<std::string, std::string> read_text_file(const FsScope& scope, const std::filesystem::path& path);
std::expected<std::string, std::string> read_dir(const FsScope& scope, const std::filesystem::path& path);

// "[1,2,3]" for the bytes.
std::string bytes_json(std::string_view bytes);

}  // namespace velto::plugins::files
