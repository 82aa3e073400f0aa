// Xlib's one process-wide error handler, whatever order the program's X11
// users start in: each order runs in a process of its own on a private X
// server (see error_order.cpp for the steps and the checks).
#include <gtest/gtest.h>

#include "desktop/desktop_session.hpp"

namespace velto::test {
namespace {

TEST(X11ErrorHandler, EveryStartOrderKeepsEachConnectionsErrorsWithItsOwner) {
  DesktopOptions o;
  o.window_manager = false;
  o.session_bus = false;
  auto desktop = DesktopSession::start(o);
  ASSERT_TRUE(desktop) << desktop.error();
  for (const char* scenario : {
           "private,focus",
           "focus,private",
           "foreign,private,focus",
           "foreign,focus,private",
           "private,gdk",
           "gdk,private,focus",
           "focus,gdk,private",
           "foreign,private,gdk,focus",
       }) {
    SCOPED_TRACE(scenario);
    const auto r = (*desktop)->run({VELTO_X11_ERROR_ORDER, scenario});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
}

}  // namespace
}  // namespace velto::test
