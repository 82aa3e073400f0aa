/*
 * Turns partial transfers into whole ones: both loops cut the bytes just moved off the front of
 * their span and go on until it is empty. An empty buffer therefore succeeds without a system
 * call.
 */
#include "utils/fd_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace velto::utils {

namespace {

// Milliseconds left until `deadline`, for poll: 0 once it has passed.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions, so with 0.9 ms left poll gets 0 and only checks.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::expected<void, int> write_all(int fd, std::span<const std::byte> data, WriteAllOptions options) {
  while (!data.empty()) {
    const ssize_t n = options.socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                                     : ::write(fd, data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return std::unexpected(EIO);
    if (errno == EINTR) continue;
    if (errno == EAGAIN && options.give_up_fd >= 0) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {options.give_up_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return std::unexpected(errno);
      // Tested before the next write, so giving up wins when both descriptors are ready. After an
      // interrupted poll revents is still 0, and the write is tried again.
      if (fds[1].revents != 0) return std::unexpected(ECANCELED);
      continue;
    }
    return std::unexpected(errno);
  }
  return {};
}

bool read_exact(int fd, std::span<std::byte> out, std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (!out.empty()) {
    if (deadline) {
      pollfd p{fd, POLLIN, 0};
      // The time left is worked out anew on each pass, so interruptions don't extend the deadline.
      // Once it has passed, bytes already waiting are still read.
      const int r = ::poll(&p, 1, remaining_ms(*deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace velto::utils
