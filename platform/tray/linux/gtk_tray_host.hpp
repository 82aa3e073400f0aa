#pragma once
// The tray on a GTK 3 desktop, chosen when the tray is created:
//   - StatusNotifierItem through libayatana-appindicator3 when a
//     StatusNotifier watcher ("org.kde.StatusNotifierWatcher") has an owner
//     on the session bus; the menu is a GtkMenu exported over D-Bus
//     (com.canonical.dbusmenu), the icon a file from the resource folder;
//     there is no tooltip on this path, so the tooltip text becomes the
//     item's title. A click on the menu reaches on_menu_item once the menu
//     server's answer to it has been written to the bus, so that a click
//     that ends the program (Quit) is answered all the same. The library
//     does not answer the item's Activate call (a left click in the
//     desktop's tray); a filter on the bus connection takes that call,
//     answers it and reports it as on_activate;
//   - GtkStatusIcon on an XEmbed tray when a tray manager owns the
//     _NET_SYSTEM_TRAY_S<screen> selection: the icon from decoded pixels,
//     the tooltip, left click as activation, the menu on right click;
//   - NullTrayHost when neither answers.
//
// Everything here runs on the GTK main thread, after gtk_init.

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/tray/tray_host.hpp"

typedef struct _AppIndicator AppIndicator;

namespace velto::platform::tray::gtk {

struct HostOptions {
  // The StatusNotifier item id (also the last element of its object path).
  std::string id = "velto";
  // Icon paths handed to set_icon are resolved against this folder when they
  // are relative.
  std::filesystem::path resource_root;
  // How long to wait for the session bus to answer the watcher question.
  std::chrono::milliseconds bus_limit{500};
};

// Decodes an image file (PNG) into 8-bit RGBA rows without padding.
std::expected<Image, std::string> load_image(const std::string& path);

// Whether a StatusNotifier watcher has an owner on the session bus.
bool status_notifier_watcher_present(std::chrono::milliseconds limit);
// Whether a tray manager owns the XEmbed system tray selection of the
// default screen (false off X11).
bool xembed_tray_present();

// The backing the desktop answers for: "appindicator", "status-icon" or
// "none".
std::shared_ptr<TrayHost> make_tray_host(const HostOptions& options);

// Builds a GtkMenu (a new reference, sunk) from the menu data; choosing an
// item calls `on_item` with its id. Check items show their state, disabled
// items are insensitive, submenus nest, separators separate.
GtkWidget* render_menu(const Menu& menu, std::function<void(const std::string&)> on_item);

class AppIndicatorHost final : public TrayHost {
 public:
  explicit AppIndicatorHost(const HostOptions& options);
  ~AppIndicatorHost() override;
  std::string kind() const override { return "appindicator"; }
  std::expected<void, std::string> set_icon(const std::string& path, const Image& image) override;
  std::expected<void, std::string> set_menu(const Menu& menu) override;
  std::expected<void, std::string> set_tooltip(const std::string& text) override;
  std::expected<void, std::string> set_visible(bool visible) override;
  void hand_on_taken_clicks() override;

  AppIndicator* indicator() const { return indicator_; }

  struct ActivateFilter;
  struct Clicks;

 private:
  HostOptions options_;
  AppIndicator* indicator_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  std::shared_ptr<ActivateFilter> activate_;
  // Menu clicks waiting for their answers to be written.
  std::shared_ptr<Clicks> clicks_;
  GtkWidget* menu_ = nullptr;
  // Menus replaced by a newer one, kept until the clicks the tray sent for
  // their entries have been delivered; freed by `retire_source_`.
  std::vector<GtkWidget*> retired_;
  guint retire_source_ = 0;
  bool visible_ = true;
};

class StatusIconHost final : public TrayHost {
 public:
  explicit StatusIconHost(const HostOptions& options);
  ~StatusIconHost() override;
  std::string kind() const override { return "status-icon"; }
  std::expected<void, std::string> set_icon(const std::string& path, const Image& image) override;
  std::expected<void, std::string> set_menu(const Menu& menu) override;
  std::expected<void, std::string> set_tooltip(const std::string& text) override;
  std::expected<void, std::string> set_visible(bool visible) override;

  // The icon window is inside the tray.
  bool embedded() const;
  std::string tooltip() const;
  // The icon's area on the screen, when embedded.
  std::optional<GdkRectangle> geometry() const;
  // The menu shown on right click (null before the first set_menu).
  GtkWidget* menu() const { return menu_; }

 private:
  static void on_activate_signal(GtkWidget*, gpointer self);
  static void on_popup_signal(GtkWidget*, guint button, guint time, gpointer self);

  HostOptions options_;
  GObject* icon_ = nullptr;  // GtkStatusIcon
  GtkWidget* menu_ = nullptr;
};

}  // namespace velto::platform::tray::gtk
