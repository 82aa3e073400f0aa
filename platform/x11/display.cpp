#include "platform/x11/display.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace velto::platform::x11 {
namespace {

struct Registry {
  std::mutex mu;
  std::map<Display*, int> first_error;  // private connections -> first error code since reset
  XErrorHandler previous = nullptr;     // the handler ours replaced: errors of other connections
};

Registry& registry() {
  static Registry r;
  return r;
}

// Set while this thread is inside the handler ours replaced: a handler that
// itself passes errors on to the one it replaced (ours) ends the chain here.
thread_local bool t_chaining = false;

int on_error(Display* d, XErrorEvent* e) {
  auto& r = registry();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.first_error.find(d);
    if (it != r.first_error.end()) {
      if (it->second == 0) it->second = e->error_code;
      return 0;
    }
    previous = r.previous;
  }
  if (previous == nullptr || t_chaining) return 0;
  t_chaining = true;
  const int rc = previous(d, e);
  t_chaining = false;
  return rc;
}

}  // namespace

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
  // Xlib says which handler was in place only by replacing it.
  const XErrorHandler previous = XSetErrorHandler(on_error);
  if (previous == on_error) return;
  std::lock_guard<std::mutex> g(registry().mu);
  registry().previous = previous;
}

Display* open_private_display(const char* name) {
  install_error_handler();
  Display* d = XOpenDisplay(name);
  if (!d) return nullptr;
  std::lock_guard<std::mutex> g(registry().mu);
  registry().first_error[d] = 0;
  return d;
}

void close_private_display(Display* d) {
  if (!d) return;
  XCloseDisplay(d);
  std::lock_guard<std::mutex> g(registry().mu);
  registry().first_error.erase(d);
}

ErrorTrap::ErrorTrap(Display* d) : d_(d) {
  install_error_handler();
  XSync(d_, False);
  std::lock_guard<std::mutex> g(registry().mu);
  registry().first_error[d_] = 0;
}

ErrorTrap::~ErrorTrap() = default;

int ErrorTrap::sync() {
  XSync(d_, False);
  std::lock_guard<std::mutex> g(registry().mu);
  auto it = registry().first_error.find(d_);
  if (it == registry().first_error.end()) return 0;
  return std::exchange(it->second, 0);
}

}  // namespace velto::platform::x11
