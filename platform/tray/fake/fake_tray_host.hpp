/*
 * Stands in for a real tray by keeping the latest accepted values in public fields. Each setter
 * works under the mutex, and a refused icon or menu leaves the stored value and its counter as
 * they were.
 */
#pragma once
// A tray host that records what was applied and can be told to fail.

#include <mutex>

#include "platform/tray/tray_host.hpp"

namespace velto::platform::tray {

class FakeTrayHost final : public TrayHost {
 public:
  std::string kind() const override { return "fake"; }
  std::expected<void, std::string> set_icon(const std::string& path, const Image&) override {
    std::lock_guard<std::mutex> lock(mu);
    if (fail_icon) return std::unexpected(std::string("icon refused"));
    icon = path;
    ++icon_sets;
    return {};
  }
  std::expected<void, std::string> set_menu(const Menu& m) override {
    std::lock_guard<std::mutex> lock(mu);
    if (fail_menu) return std::unexpected(std::string("menu refused"));
    menu = m;
    ++menu_sets;
    return {};
  }
  std::expected<void, std::string> set_tooltip(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu);
    tooltip = text;
    return {};
  }
  std::expected<void, std::string> set_visible(bool v) override {
    std::lock_guard<std::mutex> lock(mu);
    visible = v;
    return {};
  }

  // Lock this to read the fields while another thread may call setters, and release it before
  // calling one: the mutex is not recursive.
  std::mutex mu;
  std::string icon;
  Menu menu;
  std::string tooltip;
  bool visible = true;
  // Counts accepted calls, including those that repeat the same path.
  int icon_sets = 0;
  int menu_sets = 0;
  bool fail_icon = false;
  bool fail_menu = false;
};

}  // namespace velto::platform::tray
