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
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

// The same over one connection kept open for the process (timing loops).
// Two round trips: the server handles injected input at the start of its next
// cycle and passes recorded input on when it flushes its output, which a lone
// key with no window to receive it does not cause by itself; the second reply
// is written after the input was handled and flushes it.
bool fake_keycodes_kept(const std::string& display,
                        std::initializer_list<std::pair<unsigned, bool>> keys) {
  static Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  for (auto [code, down] : keys) XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime);
  XSync(d, False);
  XSync(d, False);
  return true;
}
