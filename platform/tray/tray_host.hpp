#pragma once
// The tray icon: an image, a menu, a tooltip and visibility.
//
// The program builds its menu as plain data (`Menu`) and hands it over
// whole; a host never edits a menu in place. Backings:
//   - StatusNotifierItem through libayatana-appindicator3 (menus over D-Bus),
//     when a StatusNotifier watcher answers on the session bus;
//   - GtkStatusIcon on an XEmbed system tray (left click and tooltip), when
//     a tray manager owns the _NET_SYSTEM_TRAY selection;
//   - a null host when neither answers: it accepts everything and shows
//     nothing, so callers never meet a missing tray;
//   - FakeTrayHost (fake/): records what was applied.
//
// Contracts: every operation runs on the main thread (GTK), returns at once
// and reports failure as a text. Menu activations and left clicks reach the
// program through the callbacks, on the main thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velto::platform::tray {

struct MenuItem {
  enum class Kind { Item, Check, Submenu, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::vector<MenuItem> children;  // submenus only
  bool operator==(const MenuItem&) const = default;
};

struct Menu {
  std::vector<MenuItem> items;
  bool operator==(const Menu&) const = default;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  bool operator==(const Image&) const = default;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // "appindicator", "status-icon", "none" or "fake".
  virtual std::string kind() const = 0;
  // `path` is the icon file the image was decoded from (hosts that show
  // files, like the StatusNotifier one, use the path).
  virtual std::expected<void, std::string> set_icon(const std::string& path, const Image& image) = 0;
  virtual std::expected<void, std::string> set_menu(const Menu& menu) = 0;
  virtual std::expected<void, std::string> set_tooltip(const std::string& text) = 0;
  virtual std::expected<void, std::string> set_visible(bool visible) = 0;
  // The program is ending: the menu clicks the host has taken (and
  // answered) but not handed on yet reach on_menu_item now, in order.
  // Optional: a host that hands every click on at once has none.
  virtual void hand_on_taken_clicks() {}

  std::function<void(const std::string& id)> on_menu_item;
  std::function<void()> on_activate;  // left click released, or double click
};

}  // namespace velto::platform::tray
