#include "platform/shell/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/shell/shell.hpp"

namespace velto::platform::shell {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::expected<std::filesystem::path, std::string> home_dir() {
  if (auto h = absolute_env("HOME")) return *h;
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr && out->pw_dir[0] == '/')
    return std::filesystem::path(out->pw_dir);
  return std::unexpected(std::string("could not determine the home directory"));
}

std::expected<std::filesystem::path, std::string> user_data_dir() {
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
  return *d / "logs";
}

std::expected<std::filesystem::path, std::string> user_runtime_dir() {
  if (auto d = absolute_env("XDG_RUNTIME_DIR")) {
    struct stat st {};
    if (::stat(d->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return *d;
  }
  return user_data_dir();
}

}  // namespace velto::platform::shell
