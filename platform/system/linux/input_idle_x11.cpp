#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <dlfcn.h>
#include <time.h>

#include <mutex>

#include "platform/system/input_idle.hpp"

namespace velto::platform::system {

namespace {

// The few Xlib and screen saver functions the query calls, opened on first
// use.
struct XssFunctions {
  decltype(&::XOpenDisplay) open_display = nullptr;
  decltype(&::XCloseDisplay) close_display = nullptr;
  decltype(&::XFree) free = nullptr;
  decltype(&::XScreenSaverQueryExtension) query_extension = nullptr;
  decltype(&::XScreenSaverAllocInfo) alloc_info = nullptr;
  decltype(&::XScreenSaverQueryInfo) query_info = nullptr;
};

template <class F>
bool bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  return slot != nullptr;
}

const XssFunctions* functions() {
  static const XssFunctions* loaded = [] () -> const XssFunctions* {
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x11) return nullptr;
    void* xss = ::dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xss) return nullptr;
    static XssFunctions f;
    const bool ok = bind(x11, "XOpenDisplay", f.open_display) && bind(x11, "XCloseDisplay", f.close_display) &&
                    bind(x11, "XFree", f.free) && bind(xss, "XScreenSaverQueryExtension", f.query_extension) &&
                    bind(xss, "XScreenSaverAllocInfo", f.alloc_info) &&
                    bind(xss, "XScreenSaverQueryInfo", f.query_info);
    return ok ? &f : nullptr;
  }();
  return loaded;
}

std::mutex g_mu;
std::function<std::optional<InputTimes>()> g_source;

std::uint32_t tick_count() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

}  // namespace

std::optional<std::uint64_t> x11_idle_milliseconds() {
  const XssFunctions* f = functions();
  if (!f) return std::nullopt;
  Display* d = f->open_display(nullptr);
  if (!d) return std::nullopt;
  std::optional<std::uint64_t> idle;
  int event_base = 0;
  int error_base = 0;
  if (f->query_extension(d, &event_base, &error_base)) {
    if (XScreenSaverInfo* info = f->alloc_info()) {
      if (f->query_info(d, DefaultRootWindow(d), info)) idle = static_cast<std::uint64_t>(info->idle);
      f->free(info);
    }
  }
  f->close_display(d);
  return idle;
}

std::optional<InputTimes> last_input_times() {
  std::function<std::optional<InputTimes>()> source;
  {
    std::lock_guard lock(g_mu);
    source = g_source;
  }
  if (source) return source();
  const auto idle = x11_idle_milliseconds();
  if (!idle) return std::nullopt;
  const std::uint32_t now = tick_count();
  return InputTimes{now, static_cast<std::uint32_t>(now - static_cast<std::uint32_t>(*idle))};
}

void set_input_times_source(std::function<std::optional<InputTimes>()> source) {
  std::lock_guard lock(g_mu);
  g_source = std::move(source);
}

}  // namespace velto::platform::system
