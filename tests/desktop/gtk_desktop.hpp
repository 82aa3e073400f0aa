// GTK inside a test process, on a private desktop. Link GTK yourself.
#pragma once

#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>

#include "desktop/desktop_session.hpp"
#include "desktop/main_loop.hpp"

namespace velto::test {

// Starts a desktop, points this process at it (without the accessibility
// bridge), runs `before_gtk` (monitor layout, environment) and initialises
// GTK there. GTK can be initialised once per process.
inline std::expected<std::unique_ptr<DesktopSession>, std::string> start_gtk_desktop(
    const std::function<std::expected<void, std::string>(DesktopSession&)>& before_gtk = {}) {
  auto d = DesktopSession::start();
  if (!d) return std::unexpected(d.error());
  if (before_gtk) {
    if (auto r = before_gtk(**d); !r) return std::unexpected(r.error());
  }
  (*d)->apply_to_environment();
  ::setenv("NO_AT_BRIDGE", "1", 1);
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("gtk_init failed"));
  return d;
}

// Lets pending work run and lets go of the session bus, then stops the desktop.
inline void end_gtk_desktop(std::unique_ptr<DesktopSession>& desktop) {
  drain_main_context();
  detach_session_bus();
  desktop.reset();
}

}  // namespace velto::test
