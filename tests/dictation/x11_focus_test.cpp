// The X11 focus backing against a real X server (Xvfb started by the test):
// the EWMH properties a window manager sets, /proc and the effective uid.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool, ...) that clash with it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/input/focus/focus.hpp"
#include "platform/input/focus/title.hpp"

extern char** environ;

namespace input = velto::platform::input;

namespace {

class Xvfb {
 public:
  // Xvfb picks a free display itself and reports it on a pipe (-displayfd),
  // so parallel tests never meet on one display.
  Xvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::string prog = "/usr/bin/Xvfb";
    std::vector<std::string> args = {prog, "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", "320x240x24"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && ::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return;
    display_ = ":" + number;
    if (Display* d = XOpenDisplay(display_.c_str())) {
      XCloseDisplay(d);
      ready_ = true;
    }
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool ready() const { return ready_; }
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace

TEST(X11Focus, ReadsTheActiveWindowItsProcessAndTitle) {
  Xvfb x;
  ASSERT_TRUE(x.ready()) << "Xvfb did not start";
  auto focus = input::open_x11_focus(x.display().c_str());
  ASSERT_TRUE(focus);
  EXPECT_FALSE(focus->active_window()) << "no window manager has set _NET_ACTIVE_WINDOW yet";

  // Play the window manager: a window with _NET_WM_PID and a title, made active.
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(d);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  long pid = ::getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  const std::string title = "Inbox – Gmail";
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  long active = static_cast<long>(w);
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&active), 1);
  XSync(d, False);

  auto got = focus->active_window();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, static_cast<input::WindowId>(w));
  EXPECT_EQ(focus->window_pid(*got), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(focus->window_title(*got), title);
  EXPECT_EQ(focus->process_image_path(static_cast<std::uint32_t>(::getpid())),
            std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(focus->process_effective_uid(static_cast<std::uint32_t>(::getpid())), ::geteuid());
  // A window that is gone reads as unknown, not as a failure of the program.
  XDestroyWindow(d, w);
  XSync(d, False);
  EXPECT_FALSE(focus->window_pid(*got));
  EXPECT_EQ(focus->window_title(*got), "");
  XCloseDisplay(d);
}

TEST(X11Focus, NoDisplayGivesNoBacking) {
  EXPECT_FALSE(input::open_x11_focus(":9999"));
  EXPECT_FALSE(input::proc_image_path(0));
}

TEST(X11Focus, AWindowWithoutItsPidPropertyIsTracedToItsClientAndLongTitlesAreCut) {
  Xvfb x;
  ASSERT_TRUE(x.ready()) << "Xvfb did not start";
  auto focus = input::open_x11_focus(x.display().c_str());
  ASSERT_TRUE(focus);
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(d);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  // Only the old-style title, in Latin-1, 600 characters long.
  std::string latin1(599, 'a');
  latin1 += '\xE9';
  XStoreName(d, w, latin1.c_str());
  XSync(d, False);
  // No _NET_WM_PID: the resource extension names this test's connection.
  EXPECT_EQ(focus->window_pid(w), static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(focus->window_title(w), std::string(511, 'a'));
  XCloseDisplay(d);
}

TEST(X11Focus, TitlesAreCutAt511Utf16UnitsWithInvalidBytesReplaced) {
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"abc", 511, "abc"},
      {std::string(600, 'x'), 511, std::string(511, 'x')},
      {"ab\xF0\x9F\x98\x80", 3, "ab"},              // a pair that would pass the limit is left out
      {"ab\xF0\x9F\x98\x80", 4, "ab\xF0\x9F\x98\x80"},
      {"a\xFF" "b", 511, "a\xEF\xBF\xBD" "b"},
      {"\xE4\xB8", 511, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(input::cap_title_utf16(c.in, c.max), c.out) << c.in;
}
