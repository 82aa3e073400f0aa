#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/input/focus/focus.hpp"
#include "platform/x11/display.hpp"

namespace velto::platform::input {

std::optional<std::filesystem::path> proc_image_path(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::expected<uid_t, int> proc_effective_uid(std::uint32_t pid) {
  if (pid == 0) return std::unexpected(ESRCH);
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::unexpected(errno != 0 ? errno : ENOENT);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ss(line.substr(4));
    long real = -1, effective = -1;
    ss >> real >> effective;
    if (effective < 0) return std::unexpected(EIO);
    return static_cast<uid_t>(effective);
  }
  return std::unexpected(EIO);
}

namespace {

class X11Focus final : public FocusSource {
 public:
  explicit X11Focus(Display* d) : d_(d) {
    active_ = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    pid_ = XInternAtom(d_, "_NET_WM_PID", False);
    name_ = XInternAtom(d_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
  }
  ~X11Focus() override { x11::close_private_display(d_); }

  std::optional<WindowId> active_window() override {
    std::lock_guard<std::mutex> g(mu_);
    auto v = cardinal(DefaultRootWindow(d_), active_, XA_WINDOW);
    if (!v || *v == 0) return std::nullopt;
    return *v;
  }
  std::optional<std::uint32_t> window_pid(WindowId w) override {
    std::lock_guard<std::mutex> g(mu_);
    auto v = cardinal(static_cast<Window>(w), pid_, XA_CARDINAL);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  }
  std::string window_title(WindowId w) override {
    std::lock_guard<std::mutex> g(mu_);
    if (auto t = text_property(static_cast<Window>(w), name_, utf8_)) return *t;
    if (auto t = text_property(static_cast<Window>(w), XA_WM_NAME, XA_STRING)) return *t;
    return {};
  }
  std::vector<WindowId> child_windows(WindowId w) override {
    std::lock_guard<std::mutex> g(mu_);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    std::vector<WindowId> out;
    if (XQueryTree(d_, static_cast<Window>(w), &root, &parent, &children, &n) && children) {
      for (unsigned int i = 0; i < n; ++i) out.push_back(children[i]);
      XFree(children);
    }
    return out;
  }
  std::optional<std::filesystem::path> process_image_path(std::uint32_t pid) override { return proc_image_path(pid); }
  std::expected<uid_t, int> process_effective_uid(std::uint32_t pid) override { return proc_effective_uid(pid); }
  std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }
  uid_t own_effective_uid() override { return ::geteuid(); }

 private:
  // One 32-bit-format item of a property (XLib hands them over as longs).
  std::optional<unsigned long> cardinal(Window w, Atom prop, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, prop, 0, 1, False, type, &actual, &format, &n, &after, &data) != Success)
      return std::nullopt;
    std::optional<unsigned long> out;
    if (data && actual == type && format == 32 && n >= 1) out = reinterpret_cast<unsigned long*>(data)[0];
    if (data) XFree(data);
    return out;
  }
  std::optional<std::string> text_property(Window w, Atom prop, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // Titles are read up to 2 KiB.
    if (XGetWindowProperty(d_, w, prop, 0, 512, False, type, &actual, &format, &n, &after, &data) != Success)
      return std::nullopt;
    std::optional<std::string> out;
    if (data && actual == type && format == 8) out = std::string(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return out;
  }

  std::mutex mu_;
  Display* d_;
  Atom active_, pid_, name_, utf8_;
};

}  // namespace

std::unique_ptr<FocusSource> open_x11_focus(const char* display_name) {
  // A private connection: a window that vanished is "unknown", not fatal.
  Display* d = x11::open_private_display(display_name);
  if (!d) return nullptr;
  return std::make_unique<X11Focus>(d);
}

}  // namespace velto::platform::input
