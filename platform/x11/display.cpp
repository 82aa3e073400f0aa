#include "platform/x11/display.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace velto::platform::x11 {
namespace {

struct Registry {
  std::mutex mu;
  std::map<Display*, int> first_error;  // private connections -> first error code since reset
  XErrorHandler previous = nullptr;
};

Registry& registry() {
  static Registry r;
  return r;
}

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
  return previous ? previous(d, e) : 0;
}

}  // namespace

Display* open_private_display(const char* name) {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    auto prev = XSetErrorHandler(on_error);
    std::lock_guard<std::mutex> g(registry().mu);
    registry().previous = prev;
  });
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
