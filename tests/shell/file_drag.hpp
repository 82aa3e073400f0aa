// Files dragged with the pointer from a window of the test (a file
// manager's stand-in: velto_test_drag_source_window, a GTK drag source of
// "text/uri-list") onto a point of a private desktop, through xdotool, as
// a user drags them: press in the source, move across, release.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "shell/desktop_windows.hpp"
#include "support/eventually.hpp"

namespace velto::test {

class FileDragSource {
 public:
  // The source window at 20, 20 (160 x 160) offering `files` in order.
  FileDragSource(DesktopSession& desktop, const std::vector<std::filesystem::path>& files) : desktop_(desktop) {
    std::vector<std::string> argv = {VELTO_DRAG_SOURCE_WINDOW, "20", "20"};
    for (const auto& f : files) argv.push_back(f.string());
    pid_ = desktop_.spawn(argv);
    std::string id;
    ready_ = pid_ > 0 && eventually([&] {
               id = desktop_.output({"xdotool", "search", "--name", "^drag-source$"});
               return !id.empty() && geometry(desktop_, id.substr(0, id.find('\n'))).viewable;
             });
  }
  ~FileDragSource() {
    if (pressed_) release();
    if (pid_ > 0) desktop_.stop(pid_);
  }
  FileDragSource(const FileDragSource&) = delete;
  FileDragSource& operator=(const FileDragSource&) = delete;

  bool ready() const { return ready_; }

  // Presses in the source and moves to x, y with the button held, then
  // keeps nudging the pointer there until `arrived` holds (the target has
  // taken the drag) or a bound passes. False when it never held.
  bool drag_to(int x, int y, const std::function<bool()>& arrived) {
    if (!move(100, 100) || !xdo({"mousedown", "1"})) return false;
    pressed_ = true;
    // Past GTK's drag threshold inside the source, then across.
    for (int step = 1; step <= 4; ++step)
      if (!move(100 + step * 6, 100 + step * 6)) return false;
    constexpr int kSteps = 12;
    for (int step = 1; step <= kSteps; ++step)
      if (!move(124 + (x - 124) * step / kSteps, 124 + (y - 124) * step / kSteps)) return false;
    int wiggle = 0;
    return eventually(
        [&] {
          move(x + (wiggle++ % 2), y);
          return arrived();
        },
        std::chrono::seconds(15));
  }
  // Releases the button where the pointer is: the drop.
  bool release() {
    pressed_ = false;
    return xdo({"mouseup", "1"});
  }
  // Moves back over the source and releases there: the drag leaves the
  // target without a drop.
  bool release_elsewhere() {
    for (int step = 0; step < 6; ++step) move(100 + step, 100);
    return release();
  }

 private:
  bool xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return desktop_.run(args).exit_code == 0;
  }
  bool move(int x, int y) { return xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)}); }

  DesktopSession& desktop_;
  int pid_ = -1;
  bool ready_ = false;
  bool pressed_ = false;
};

}  // namespace velto::test
