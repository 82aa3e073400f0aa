#pragma once
// Whole buffers through file descriptors: written completely or read
// exactly, every call made again when a signal interrupts it (EINTR).

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace velto::utils {

struct WriteAllOptions {
  // Writes with send(MSG_NOSIGNAL): a socket whose peer has gone fails with
  // EPIPE instead of raising SIGPIPE.
  bool socket = false;
  // For a non-blocking descriptor: while it is full, waits for room, without
  // a bound, or until this descriptor becomes readable, which gives up
  // (ECANCELED). Without one (-1) a full descriptor (EAGAIN) fails like any
  // other error.
  int give_up_fd = -1;
};

// Writes all of `data` to `fd`. The error is the errno of the call that
// failed, or EIO for a call that wrote nothing.
std::expected<void, int> write_all(int fd, std::span<const std::byte> data, WriteAllOptions options = {});
inline std::expected<void, int> write_all(int fd, std::string_view data, WriteAllOptions options = {}) {
  return write_all(fd, std::as_bytes(std::span(data)), options);
}

// Reads exactly `out.size()` bytes from `fd`. False on an error and at an
// early end of file (what was read is then lost); given a deadline, also when
// it passes before the next bytes arrive (each wait is bounded by it).
bool read_exact(int fd, std::span<std::byte> out,
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace velto::utils
