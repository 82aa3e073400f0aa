/*
 * Answers when the user last gave input by subtracting the screen saver extension's idle time from
 * a monotonic millisecond clock. An injected source, guarded by a mutex, takes the place of the
 * whole X11 query when set.
 */
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <time.h>

#include <mutex>

#include "platform/system/input_idle.hpp"
#include "platform/x11/display.hpp"

namespace velto::platform::system {

namespace {

std::mutex g_mu;
std::function<std::optional<InputTimes>()> g_source;

std::uint32_t tick_count() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  // The cast keeps the low 32 bits, which gives the wrap callers expect.
  return static_cast<std::uint32_t>(ms);
}

}  // namespace

std::optional<std::uint64_t> x11_idle_milliseconds() {
  // A private connection: a protocol error is counted on it, never fatal.
  Display* d = x11::open_private_display(nullptr);
  if (!d) return std::nullopt;
  std::optional<std::uint64_t> idle;
  int event_base = 0;
  int error_base = 0;
  if (XScreenSaverQueryExtension(d, &event_base, &error_base)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(d, DefaultRootWindow(d), info)) idle = static_cast<std::uint64_t>(info->idle);
      XFree(info);
    }
  }
  x11::close_private_display(d);
  return idle;
}

std::optional<InputTimes> last_input_times() {
  std::function<std::optional<InputTimes>()> source;
  {
    std::lock_guard lock(g_mu);
    // Copied under the lock and called after it is released, so a source may itself call
    // set_input_times_source() without deadlock.
    source = g_source;
  }
  if (source) return source();
  const auto idle = x11_idle_milliseconds();
  if (!idle) return std::nullopt;
  const std::uint32_t now = tick_count();
  // Unsigned subtraction wraps: with now = 100 and 300 ms idle the tick is 4294967096, and now
  // minus that is 300 again.
  return InputTimes{now, static_cast<std::uint32_t>(now - static_cast<std::uint32_t>(*idle))};
}

void set_input_times_source(std::function<std::optional<InputTimes>()> source) {
  std::lock_guard lock(g_mu);
  g_source = std::move(source);
}

}  // namespace velto::platform::system
