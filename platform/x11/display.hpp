#pragma once
// Private X11 connections for the platform layers that talk to the display
// server themselves (synthesised input, clipboard selections, the focused
// window), and the one owner of Xlib's process-wide error handler.
//
// Xlib has a single error handler for the whole process; GDK installs its
// own when it starts, and a handler installed by anyone else replaces it.
// Only this file installs one: it counts the errors of our private
// connections and hands every other error to the handler it replaced (GDK's
// for GDK's connection). It is installed when the first private connection
// opens, and again whenever a connection opens or an ErrorTrap starts after
// someone else (GDK starting later, say) put another handler in its place;
// that handler is then the one errors of other connections go to.
//
// open_private_display() opens a connection of its own for one user (one
// thread, or callers that serialise). Protocol errors on such a connection
// never end the process: they are counted on the connection, so a caller
// can trap them around a request with ErrorTrap, and are otherwise ignored.

#include <X11/Xlib.h>

namespace velto::platform::x11 {

// Installs the process-wide error handler described above, or installs it
// again when another has taken its place. Any thread.
void install_error_handler();

// XOpenDisplay(name) with the error handling above; null on failure.
Display* open_private_display(const char* name);
// Closes a connection opened with open_private_display().
void close_private_display(Display* d);

// Counts the protocol errors of `d` while alive. sync() flushes the
// requests and reports whether any of them failed.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // XSync, then the first error code seen since construction (0: none).
  int sync();

 private:
  Display* d_;
};

}  // namespace velto::platform::x11
