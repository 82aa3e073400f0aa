// A program's windows as the accessibility bus shows them, for tests that
// find, read and press the elements of the built program's pages from
// outside, as a screen reader or a user with a switch device does: elements
// found by role name ("push button", "entry", ...; "button" for every kind
// of button, "" for any role) and accessible name, pressed through their
// default action or clicked where they are on the screen, read for their
// text or value. Each call runs tests/shell/accessible.py on the desktop.
// Needs a desktop with the accessibility bus (DesktopOptions) and the
// program started without NO_AT_BRIDGE.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/desktop_session.hpp"

namespace velto::test {

struct ScreenRect {
  int x = 0, y = 0, w = 0, h = 0;
};

class AccessibleApp {
 public:
  // The program of process `pid` on `desktop`: its own windows and those of
  // the web processes it started (WebKit serves a view's content from there).
  AccessibleApp(const DesktopSession& desktop, int pid) : desktop_(&desktop), pid_(pid) {}

  // The names of the rendered elements with `role` and, when `name` is not
  // empty, that name.
  std::vector<std::string> names(const std::string& role, const std::string& name = {}) const {
    std::vector<std::string> out;
    std::istringstream in(tool("names", role, name).value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::size_t count(const std::string& role, const std::string& name) const { return names(role, name).size(); }

  // Presses the `index`th rendered element with that role and name (its
  // first action); false when there is none.
  bool press(const std::string& role, const std::string& name, std::size_t index = 0) const {
    return tool("press", role, name, index).has_value();
  }
  // Presses each (role, name) in turn, each as soon as it is there, within
  // `bound` each: a path through menus and tabs. Empty when all were
  // pressed, else which one was not there and what the screen showed.
  std::string press_in_turn(const std::vector<std::pair<std::string, std::string>>& steps,
                            std::chrono::milliseconds bound) const {
    for (const auto& [role, name] : steps) {
      const auto until = std::chrono::steady_clock::now() + bound;
      while (!press(role, name)) {
        if (std::chrono::steady_clock::now() >= until) return "no " + role + " \"" + name + "\" among: " + texts();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }
    return {};
  }
  // Gives it the keyboard focus; false when there is none.
  bool focus(const std::string& role, const std::string& name, std::size_t index = 0) const {
    return tool("focus", role, name, index).has_value();
  }
  // The text it holds.
  std::optional<std::string> text(const std::string& role, const std::string& name, std::size_t index = 0) const {
    return tool("read", role, name, index);
  }
  // Its current and largest value (a slider).
  std::optional<std::pair<double, double>> value(const std::string& role, const std::string& name,
                                                 std::size_t index = 0) const {
    std::pair<double, double> v;
    std::istringstream in(tool("value", role, name, index).value_or(""));
    if (!(in >> v.first >> v.second)) return std::nullopt;
    return v;
  }
  // Whether it is checked (a switch or a check box that is on).
  std::optional<bool> checked(const std::string& role, const std::string& name, std::size_t index = 0) const {
    const auto out = tool("checked", role, name, index);
    if (!out) return std::nullopt;
    return out->starts_with("true");
  }
  // Where the `index`th element with that role and name that is on the
  // screen (not scrolled out of view) stands.
  std::optional<ScreenRect> find(const std::string& role, const std::string& name, std::size_t index = 0) const {
    ScreenRect r;
    std::istringstream in(tool("find", role, name, index).value_or(""));
    if (!(in >> r.x >> r.y >> r.w >> r.h)) return std::nullopt;
    return r;
  }
  // The name of the element that has the keyboard focus; none when no
  // element of the program has it.
  std::optional<std::string> focused() const {
    const auto r = desktop_->run(argv("focused"), kLimit);
    if (r.exit_code != 0) return std::nullopt;
    const auto tab = r.out.find('\t');
    std::string name = tab == std::string::npos ? r.out : r.out.substr(tab + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
  }
  // Every name and text on the screen, one per line; what went wrong
  // instead when the bus could not be read.
  std::string texts() const {
    const auto r = desktop_->run(argv("text"), kLimit);
    return r.exit_code == 0 ? r.out : "[accessible.py ended with " + std::to_string(r.exit_code) + ": " + r.err + "]";
  }

 private:
  // A walk of a large page through a busy bus can take a while; the bound
  // only ends a walk that hangs.
  static constexpr std::chrono::seconds kLimit{60};

  std::vector<std::string> argv(const std::string& mode) const {
    static const std::filesystem::path script =
        std::filesystem::path(VELTO_SOURCE_DIR) / "tests" / "shell" / "accessible.py";
    return {"/usr/bin/python3", "-W", "ignore", script.string(), mode, std::to_string(pid_)};
  }
  // What the tool printed, when it found the element.
  std::optional<std::string> tool(const std::string& mode, const std::string& role, const std::string& name,
                                  std::size_t index = 0) const {
    auto a = argv(mode);
    a.insert(a.end(), {role, name, std::to_string(index)});
    auto r = desktop_->run(a, kLimit);
    if (r.exit_code != 0) return std::nullopt;
    return std::move(r.out);
  }

  const DesktopSession* desktop_;
  int pid_;
};

}  // namespace velto::test
