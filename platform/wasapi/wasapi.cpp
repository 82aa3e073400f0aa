/*
 * Backs the endpoint layer's events with Linux eventfds and turns its result codes into text. A
 * producer calls signal(), which makes the descriptor readable; wait_any() polls a set of
 * descriptors and consumes the signal it reports. System call errors travel back as negative
 * HRESULTs built from errno.
 */
#include "platform/wasapi/wasapi.hpp"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velto::platform::wasapi {

namespace {
struct KnownText {
  HRESULT code;
  const char* text;
};
// Codes the system describes in words; the audio client codes have none.
constexpr KnownText kKnown[] = {
    {kFail, "Unspecified error"},
    {kAccessDenied, "Access is denied."},
    {kOutOfMemory, "Not enough memory resources are available to complete this operation."},
    {kInvalidArg, "The parameter is incorrect."},
    {kNotFound, "Element not found."},
    {kTimeout, "This operation returned because the timeout period expired."},
};
}  // namespace

std::string hresult_message(HRESULT hr) {
  for (const auto& k : kKnown) {
    // The code prints as a signed decimal, so kAccessDenied (0x80070005) ends in "(os error
    // -2147024891)".
    if (k.code == hr) return fmt::format("{} (os error {})", k.text, hr);
  }
  return fmt::format("OS Error {} (FormatMessageW() returned error 317) (os error {})", hr, hr);
}

Result<std::shared_ptr<Event>> Event::create() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The set top bit keeps the code negative, so failed() holds: errno 24 becomes 0x80070018.
  if (fd < 0) return std::unexpected(make_hresult(0x80070000u | (static_cast<std::uint32_t>(errno) & 0xFFFF)));
  return std::shared_ptr<Event>(new Event(fd));
}

Event::~Event() { ::close(fd_); }

void Event::signal() noexcept {
  std::uint64_t one = 1;
  // Signals sent before a wait add up in the counter and wake one waiter once. The write can be
  // refused when the counter is full, but then the event is already readable.
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

Result<int> wait_any(std::span<Event* const> events, std::chrono::milliseconds timeout) {
  pollfd fds[8];
  const std::size_t n = events.size() < 8 ? events.size() : 8;
  for (std::size_t i = 0; i < n; ++i) fds[i] = pollfd{events[i]->fd(), POLLIN, 0};
  for (;;) {
    int r = ::poll(fds, n, static_cast<int>(timeout.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(make_hresult(0x80070000u | (static_cast<std::uint32_t>(errno) & 0xFFFF)));
    }
    if (r == 0) return -1;
    for (std::size_t i = 0; i < n; ++i) {
      if (fds[i].revents & POLLIN) {
        std::uint64_t v;
        // Reading zeroes the counter, which is the auto-reset. The lowest ready index wins; later
        // events stay signalled for the next call. As the descriptor is non-blocking, losing a
        // race to another reader fails here instead of hanging.
        if (::read(fds[i].fd, &v, sizeof v) == sizeof v) return static_cast<int>(i);
      }
    }
    // Another reader reset it first: wait again (rare).
  }
}

WaveFormat float_format(std::uint32_t rate, std::uint16_t channels) {
  WaveFormat f;
  f.format_tag = WaveFormat::kTagExtensible;
  f.channels = channels;
  f.samples_per_sec = rate;
  f.bits_per_sample = 32;
  f.valid_bits_per_sample = 32;
  f.block_align = static_cast<std::uint16_t>(channels * 4);
  // Uses block_align, so that must be set first: 2 channels at 48000 Hz give 8 bytes per frame and
  // 384000 bytes per second.
  f.avg_bytes_per_sec = rate * f.block_align;
  f.cb_size = 22;
  f.sub_format = WaveFormat::SubFormat::IeeeFloat;
  return f;
}

}  // namespace velto::platform::wasapi
