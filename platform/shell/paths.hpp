#pragma once
// Per-user folders of the program (XDG base directories).
//
//   data:    $XDG_DATA_HOME/tw.ornel.quibquibquib    (default ~/.local/share/tw.ornel.quibquibquib)
//   config:  $XDG_CONFIG_HOME/tw.ornel.quibquibquib  (default ~/.config/tw.ornel.quibquibquib)
//   logs:    <data>/logs
//   runtime: $XDG_RUNTIME_DIR when it names a folder owned by this user,
//            otherwise <data> (holds the single-instance socket)
//
// A variable that is unset, empty or not an absolute path counts as unset.
// Nothing here creates folders.

#include <expected>
#include <filesystem>
#include <string>

namespace velto::platform::shell {

std::expected<std::filesystem::path, std::string> user_data_dir();
std::expected<std::filesystem::path, std::string> user_config_dir();
std::expected<std::filesystem::path, std::string> user_log_dir();
std::expected<std::filesystem::path, std::string> user_runtime_dir();
// $XDG_RUNTIME_DIR under the same checks, else `fallback` (portable mode keeps
// everything beside the executable).
std::filesystem::path user_runtime_dir_or(const std::filesystem::path& fallback);

// Why home_dir() fails: the program never guesses a home folder (a shared
// fallback such as /tmp would expose the user's files).
inline constexpr const char* kHomeUnset = "HOME is not set to an absolute path";

// The user's home folder: $HOME when it is an absolute path.
std::expected<std::filesystem::path, std::string> home_dir();

}  // namespace velto::platform::shell
