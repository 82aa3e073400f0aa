/*
 * Drives the overlay's GTK window and answers questions about monitors, the cursor and text scale.
 * Callers work in physical pixels while GTK works in logical ones, so values are multiplied by the
 * scale factor on the way out and divided by it on the way in. create_window must succeed before
 * set_bounds can; showing, hiding and raising do nothing without a window. Monitors come from
 * XRandR where it answers, otherwise from GDK. GTK calls belong on the main loop's thread, and the
 * post functions hand tasks to that loop.
 */
#include "overlay/gtk/gtk_overlay_host.hpp"

#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

#include <cmath>

#include "platform/shell/gtk/gtk_shell.hpp"

namespace velto::overlay::gtk {
namespace {

// The source keeps ownership of the task. Returning G_SOURCE_REMOVE makes GLib drop the source
// after one run and call free_task, which also frees a task whose source is removed before it ran.
gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Clears the window to full transparency; the content draws on top.
gboolean draw_clear(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  // SOURCE replaces the pixels. With cairo's default OVER, painting a colour of zero alpha would
  // change nothing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  // FALSE lets GTK go on to draw the child widgets.
  return FALSE;
}

// Leaves a container's background unpainted, whatever the theme says.
void make_transparent(GtkWidget* widget) {
  // Built on the first call and shared by the widgets passed in later; it is kept for the rest of
  // the run.
  static GtkCssProvider* provider = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, "* { background-color: transparent; background-image: none; }", -1, nullptr);
    return p;
  }();
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The root window's scale factor, for values that belong to no single GDK monitor; 1 without a
// screen.
int root_scale() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return 1;
  return std::max(1, gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)));
}

// Xft.dpi / 96 as GTK sees it (1.0 when unset).
double dpi_factor() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return 1.0;
  gint dpi = -1;
  g_object_get(settings, "gtk-xft-dpi", &dpi, nullptr);
  if (dpi <= 0) return 1.0;
  // GTK stores this setting in 1024ths of a dot per inch: 147456 / 1024 = 144 dpi, and 144 / 96
  // gives 1.5.
  const double f = (dpi / 1024.0) / 96.0;
  return f > 0 ? f : 1.0;
}

Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  const int s = std::max(1, gdk_monitor_get_scale_factor(m));
  Monitor out;
  if (const char* model = gdk_monitor_get_model(m); model && *model) out.name = model;
  // GDK geometry is in logical pixels: a 1920x1080 monitor at scale 2 is reported as 3840x2160.
  out.x = g.x * s;
  out.y = g.y * s;
  out.width = static_cast<std::uint32_t>(std::max(0, g.width * s));
  out.height = static_cast<std::uint32_t>(std::max(0, g.height * s));
  out.scale = s * dpi_factor();
  return out;
}

// The XRandR monitors (user-defined ones included, which GDK leaves out
// when they carry no output), in physical pixels; the primary one first
// when `primary_only`.
std::optional<std::vector<Monitor>> xrandr_monitors(bool primary_only) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display* x = gdk_x11_display_get_xdisplay(display);
  int n = 0;
  // Without the trap, an X error from the request would end the program through GDK's handler. The
  // pop waits for the server, so an error is known before the result is used.
  gdk_x11_display_error_trap_push(display);
  XRRMonitorInfo* info = XRRGetMonitors(x, DefaultRootWindow(x), True, &n);
  if (gdk_x11_display_error_trap_pop(display) != 0 || !info) return std::nullopt;
  // XRandR reports no scale, so these monitors share one: window scale 2 with a font factor of 1.5
  // gives 3.0.
  const double scale = root_scale() * dpi_factor();
  std::vector<Monitor> out;
  for (int i = 0; i < n; ++i) {
    if (primary_only && !info[i].primary) continue;
    Monitor m;
    if (char* name = XGetAtomName(x, info[i].name)) {
      m.name = name;
      XFree(name);
    }
    m.x = info[i].x;
    m.y = info[i].y;
    m.width = static_cast<std::uint32_t>(std::max(0, info[i].width));
    m.height = static_cast<std::uint32_t>(std::max(0, info[i].height));
    m.scale = scale;
    out.push_back(std::move(m));
  }
  XRRFreeMonitors(info);
  // The list can be empty, for example when no monitor is marked primary; std::nullopt means that
  // XRandR could not be asked.
  return out;
}

}  // namespace

std::optional<std::uint32_t> gnome_text_scale_percent() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  // g_settings_new ends the program when the schema is not installed, and reading a missing key
  // does the same, so both are looked up first.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return std::nullopt;
  const bool has_key = g_settings_schema_has_key(schema, "text-scaling-factor");
  g_settings_schema_unref(schema);
  if (!has_key) return std::nullopt;
  GSettings* settings = g_settings_new("org.gnome.desktop.interface");
  const double factor = g_settings_get_double(settings, "text-scaling-factor");
  g_object_unref(settings);
  // Written as a negation so that NaN is rejected too. A factor of 1.25 becomes 125.
  if (!(factor > 0) || !std::isfinite(factor)) return std::nullopt;
  return static_cast<std::uint32_t>(std::lround(factor * 100.0));
}

GtkOverlayHost::~GtkOverlayHost() {
  if (window_) gtk_widget_destroy(window_);
}

std::expected<void, std::string> GtkOverlayHost::create_window() {
  // A repeated call succeeds and keeps the existing window.
  if (window_) return {};
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return std::unexpected(std::string("no display"));
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), options_.title.c_str());
  // The window's class names it by its label, as the shell's windows are.
  platform::shell::set_window_class(w, kWindowLabel, "velto");
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
  gtk_window_set_deletable(GTK_WINDOW(w), FALSE);
  // Together with focus_on_map, this asks the window manager to leave the keyboard focus where it
  // is when the overlay appears.
  gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(w), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(w), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(w), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(w), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  // The visual has to be chosen before the window is realized. Without an RGBA visual the window
  // keeps the default one and cannot be see-through.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w, rgba);
  gtk_widget_set_app_paintable(w, TRUE);
  g_signal_connect(w, "draw", G_CALLBACK(draw_clear), nullptr);
  gtk_window_set_default_size(GTK_WINDOW(w), 266, 50);
  if (options_.make_content) {
    if (GtkWidget* child = options_.make_content()) {
      gtk_widget_set_can_focus(child, FALSE);
      // The content sits in a scrolled window without scroll bars, whose
      // natural size is nothing: a web view asks for the size of its page,
      // and a window that is not resizable would grow to it.
      GtkWidget* frame = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(frame), GTK_POLICY_EXTERNAL, GTK_POLICY_EXTERNAL);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(frame), GTK_SHADOW_NONE);
      gtk_widget_set_can_focus(frame, FALSE);
      make_transparent(frame);
      gtk_container_add(GTK_CONTAINER(frame), child);
      // GTK wraps a child that cannot scroll by itself in a viewport, which paints its own
      // background and shadow. A scrollable child sits in the frame directly and is left alone.
      if (GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(frame)); viewport && viewport != child) {
        gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
        make_transparent(viewport);
      }
      gtk_container_add(GTK_CONTAINER(w), frame);
      gtk_widget_show_all(frame);
    }
  }
  // Realizing creates the GDK window without showing it, so xid() can answer before the first
  // show_window.
  gtk_widget_realize(w);
  window_ = w;
  return {};
}

std::expected<void, std::string> GtkOverlayHost::set_bounds(const Bounds& b) {
  if (!window_) return std::unexpected(std::string("no overlay window"));
  const int s = std::max(1, gtk_widget_get_scale_factor(window_));
  // Integer division drops the remainder: 533 physical pixels at scale 2 become 266 logical ones.
  // The floor of 1 is there because GTK refuses a size of zero.
  const int width = std::max(1, b.width / s), height = std::max(1, b.height / s);
  // A non-resizable window keeps its natural size; the size request makes
  // the asked size the natural one.
  gtk_widget_set_size_request(window_, width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  gtk_window_move(GTK_WINDOW(window_), b.x / s, b.y / s);
  return {};
}

void GtkOverlayHost::show_window() {
  if (window_) gtk_widget_show(window_);
}

void GtkOverlayHost::hide_window() {
  if (window_) gtk_widget_hide(window_);
}

void GtkOverlayHost::raise_window() {
  if (!window_) return;
  gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_raise(gw);
}

void GtkOverlayHost::emit_all(std::string_view event, const std::string& payload) {
  if (options_.emit_all) options_.emit_all(event, payload);
}

void GtkOverlayHost::emit_to_overlay(std::string_view event, const std::string& payload) {
  if (options_.emit_to_overlay) options_.emit_to_overlay(event, payload);
}

bool GtkOverlayHost::post(std::function<void()> task) {
  // Adding an idle source is allowed from any thread; the task then runs in the main loop.
  // G_PRIORITY_DEFAULT puts it ahead of GTK's redraws, which ordinary idle priority would not.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(task)), free_task);
  return true;
}

void GtkOverlayHost::post_delayed(std::chrono::milliseconds delay, std::function<void()> task) {
  // A negative delay becomes 0; cast directly to the unsigned type it would turn into a very long
  // wait.
  const auto ms = static_cast<guint>(std::max<std::int64_t>(0, delay.count()));
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_once, new std::function<void()>(std::move(task)), free_task);
}

std::optional<std::pair<std::int32_t, std::int32_t>> GtkOverlayHost::cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // GDK gives the pointer in logical root coordinates: (100, 50) at scale 2 becomes (200, 100).
  const int s = root_scale();
  return std::pair<std::int32_t, std::int32_t>{x * s, y * s};
}

std::vector<Monitor> GtkOverlayHost::monitors() {
  // An empty XRandR list is returned as it is; GDK is asked only when XRandR gave no answer.
  if (auto x = xrandr_monitors(false)) return *x;
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) out.push_back(to_monitor(gdk_display_get_monitor(display, i)));
  return out;
}

std::optional<Monitor> GtkOverlayHost::primary_monitor() {
  // Tried in order: XRandR's primary monitor, GDK's primary, then GDK's first monitor, since a
  // setup may have none marked primary.
  if (auto x = xrandr_monitors(true); x && !x->empty()) return x->front();
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  return to_monitor(m);
}

std::optional<std::uint32_t> GtkOverlayHost::text_scale_percent() { return gnome_text_scale_percent(); }

// 0 stands for no X11 window: not created yet, or running on another GDK backend such as Wayland.
unsigned long GtkOverlayHost::xid() const {
  if (!window_) return 0;
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return 0;
  return gdk_x11_window_get_xid(gw);
}

}  // namespace velto::overlay::gtk
