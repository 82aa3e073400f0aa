#include "utils/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velto::utils {

std::expected<std::filesystem::path, ExclusiveFileError> create_exclusive_file(const std::filesystem::path& folder,
                                                                             std::string_view stem,
                                                                             std::string_view ext,
                                                                             unsigned attempts, unsigned mode) {
  ExclusiveFileError failure{EEXIST, {}};
  for (unsigned n = 0; n < attempts; ++n) {
    std::string name(stem);
    if (n > 0) name += "-" + std::to_string(n);
    name += ext;
    failure.path = folder / name;
    const int fd = ::open(failure.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd >= 0) {
      ::close(fd);
      return failure.path;
    }
    if (errno != EEXIST) {
      failure.error = errno;
      return std::unexpected(failure);
    }
  }
  return std::unexpected(failure);
}

}  // namespace velto::utils
