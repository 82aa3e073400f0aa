// Looking at a private desktop's windows from outside, as the end-to-end
// tests of the built program do: bounded polling, a window's id by its class
// name, and its geometry and map state as xwininfo reports them.
#pragma once

#include <chrono>
#include <functional>
#include <regex>
#include <string>

#include "desktop/desktop_session.hpp"
#include "support/eventually.hpp"

namespace velto::test {

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool viewable = false;
};

inline Geometry geometry(const DesktopSession& desktop, const std::string& id) {
  Geometry g;
  const std::string info = desktop.run({"xwininfo", "-id", id}).out;
  auto field = [&](const char* name) {
    std::smatch m;
    if (std::regex_search(info, m, std::regex(std::string(name) + ":\\s+(-?\\d+)"))) return std::stoi(m[1]);
    return -1;
  };
  g.x = field("Absolute upper-left X");
  g.y = field("Absolute upper-left Y");
  g.width = field("Width");
  g.height = field("Height");
  g.viewable = info.find("Map State: IsViewable") != std::string::npos;
  return g;
}

// The first window whose class name is exactly `classname`, or "".
inline std::string window_id(const DesktopSession& desktop, const std::string& classname) {
  const auto r = desktop.run({"xdotool", "search", "--classname", "^" + classname + "$"});
  return r.exit_code == 0 ? r.out.substr(0, r.out.find('\n')) : std::string();
}

}  // namespace velto::test
