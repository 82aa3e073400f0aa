#include "audio_toolkit/audio/file_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velto::audio_toolkit {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

namespace {

std::expected<void, std::string> check_type(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return {};
}

}  // namespace

std::expected<int, std::string> open_regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  if (auto ok = check_type(st); !ok) return std::unexpected(ok.error());
  // O_NONBLOCK: should the path have been swapped for a FIFO in between, the
  // open still returns at once and the second check refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno_text(errno));
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  if (auto ok = check_type(st); !ok) {
    ::close(fd);
    return std::unexpected(ok.error());
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace velto::audio_toolkit
