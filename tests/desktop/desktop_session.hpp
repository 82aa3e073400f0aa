// A private desktop for tests that need windows, input, a clipboard or the
// accessibility bus: an Xvfb server on a free display, openbox as the window
// manager, a private D-Bus session bus and, when asked, a compositing
// manager and the accessibility bus. Every process is started in a process
// group of its own and stopped through its own process id (the group it
// leads), never by name, so tests can run side by side, each on its own
// display.
//
// Usage:
//   auto desktop = velto::test::DesktopSession::start();   // or with options
//   ASSERT_TRUE(desktop) << desktop.error();
//   (*desktop)->apply_to_environment();  // for GTK or X11 inside the test
//   (*desktop)->run({"xdotool", "key", "ctrl+space"});
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace velto::test {

struct DesktopOptions {
  int width = 1920;
  int height = 1080;
  bool window_manager = true;  // openbox
  bool session_bus = true;     // a private dbus-daemon --session
  bool accessibility = false;  // at-spi-bus-launcher on the session bus
  bool compositor = false;     // xcompmgr: see-through windows drawn as a desktop with a compositor does
};

// What a tool printed and how it ended.
struct ToolResult {
  int exit_code = -1;  // -1: killed at its time limit or could not start
  std::string out;
  std::string err;
};

class DesktopSession {
 public:
  static std::expected<std::unique_ptr<DesktopSession>, std::string> start(
      const DesktopOptions& options = {});
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  const std::string& display() const { return display_; }          // ":N"
  const std::string& bus_address() const { return bus_address_; }  // "" without a bus
  const std::filesystem::path& runtime_dir() const { return dir_.path(); }

  // The variables a program needs to live on this desktop: DISPLAY,
  // DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR (a private 0700 folder).
  std::vector<std::pair<std::string, std::string>> environment() const;
  // Sets those variables in this process (GTK and Xlib inside the test).
  void apply_to_environment() const;

  // Runs a tool (found on PATH) on this desktop, waits at most `limit`, and
  // returns its exit code and output. A tool still running at the limit is
  // killed and reported with exit code -1.
  ToolResult run(const std::vector<std::string>& argv,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // What a tool printed, without the white space at its end, when it ended
  // with status 0; empty otherwise.
  std::string output(const std::vector<std::string>& argv,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Starts a long-running program on this desktop in its own process group;
  // it is stopped (by its process id) when the session ends, or earlier
  // with stop(). Returns its pid, or -1.
  int spawn(const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& extra_env = {});
  // Stops a program started with spawn(): SIGTERM to its group, then
  // SIGKILL after `grace`. Returns its exit status as waitpid reports it.
  int stop(int pid, std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  DesktopSession() : dir_("velto-desktop") {}
  std::expected<void, std::string> launch(const DesktopOptions& options);

  TempDir dir_;
  std::string display_;
  std::string bus_address_;
  std::vector<int> pids_;  // started here, stopped in reverse order
};

// Gives the keyboard focus to window `id`; false when it did not take it
// within 20 s. A busy desktop can be slow to carry out the request or let
// it go, so the window manager is asked again every two seconds until the
// window is active.
bool activate(const DesktopSession& desktop, const std::string& id);

}  // namespace velto::test
