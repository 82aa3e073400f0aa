/*
 * Starts real private desktops and checks them from outside with command-line tools: two at once
 * keep separate displays and sizes, ending one reaps its programs and leaves the other answering,
 * and a tool that overruns its limit is cut off.
 */
#include "desktop/desktop_session.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace velto::test {
namespace {

// Signal 0 delivers nothing and only tests that the pid exists; an unreaped zombie still counts,
// so false means the child was reaped too.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

TEST(DesktopSession, TwoSessionsRunSideBySideAndStopCompletely) {
  auto a = DesktopSession::start();
  ASSERT_TRUE(a) << a.error();
  auto b = DesktopSession::start({.width = 1280, .height = 720});
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE((*a)->display(), (*b)->display());

  EXPECT_EQ((*a)->run({"xdotool", "getdisplaygeometry"}).out, "1920 1080\n");
  EXPECT_EQ((*b)->run({"xdotool", "getdisplaygeometry"}).out, "1280 720\n");
  auto wm = (*a)->run({"wmctrl", "-m"});
  EXPECT_EQ(wm.exit_code, 0) << wm.err;
  EXPECT_NE(wm.out.find("Openbox"), std::string::npos) << wm.out;

  // A program started on the desktop is stopped with it.
  int sleeper = (*a)->spawn({"sleep", "600"});
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(alive(sleeper));
  // Destroys the session but leaves `a` holding a null pointer, so `*a` must not be dereferenced
  // after this.
  a->reset();
  EXPECT_FALSE(alive(sleeper));
  // The other desktop is untouched.
  EXPECT_EQ((*b)->run({"xdotool", "getdisplaygeometry"}).exit_code, 0);
}

TEST(DesktopSession, ToolsAreBoundedAndAccessibilityBusAnswers) {
  auto d = DesktopSession::start({.accessibility = true});
  ASSERT_TRUE(d) << d.error();
  // At 200 ms the sleep is killed, so exit_code keeps its initial -1.
  auto slow = (*d)->run({"sleep", "30"}, std::chrono::milliseconds(200));
  EXPECT_EQ(slow.exit_code, -1);
  auto bus = (*d)->run({"dbus-send", "--session", "--dest=org.a11y.Bus", "--print-reply",
                        "/org/a11y/bus", "org.a11y.Bus.GetAddress"});
  EXPECT_EQ(bus.exit_code, 0) << bus.err;
  EXPECT_NE(bus.out.find("unix:"), std::string::npos) << bus.out;
}

}  // namespace
}  // namespace velto::test
