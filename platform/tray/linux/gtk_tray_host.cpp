#include "platform/tray/linux/gtk_tray_host.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdint>
#include <cstring>
#include <deque>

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
  // The shared session bus connection stays open from the question to the
  // indicator that uses it: dropping the last reference in between closes
  // it, and the library would ask for a new one while the old one closes.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  struct Release {
    GDBusConnection* bus;
    ~Release() {
      if (bus) g_object_unref(bus);
    }
  } release{bus};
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

// What the bus filter needs: the item's object path (fixed), and the host,
// which only the main thread reads or clears.
struct AppIndicatorHost::ActivateFilter {
  std::string path;
  AppIndicatorHost* host = nullptr;
};

namespace {

using ActivateSlot = std::shared_ptr<AppIndicatorHost::ActivateFilter>;

struct PendingActivate {
  ActivateSlot slot;
  GDBusConnection* bus;
  GDBusMessage* call;
};

// Main thread: answers the call and reports the click.
gboolean deliver_activate(gpointer data) {
  std::unique_ptr<PendingActivate> p(static_cast<PendingActivate*>(data));
  GDBusMessage* reply = g_dbus_message_new_method_reply(p->call);
  (void)g_dbus_connection_send_message(p->bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(p->call);
  g_object_unref(p->bus);
  if (auto* host = p->slot->host; host && host->on_activate) host->on_activate();
  return G_SOURCE_REMOVE;
}

// The bus's worker thread: takes the item's Activate call out of the
// stream and hands it to the main thread; every other message passes.
GDBusMessage* activate_filter(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const auto& slot = *static_cast<ActivateSlot*>(data);
  const char* iface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  const char* path = g_dbus_message_get_path(message);
  if (iface == nullptr || member == nullptr || path == nullptr || std::strcmp(iface, "org.kde.StatusNotifierItem") != 0 ||
      std::strcmp(member, "Activate") != 0 || slot->path != path)
    return message;
  g_idle_add(deliver_activate, new PendingActivate{slot, G_DBUS_CONNECTION(g_object_ref(bus)), message});
  return nullptr;  // the call is ours; its reference went with it
}

}  // namespace

// Menu clicks on their way from the menu server to the program. The server
// answers the tray's "Event" call when it takes the click and activates the
// entry on a later turn of the main loop, but the answer is written to the
// socket by the bus's own thread: a click acted on at once (Quit ends the
// loop, and the process right after it) can leave the answer unwritten, and
// the tray gets "disconnected without replying". A click therefore waits
// until the shared session-bus connection (the server's, which the host
// holds) has written what was queued before it, the answer with it, and
// clicks reach the program in the order they came.
struct AppIndicatorHost::Clicks {
  struct Click {
    std::uint64_t number;
    std::string id;
  };
  AppIndicatorHost* host = nullptr;  // cleared when the host goes
  GDBusConnection* bus = nullptr;    // the host's, used only while it is there
  std::deque<Click> waiting;
  std::uint64_t arrived = 0;  // clicks numbered as they came
  std::uint64_t covered = 0;  // the last click queued when the flush in flight began
  bool flushing = false;
};

namespace {

using ClickQueue = std::shared_ptr<AppIndicatorHost::Clicks>;

void flush_for_clicks(const ClickQueue& clicks);

// Main thread: everything queued before the flush began is written (or the
// connection is gone, and nothing more will be): the clicks that came before
// it reach the program.
void clicks_flushed(GObject* bus, GAsyncResult* result, gpointer data) {
  const ClickQueue clicks = *std::unique_ptr<ClickQueue>(static_cast<ClickQueue*>(data));
  (void)g_dbus_connection_flush_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  clicks->flushing = false;
  const std::uint64_t covered = clicks->covered;
  while (clicks->host != nullptr && !clicks->waiting.empty() && clicks->waiting.front().number <= covered) {
    const std::string id = std::move(clicks->waiting.front().id);
    clicks->waiting.pop_front();
    if (clicks->host->on_menu_item) clicks->host->on_menu_item(id);
  }
  if (clicks->host == nullptr) {
    clicks->waiting.clear();
    return;
  }
  if (!clicks->waiting.empty() && !clicks->flushing) flush_for_clicks(clicks);
}

void flush_for_clicks(const ClickQueue& clicks) {
  clicks->flushing = true;
  clicks->covered = clicks->waiting.back().number;
  g_dbus_connection_flush(clicks->bus, nullptr, clicks_flushed, new ClickQueue(clicks));
}

// Main thread, from the activation of a menu entry: the server has queued
// its answer to the click by now.
void click_arrived(const ClickQueue& clicks, const std::string& id) {
  if (clicks->host == nullptr) return;
  if (clicks->bus == nullptr) {
    if (clicks->host->on_menu_item) clicks->host->on_menu_item(id);
    return;
  }
  clicks->waiting.push_back({++clicks->arrived, id});
  if (!clicks->flushing) flush_for_clicks(clicks);
}

}  // namespace

AppIndicatorHost::AppIndicatorHost(const HostOptions& options) : options_(options) {
  // The library exports the item at this path on the shared session bus
  // connection (ids are plain names), which it asks for when the indicator
  // is made: the host holds that connection first, so that the library
  // finds it open and its item is exported on it for the host's life.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  indicator_ = app_indicator_new(options_.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  activate_ = std::make_shared<ActivateFilter>(ActivateFilter{"/org/ayatana/NotificationItem/" + options_.id, this});
  if (bus_ != nullptr)
    filter_ = g_dbus_connection_add_filter(bus_, activate_filter, new ActivateSlot(activate_),
                                           [](gpointer d) { delete static_cast<ActivateSlot*>(d); });
  clicks_ = std::make_shared<Clicks>();
  clicks_->host = this;
  clicks_->bus = bus_;
}

AppIndicatorHost::~AppIndicatorHost() {
  // A call or a click that is on its way to the main thread finds no host.
  activate_->host = nullptr;
  clicks_->host = nullptr;
  if (bus_ != nullptr && filter_ != 0) g_dbus_connection_remove_filter(bus_, filter_);
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (retire_source_ != 0) g_source_remove(retire_source_);
  for (GtkWidget*& m : retired_) drop_menu(m);
  drop_menu(menu_);
  if (bus_ != nullptr) {
    // The icon going passive is written by the bus's own thread: it reaches
    // the tray before the host's owner goes on. (A click's answer was
    // written before the click reached the program.)
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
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
  GtkWidget* fresh = render_menu(menu, [clicks = clicks_](const std::string& id) { click_arrived(clicks, id); });
  app_indicator_set_menu(indicator_, GTK_MENU(fresh));
  // The menu server answers a click at once and activates the entry on a
  // later turn of the main loop: a click it accepted for the menu replaced
  // here is still on its way, and reaches the program only if that menu's
  // entries are alive then. Those turns run at default priority, so the
  // replaced menu goes once the loop has nothing more urgent to do; clicks
  // sent after the replacement name entries the server no longer knows, and
  // the tray asks for the new layout.
  if (menu_) retired_.push_back(menu_);
  menu_ = fresh;
  if (!retired_.empty() && retire_source_ == 0) {
    retire_source_ = g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer self) -> gboolean {
          auto* host = static_cast<AppIndicatorHost*>(self);
          host->retire_source_ = 0;
          for (GtkWidget*& m : host->retired_) drop_menu(m);
          host->retired_.clear();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
  return {};
}

void AppIndicatorHost::hand_on_taken_clicks() {
  // The loop that would have seen their answers written no longer runs;
  // the answers go with the bus's flush when the host goes.
  while (clicks_->host != nullptr && !clicks_->waiting.empty()) {
    const std::string id = std::move(clicks_->waiting.front().id);
    clicks_->waiting.pop_front();
    if (on_menu_item) on_menu_item(id);
  }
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
