// One start-up order of the X11 users in a process of its own (Xlib's error
// handler is process-wide): x11_error_order <scenario>. Exits 0 when every
// check of the scenario holds, else prints what failed and exits 1.
//
// Steps, as the scenario names them in order:
//   private  open a private connection (the clipboard's and input's kind)
//   focus    open the focus source's connection
//   foreign  install a handler of another library (GDK, starting later,
//            replaces it: then only GDK's own errors are checked)
//   gdk      initialise GTK (GDK installs its own handler)
// and then, whatever the order, the checks: a failed request on the private
// connection is caught by an ErrorTrap; an error on a connection of someone
// else reaches the foreign handler (when installed); a GDK error trap on
// GDK's connection still catches its error (when GTK runs).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/input/focus/focus.hpp"
#include "platform/x11/display.hpp"

namespace {

namespace x11 = velto::platform::x11;

int g_foreign_errors = 0;
int foreign_handler(Display*, XErrorEvent*) {
  ++g_foreign_errors;
  return 0;
}

// A window id no client owns: mapping it fails with BadWindow.
void bad_request(Display* d) { XMapWindow(d, static_cast<Window>(0x3fffff)); }

int failures = 0;
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "FAILED: %s\n", what);
  ++failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string scenario = argv[1];
  Display* own = nullptr;
  std::unique_ptr<velto::platform::input::FocusSource> focus;
  // The foreign handler keeps getting other connections' errors unless GDK
  // starts after it: GDK's own start replaces whatever handler is in place.
  bool gdk = false, foreign_kept = false;
  std::size_t at = 0;
  while (at < scenario.size()) {
    std::size_t end = scenario.find(',', at);
    if (end == std::string::npos) end = scenario.size();
    const std::string step = scenario.substr(at, end - at);
    at = end + 1;
    if (step == "private") {
      own = x11::open_private_display(nullptr);
    } else if (step == "focus") {
      focus = velto::platform::input::open_x11_focus(nullptr);
      check(focus != nullptr, "the focus source opens");
    } else if (step == "foreign") {
      XSetErrorHandler(foreign_handler);
      foreign_kept = true;
    } else if (step == "gdk") {
      gdk = gtk_init_check(nullptr, nullptr);
      check(gdk, "GTK starts");
      foreign_kept = false;
    } else {
      return 2;
    }
  }
  if (!own) own = x11::open_private_display(nullptr);
  check(own != nullptr, "the private connection opens");
  if (!own) return 1;

  {
    x11::ErrorTrap trap(own);
    bad_request(own);
    check(trap.sync() == BadWindow, "the private connection's error is caught by its trap");
  }
  if (foreign_kept) {
    Display* other = XOpenDisplay(nullptr);
    check(other != nullptr, "another connection opens");
    if (other) {
      bad_request(other);
      XSync(other, False);
      check(g_foreign_errors == 1, "another connection's error reaches the handler that was there before");
      XCloseDisplay(other);
    }
  }
  if (gdk) {
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    bad_request(gdk_x11_display_get_xdisplay(display));
    check(gdk_x11_display_error_trap_pop(display) == BadWindow, "GDK's own error trap still works");
    x11::ErrorTrap trap(own);
    bad_request(own);
    check(trap.sync() == BadWindow, "the private connection's trap works alongside GDK");
  }
  focus.reset();
  x11::close_private_display(own);
  return failures == 0 ? 0 : 1;
}
