/*
 * Answers which X window is active, which process owns it and what its title is. open_x11_focus
 * hands a private display connection to X11Focus, which owns it and runs each X request under one
 * mutex. A process id found that way then goes to the /proc helpers, which touch neither the
 * connection nor the mutex. Title text takes a different path: it is converted to UTF-8 where
 * needed and cut by cap_title_utf16 before it leaves.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/input/focus/focus.hpp"
#include "platform/input/focus/title.hpp"
#include "platform/x11/display.hpp"

// X11: EWMH _NET_ACTIVE_WINDOW, _NET_WM_PID (or, where a client does not set
// it, the X resource extension's client id),
// _NET_WM_NAME (UTF-8) or WM_NAME (Latin-1) cut to 511 UTF-16 units.

namespace velto::platform::input {

// Follows the /proc/<pid>/exe link. Any failure gives nullopt, whether the process has ended or
// the link may not be read, so callers cannot tell the cases apart.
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
  // A stream need not set errno when opening fails, so ENOENT stands in for a zero.
  if (!in) return std::unexpected(errno != 0 ? errno : ENOENT);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    // The line lists the real id first and the effective id second: "Uid: 1000 0 0 0" yields 0. A
    // line that ends before the second number leaves -1 in place and becomes EIO.
    std::istringstream ss(line.substr(4));
    long real = -1, effective = -1;
    ss >> real >> effective;
    if (effective < 0) return std::unexpected(EIO);
    return static_cast<uid_t>(effective);
  }
  return std::unexpected(EIO);
}

// Decodes one character at a time and stops before the first that does not fit, so a surrogate
// pair is never split. With max_units 2, "a" followed by U+1F600 needs 1 + 2 units, and only "a"
// is returned.
std::string cap_title_utf16(std::string_view utf8, std::size_t max_units) {
  std::string out;
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char b = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the sequence length. Zero marks a byte that cannot start a character,
    // such as a stray continuation byte.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool valid = len != 0 && i + len <= utf8.size();
    char32_t cp = 0;
    if (valid) {
      cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
      for (std::size_t k = 1; k < len && valid; ++k) {
        const unsigned char c = static_cast<unsigned char>(utf8[i + k]);
        valid = (c & 0xC0) == 0x80;
        cp = (cp << 6) | (c & 0x3F);
      }
      // Smallest code point allowed for each length, which rejects overlong forms: C1 81 decodes
      // to 0x41, below 0x80. Slot 0 is never consulted because a length of 0 is already invalid.
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = valid && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!valid) {
      // Only one byte is skipped, so decoding resumes at the very next one. A title ending in the
      // cut-off sequence E2 82 gives two replacement characters.
      len = 1;
      cp = 0xFFFD;
    }
    const std::size_t need = cp >= 0x10000 ? 2 : 1;
    if (units + need > max_units) break;
    units += need;
    if (valid) {
      out.append(utf8.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

namespace {

class X11Focus final : public FocusSource {
 public:
  explicit X11Focus(Display* d) : d_(d) {
    // False makes the server create an atom that does not exist yet, so a missing feature shows up
    // later as a missing property rather than here.
    active_ = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    pid_ = XInternAtom(d_, "_NET_WM_PID", False);
    name_ = XInternAtom(d_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
  }
  ~X11Focus() override { x11::close_private_display(d_); }

  std::optional<WindowId> active_window() override {
    std::lock_guard<std::mutex> g(mu_);
    auto v = cardinal(DefaultRootWindow(d_), active_, XA_WINDOW);
    // The property can exist and hold 0, which means that no window is active.
    if (!v || *v == 0) return std::nullopt;
    return *v;
  }
  std::optional<std::uint32_t> window_pid(WindowId w) override {
    std::lock_guard<std::mutex> g(mu_);
    // The client's own property wins; the resource extension is asked only when that property is
    // missing or has the wrong type or format.
    if (auto v = cardinal(static_cast<Window>(w), pid_, XA_CARDINAL)) return static_cast<std::uint32_t>(*v);
    return client_pid(static_cast<Window>(w));
  }
  std::string window_title(WindowId w) override {
    std::lock_guard<std::mutex> g(mu_);
    // A _NET_WM_NAME that exists but is empty counts as found, so WM_NAME is not tried then.
    if (auto t = text_property(static_cast<Window>(w), name_, utf8_)) return cap_title_utf16(*t, kMaxTitleUnits);
    if (auto t = text_property(static_cast<Window>(w), XA_WM_NAME, XA_STRING))
      return cap_title_utf16(latin1_to_utf8(*t), kMaxTitleUnits);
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
    // With a different stored type the server reports that type and returns no items, so type,
    // format and count are checked before the data is read.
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
    // The read asks for 512 units of 4 bytes, 2048 bytes in all. A UTF-16 unit costs at most 3
    // bytes of UTF-8, so 511 units need at most 1533 bytes and cap_title_utf16 cuts before this
    // limit matters.
    if (data && actual == type && format == 8) out = std::string(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return out;
  }

  // The process of the client that created `w`, from the resource extension.
  std::optional<std::uint32_t> client_pid(Window w) {
    // A window that is gone has no process (its id still names the client
    // that created it).
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d_, w, &root, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(d_, 1, &spec, &n, &values) != Success) return std::nullopt;
    std::optional<std::uint32_t> out;
    for (long i = 0; i < n && !out; ++i) {
      // The helper returns -1 for an entry that carries no process id; the loop goes on to the
      // next entry.
      const pid_t p = XResGetClientPid(&values[i]);
      if (p > 0) out = static_cast<std::uint32_t>(p);
    }
    if (values) XResClientIdsDestroy(n, values);
    return out;
  }
  // Latin-1 bytes equal their code points, so the upper half becomes two bytes: 0xE9 turns into C3
  // A9.
  static std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }

  // Taken by the public window methods; the private helpers expect it to be held already and must
  // not lock it again.
  std::mutex mu_;
  Display* d_;
  Atom active_, pid_, name_, utf8_;
};

}  // namespace

// Returns null when the display cannot be opened. Otherwise the returned object closes the
// connection when it is destroyed.
std::unique_ptr<FocusSource> open_x11_focus(const char* display_name) {
  // A private connection: a window that vanished is "unknown", not fatal.
  Display* d = x11::open_private_display(display_name);
  if (!d) return nullptr;
  return std::make_unique<X11Focus>(d);
}

}  // namespace velto::platform::input
