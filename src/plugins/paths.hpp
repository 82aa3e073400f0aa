#pragma once
// The path plugin: the well-known folders by number, and path text
// operations as the pages call them (POSIX paths, '/' separated).
//
// Folder numbers (the pages' `BaseDirectory` values):
//   1 audio, 2 cache, 3 config, 4 data, 5 local data, 6 document,
//   7 download, 8 picture, 9 public, 10 video, 11 resource, 12 temp,
//   13 app config, 14 app data, 15 app local data, 16 app cache, 17 app log,
//   18 desktop, 19 executable, 20 font, 21 home, 22 runtime, 23 template.
// The user folders (audio, document, download, ...) come from the XDG
// user-dirs file; the base folders from the XDG variables and HOME.
//
// Threads: any; nothing here keeps state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::plugins {

enum class BaseDirectory : std::uint16_t {
  Audio = 1,
  Cache = 2,
  Config = 3,
  Data = 4,
  LocalData = 5,
  Document = 6,
  Download = 7,
  Picture = 8,
  Public = 9,
  Video = 10,
  Resource = 11,
  Temp = 12,
  AppConfig = 13,
  AppData = 14,
  AppLocalData = 15,
  AppCache = 16,
  AppLog = 17,
  Desktop = 18,
  Executable = 19,
  Font = 20,
  Home = 21,
  Runtime = 22,
  Template = 23,
};

// The folders of this run, by number; a folder that is not known is absent.
class Folders {
 public:
  void set(BaseDirectory d, std::filesystem::path p);
  std::expected<std::filesystem::path, std::string> get(std::uint64_t number) const;

  // The folders of the current user from the environment (HOME, XDG_*,
  // TMPDIR, the user-dirs file); the program's own ones come from the
  // caller. `identifier` names the program's folders under the base ones.
  struct Own {
    std::filesystem::path app_data, app_config, app_log, resource;
  };
  static Folders from_environment(const Own& own, std::string_view identifier);

 private:
  std::map<BaseDirectory, std::filesystem::path> folders_;
};

// The folder of an XDG user-dirs entry ("XDG_DOWNLOAD_DIR") in the text of a
// user-dirs file, with "$HOME" replaced; none when absent or not absolute.
std::optional<std::filesystem::path> user_dir_entry(std::string_view file_text, std::string_view key,
                                                    const std::filesystem::path& home);

// ---- Path text operations (the path plugin's commands) -----------------------------

// Every part joined in order (an absolute part starts over), then normalised.
std::string join_paths(const std::vector<std::string>& parts);
// "." and ".." resolved lexically, duplicate separators removed, no trailing
// separator (the root stays "/"); an empty path gives ".".
std::string normalize_path(std::string_view path);
// `parts` joined onto `cwd` and normalised: always absolute.
std::string resolve_paths(const std::filesystem::path& cwd, const std::vector<std::string>& parts);
std::expected<std::string, std::string> dirname_of(std::string_view path);
std::expected<std::string, std::string> extname_of(std::string_view path);
// The last component; without `ext` when it ends with it (and is longer).
std::expected<std::string, std::string> basename_of(std::string_view path, const std::optional<std::string>& ext);
bool is_absolute_path(std::string_view path);

}  // namespace velto::plugins
