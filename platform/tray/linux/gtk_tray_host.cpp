#include "platform/tray/linux/gtk_tray_host.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstring>

#include "platform/tray/null_tray_host.hpp"

// GtkStatusIcon is the only GTK 3 way onto an XEmbed tray.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace velto::platform::tray::gtk {
namespace {

struct ItemBinding {
  std::string id;
  std::function<void(const std::string&)> on_item;
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
  // A check item toggles itself when chosen; the program decides its state
  // and sends a fresh menu, so the click is only reported.
  (void)item;
  auto* binding = static_cast<ItemBinding*>(data);
  if (binding->on_item) binding->on_item(binding->id);
}

void free_binding(gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); }

void fill_menu(GtkMenuShell* shell, const std::vector<MenuItem>& items,
               const std::function<void(const std::string&)>& on_item) {
  for (const auto& it : items) {
    GtkWidget* w = nullptr;
    switch (it.kind) {
      case MenuItem::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Check:
        w = gtk_check_menu_item_new_with_label(it.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), it.checked);
        break;
      case MenuItem::Kind::Submenu: {
        w = gtk_menu_item_new_with_label(it.label.c_str());
        GtkWidget* sub = gtk_menu_new();
        fill_menu(GTK_MENU_SHELL(sub), it.children, on_item);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        break;
      }
      case MenuItem::Kind::Item:
        w = gtk_menu_item_new_with_label(it.label.c_str());
        break;
    }
    gtk_widget_set_sensitive(w, it.enabled);
    if (it.kind == MenuItem::Kind::Item || it.kind == MenuItem::Kind::Check) {
      g_signal_connect_data(w, "activate", G_CALLBACK(on_item_activate), new ItemBinding{it.id, on_item},
                            free_binding, GConnectFlags(0));
    }
    gtk_widget_show(w);
    gtk_menu_shell_append(shell, w);
  }
}

void drop_menu(GtkWidget*& menu) {
  if (!menu) return;
  gtk_widget_destroy(menu);
  g_object_unref(menu);
  menu = nullptr;
}

std::filesystem::path resolve(const HostOptions& options, const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative() && !options.resource_root.empty()) p = options.resource_root / p;
  return p;
}

GdkPixbuf* pixbuf_from(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                            image.width * 4);
  g_bytes_unref(bytes);
  return pb;
}

}  // namespace

std::expected<Image, std::string> load_image(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pb) {
    std::string msg = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected("failed to decode " + path + ": " + msg);
  }
  if (gdk_pixbuf_get_bits_per_sample(pb) != 8 || gdk_pixbuf_get_colorspace(pb) != GDK_COLORSPACE_RGB) {
    g_object_unref(pb);
    return std::unexpected("unsupported pixel format in " + path);
  }
  if (!gdk_pixbuf_get_has_alpha(pb)) {
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    g_object_unref(pb);
    pb = with_alpha;
  }
  Image img;
  img.width = gdk_pixbuf_get_width(pb);
  img.height = gdk_pixbuf_get_height(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  const std::size_t row = static_cast<std::size_t>(img.width) * 4;
  img.rgba.resize(row * static_cast<std::size_t>(img.height));
  for (int y = 0; y < img.height; ++y) std::memcpy(img.rgba.data() + row * y, px + static_cast<std::size_t>(stride) * y, row);
  g_object_unref(pb);
  return img;
}

bool status_notifier_watcher_present(std::chrono::milliseconds limit) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(limit.count()), nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != None;
}

std::shared_ptr<TrayHost> make_tray_host(const HostOptions& options) {
  if (status_notifier_watcher_present(options.bus_limit)) return std::make_shared<AppIndicatorHost>(options);
  if (xembed_tray_present()) return std::make_shared<StatusIconHost>(options);
  return std::make_shared<NullTrayHost>();
}

GtkWidget* render_menu(const Menu& menu, std::function<void(const std::string&)> on_item) {
  GtkWidget* m = gtk_menu_new();
  g_object_ref_sink(m);
  fill_menu(GTK_MENU_SHELL(m), menu.items, on_item);
  return m;
}

// ---- StatusNotifierItem ----

AppIndicatorHost::AppIndicatorHost(const HostOptions& options) : options_(options) {
  indicator_ = app_indicator_new(options_.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

AppIndicatorHost::~AppIndicatorHost() {
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  drop_menu(menu_);
}

std::expected<void, std::string> AppIndicatorHost::set_icon(const std::string& path, const Image&) {
  const auto file = resolve(options_, path);
  if (!std::filesystem::is_regular_file(file)) return std::unexpected("icon file not found: " + file.string());
  // Served as a themed icon: the folder becomes the theme path and the file
  // name without its extension the icon name.
  app_indicator_set_icon_theme_path(indicator_, file.parent_path().c_str());
  app_indicator_set_icon_full(indicator_, file.stem().c_str(), file.stem().c_str());
  return {};
}

std::expected<void, std::string> AppIndicatorHost::set_menu(const Menu& menu) {
  GtkWidget* fresh = render_menu(menu, [this](const std::string& id) {
    if (on_menu_item) on_menu_item(id);
  });
  app_indicator_set_menu(indicator_, GTK_MENU(fresh));
  drop_menu(menu_);
  menu_ = fresh;
  return {};
}

std::expected<void, std::string> AppIndicatorHost::set_tooltip(const std::string& text) {
  app_indicator_set_title(indicator_, text.c_str());
  return {};
}

std::expected<void, std::string> AppIndicatorHost::set_visible(bool visible) {
  visible_ = visible;
  app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  return {};
}

// ---- XEmbed ----

namespace {

// Runs `op` with X errors trapped until the main loop's next idle turn. The
// icon's windows were handed to the tray, which may already have dropped
// them: hiding or destroying the icon makes GTK send requests about them then
// and on the events that follow (a BadWindow from TranslateCoordinates, say),
// and GTK 3 ends the program on an X error nobody trapped.
void trapped_until_next_turn(const std::function<void()>& op) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    op();
    return;
  }
  gdk_x11_display_error_trap_push(display);
  op();
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer d) -> gboolean {
        gdk_x11_display_error_trap_pop_ignored(GDK_DISPLAY(d));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(display), g_object_unref);
}

}  // namespace

StatusIconHost::StatusIconHost(const HostOptions& options) : options_(options) {
  icon_ = G_OBJECT(gtk_status_icon_new());
  gtk_status_icon_set_title(GTK_STATUS_ICON(icon_), options_.id.c_str());
  g_signal_connect(icon_, "activate", G_CALLBACK(on_activate_signal), this);
  g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_signal), this);
}

StatusIconHost::~StatusIconHost() {
  trapped_until_next_turn([this] {
    if (icon_) {
      g_signal_handlers_disconnect_by_data(icon_, this);
      gtk_status_icon_set_visible(GTK_STATUS_ICON(icon_), FALSE);
      g_object_unref(icon_);
    }
    drop_menu(menu_);
  });
}

void StatusIconHost::on_activate_signal(GtkWidget*, gpointer self) {
  auto* host = static_cast<StatusIconHost*>(self);
  if (host->on_activate) host->on_activate();
}

void StatusIconHost::on_popup_signal(GtkWidget*, guint, guint, gpointer self) {
  auto* host = static_cast<StatusIconHost*>(self);
  if (host->menu_) gtk_menu_popup_at_pointer(GTK_MENU(host->menu_), nullptr);
}

std::expected<void, std::string> StatusIconHost::set_icon(const std::string& path, const Image& image) {
  GdkPixbuf* pb = pixbuf_from(image);
  if (!pb) return std::unexpected("icon image is empty or malformed: " + path);
  gtk_status_icon_set_from_pixbuf(GTK_STATUS_ICON(icon_), pb);
  g_object_unref(pb);
  return {};
}

std::expected<void, std::string> StatusIconHost::set_menu(const Menu& menu) {
  GtkWidget* fresh = render_menu(menu, [this](const std::string& id) {
    if (on_menu_item) on_menu_item(id);
  });
  drop_menu(menu_);
  menu_ = fresh;
  return {};
}

std::expected<void, std::string> StatusIconHost::set_tooltip(const std::string& text) {
  gtk_status_icon_set_tooltip_text(GTK_STATUS_ICON(icon_), text.c_str());
  return {};
}

std::expected<void, std::string> StatusIconHost::set_visible(bool visible) {
  if (visible) {
    gtk_status_icon_set_visible(GTK_STATUS_ICON(icon_), TRUE);
  } else {
    trapped_until_next_turn([this] { gtk_status_icon_set_visible(GTK_STATUS_ICON(icon_), FALSE); });
  }
  return {};
}

bool StatusIconHost::embedded() const { return gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon_)); }

std::string StatusIconHost::tooltip() const {
  gchar* t = gtk_status_icon_get_tooltip_text(GTK_STATUS_ICON(icon_));
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

std::optional<GdkRectangle> StatusIconHost::geometry() const {
  // The icon window belongs to the tray and may go at any moment.
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  GdkRectangle area{};
  const bool ok = gtk_status_icon_get_geometry(GTK_STATUS_ICON(icon_), nullptr, &area, nullptr);
  const bool failed = gdk_x11_display_error_trap_pop(display) != 0;
  if (!ok || failed) return std::nullopt;
  return area;
}

}  // namespace velto::platform::tray::gtk
