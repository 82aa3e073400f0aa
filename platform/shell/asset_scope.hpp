#pragma once
// Folders whose files the pages may load through the "asset:" scheme (saved
// recordings, for playback).
//
// A folder is allowed without its sub-folders. A request names an absolute
// path, percent-encoded; it is served only when, once decoded, it names a
// regular file directly inside an allowed folder: no "." or ".." component,
// no empty component, no NUL, the file itself not a symbolic link and its
// folder reached without a symbolic link. Anything else is refused whatever
// its encoding (the backing answers 404).
//
// Threads: any; allow_directory() and resolve() take an internal lock.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform::shell {

class AssetScope {
 public:
  // Allows the regular files directly inside `dir`. Fails when `dir` is not
  // an existing folder.
  std::expected<void, std::string> allow_directory(const std::filesystem::path& dir);
  std::vector<std::filesystem::path> allowed() const;

  // The file a request path names, or none when it is refused.
  std::optional<std::filesystem::path> resolve(std::string_view encoded_path) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::filesystem::path> dirs_;  // canonical
};

// Decodes %XX escapes; none when an escape is malformed or decodes to NUL.
std::optional<std::string> percent_decode(std::string_view text);
// Encodes every byte outside [A-Za-z0-9-._~/] as %XX.
std::string percent_encode_path(std::string_view path);

}  // namespace velto::platform::shell
