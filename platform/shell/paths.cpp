/*
 * Builds the per-user folders from environment variables: absolute_env() filters each value, the
 * data and config folders fall back to paths under home_dir(), and the log and runtime folders
 * build on the data folder, passing its error on.
 */
#include "platform/shell/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "data_folder/data_folder.hpp"
#include "platform/shell/shell.hpp"

namespace velto::platform::shell {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  // A relative value would change meaning with the working folder.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::expected<std::filesystem::path, std::string> home_dir() {
  if (auto h = absolute_env("HOME")) return *h;
  return std::unexpected(std::string(kHomeUnset));
}

std::expected<std::filesystem::path, std::string> user_data_dir() {
  // With XDG_DATA_HOME=/d the result is /d/<kAppIdentifier>, and HOME is not looked at.
  if (auto d = absolute_env("XDG_DATA_HOME")) return *d / kAppIdentifier;
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".local" / "share" / kAppIdentifier;
}

std::expected<std::filesystem::path, std::string> user_config_dir() {
  if (auto d = absolute_env("XDG_CONFIG_HOME")) return *d / kAppIdentifier;
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / ".config" / kAppIdentifier;
}

std::expected<std::filesystem::path, std::string> user_log_dir() {
  auto d = user_data_dir();
  if (!d) return d;
  return *d / data_folder::kLogs;
}

namespace {

std::optional<std::filesystem::path> private_runtime_dir() {
  if (auto d = absolute_env("XDG_RUNTIME_DIR")) {
    struct stat st {};
    // stat() follows links, so the folder finally reached must belong to the effective user.
    if (::stat(d->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return *d;
  }
  return std::nullopt;
}

}  // namespace

// The runtime folder is returned without the identifier appended, while the fallback includes it.
std::expected<std::filesystem::path, std::string> user_runtime_dir() {
  if (auto d = private_runtime_dir()) return *d;
  return user_data_dir();
}

std::filesystem::path user_runtime_dir_or(const std::filesystem::path& fallback) {
  if (auto d = private_runtime_dir()) return *d;
  return fallback;
}

}  // namespace velto::platform::shell
