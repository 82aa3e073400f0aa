#pragma once
// Private X11 connections for the platform layers that talk to the display
// server themselves (synthesised input, clipboard selections).
//
// open_private_display() opens a connection of its own for one user (one
// thread, or callers that serialise). Protocol errors on such a connection
// never end the process: they are counted on the connection, so a caller
// can trap them around a request with ErrorTrap. Errors on connections
// opened elsewhere go to the handler that was installed before.

#include <X11/Xlib.h>

namespace velto::platform::x11 {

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
