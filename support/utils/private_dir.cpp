#include "utils/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velto::utils {

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return std::make_error_code(std::errc::invalid_argument);
  // Collect the missing components, outermost first.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path p = dir;
  struct stat st {};
  while (!p.empty() && ::stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::error_code(errno, std::generic_category());
    missing.push_back(p);
    if (!p.has_relative_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kPrivateDirMode) != 0 && errno != EEXIST)
      return std::error_code(errno, std::generic_category());
  }
  if (::stat(dir.c_str(), &st) != 0) return std::error_code(errno, std::generic_category());
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // The umask may have narrowed the new folders further; a folder that is
  // wider (made earlier, or by an older version) is narrowed to the owner.
  if ((st.st_mode & 07777) != kPrivateDirMode && st.st_uid == ::geteuid())
    if (::chmod(dir.c_str(), kPrivateDirMode) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace velto::utils
