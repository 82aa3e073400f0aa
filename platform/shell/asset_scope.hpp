#pragma once
// Folders whose files the pages may load through the "asset:" scheme (saved
// recordings, for playback).
//
// A folder is allowed without its sub-folders. A request names an absolute
// path, percent-encoded; it is served only when, once decoded, it names a
// regular file directly inside an allowed folder: no "." or ".." component,
// no empty component, no NUL, the file itself not a symbolic link and its
// folder reached without a symbolic link. Anything else is refused whatever
// its encoding (the backing answers 404). open() opens what resolve()
// allows without following a link in its last component and keeps it only
// when the opened file is a regular file (something swapped in after the
// check is refused, never waited on), so that the backing reads the file
// that was checked.
//
// Threads: any; allow_directory(), resolve() and open() take an internal
// lock; open() does not block on anything but the file system.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::platform::shell {

// A file of the scope, open for reading: its descriptor (closed with it) and
// its size when it was opened.
class AssetFile {
 public:
  AssetFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  AssetFile(AssetFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  AssetFile& operator=(AssetFile&& o) noexcept;
  AssetFile(const AssetFile&) = delete;
  AssetFile& operator=(const AssetFile&) = delete;
  ~AssetFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Hands the descriptor to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

class AssetScope {
 public:
  // Allows the regular files directly inside `dir`. Fails when `dir` is not
  // an existing folder.
  std::expected<void, std::string> allow_directory(const std::filesystem::path& dir);
  std::vector<std::filesystem::path> allowed() const;

  // The file a request path names, or none when it is refused.
  std::optional<std::filesystem::path> resolve(std::string_view encoded_path) const;
  // That file opened for reading, or none when it is refused or cannot be
  // opened.
  std::optional<AssetFile> open(std::string_view encoded_path) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> dirs_;  // canonical
};

// Decodes %XX escapes; none when an escape is malformed or decodes to NUL.
std::optional<std::string> percent_decode(std::string_view text);
// Encodes every byte outside [A-Za-z0-9-._~/] as %XX.
std::string percent_encode_path(std::string_view path);

}  // namespace velto::platform::shell
