// Exact keycodes through XTest, kept apart from the test so that Xlib's
// macros stay out of it.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <initializer_list>
#include <string>
#include <utility>

bool fake_keycodes(const std::string& display, std::initializer_list<std::pair<unsigned, bool>> keys) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  for (auto [code, down] : keys) XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}
