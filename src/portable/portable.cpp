/*
 * Decides from the folder of the running executable whether the program keeps its data beside it,
 * and turns that decision into the paths other code asks for. Two process-wide cells hold the
 * state: HF_HOME as it was found, and the data folder or nullopt. prepare_environment() fills them
 * in that order, because a positive decision overwrites HF_HOME. The path functions read the
 * second cell through init() and fall back to the shell's folders, or to the plain name, when it
 * holds nullopt.
 */
#include "portable/portable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

#include "data_folder/data_folder.hpp"
#include "utils/env.hpp"
#include "utils/files.hpp"
#include "utils/once.hpp"
#include "utils/strings.hpp"

namespace velto::portable {

namespace {

// Two layers of absence: an unfilled cell means nobody has looked yet, an inner nullopt means the
// variable was unset. original_hf_home() answers nullopt for both.
utils::OnceCell<std::optional<std::string>> ORIGINAL_HF_HOME;
utils::OnceCell<std::optional<std::filesystem::path>> PORTABLE_DIR;


// Reads a regular file whole; nullopt for anything else (folders, FIFOs,
// devices), a read error, or a file larger than kMaxMarkerBytes.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  auto text = utils::read_regular_file(path, kMaxMarkerBytes);
  if (!text) return std::nullopt;
  return *text;
}

// Replaces the marker's content with the magic text, in one step (a crash
// leaves the old marker or the new one). Only a regular file is rewritten,
// never anything a symbolic link points at. Failure is ignored by the caller.
void rewrite_marker(const std::filesystem::path& marker) {
  struct stat st {};
  // lstat describes a symbolic link itself, so a link fails the S_ISREG test. A folder with the
  // marker's name stops here too and stays as it is.
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  (void)utils::write_file_atomically(marker, kMagic, 0644);
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

bool is_valid_marker(const std::filesystem::path& path) {
  auto text = read_regular_file(path);
  if (!text || !utils::is_valid_utf8(*text)) return false;
  // Text may follow the magic: "\n Velto Portable Mode v2" is valid once trimmed.
  return utils::trim(*text).starts_with(kMagic);
}

std::optional<std::filesystem::path> resolve(const std::filesystem::path& exe_dir, std::ostream& err) {
  const auto marker = exe_dir / kMarkerName;
  const auto data = exe_dir / kDataName;
  std::error_code ec;
  if (!is_valid_marker(marker)) {
    const bool marker_exists = std::filesystem::exists(marker, ec);
    const bool data_exists = std::filesystem::exists(data, ec);
    // An unrecognised marker counts only together with an existing data folder, so a stray file of
    // that name alone does not switch the mode.
    if (!(marker_exists && data_exists)) return std::nullopt;
    err << "[portable] upgrading legacy empty marker to magic string\n";
    err.flush();
    rewrite_marker(marker);
  }
  struct stat st {};
  // stat follows links, so a link to a folder is accepted. After creating the folder it runs
  // again, because the type test below needs st filled.
  if (::stat(data.c_str(), &st) != 0) {
    std::filesystem::create_directories(data, ec);
    if (ec || ::stat(data.c_str(), &st) != 0) return std::nullopt;
  }
  // A "Data" that is not a folder cannot hold the program's files.
  if (!S_ISDIR(st.st_mode)) return std::nullopt;

  const auto hf_home = data / data_folder::kHubCache;
  // The third argument replaces a value inherited from the parent process. Changing the
  // environment while other threads read it is a data race, hence the need to decide before
  // threads start.
  if (::setenv("HF_HOME", hf_home.c_str(), 1) != 0) {
    std::fprintf(stderr, "failed to set HF_HOME=%s: %s\n", hf_home.c_str(), std::strerror(errno));
    std::abort();
  }
  err << "[portable] data dir: " << data.string() << "\n";
  err << "[portable] Hugging Face home: " << hf_home.string() << "\n";
  err.flush();
  return data;
}

const std::optional<std::filesystem::path>& init() {
  return PORTABLE_DIR.get_or_init([]() -> std::optional<std::filesystem::path> {
    auto dir = executable_dir();
    if (!dir) return std::nullopt;
    return resolve(*dir, std::cerr);
  });
}

void prepare_environment() {
  // Must come before init(): once resolve() has run, the user's own value is gone from the
  // environment.
  ORIGINAL_HF_HOME.get_or_init([] { return utils::env_raw("HF_HOME"); });
  init();
}

std::optional<std::string> original_hf_home() {
  const auto* v = ORIGINAL_HF_HOME.get();
  return v ? *v : std::nullopt;
}

std::expected<std::filesystem::path, std::string> app_data_dir(const platform::shell::AppHandle& app) {
  if (const auto& p = init()) return *p;
  return app.shell().app_data_dir();
}

std::expected<std::filesystem::path, std::string> app_data_path(const platform::shell::AppHandle& app,
                                                                std::string_view name) {
  auto dir = app_data_dir(app);
  if (!dir) return dir;
  return *dir / name;
}

std::expected<std::filesystem::path, std::string> app_log_dir(const platform::shell::AppHandle& app) {
  if (const auto& p = init()) return *p / data_folder::kLogs;
  return app.shell().app_log_dir();
}

std::filesystem::path store_path(std::string_view name) {
  if (const auto& p = init()) return *p / name;
  return std::filesystem::path(name);
}

}  // namespace velto::portable
