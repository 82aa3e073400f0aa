#pragma once
// The overlay window on a GTK 3 desktop (X11).
//
// A toplevel that never takes the focus: undecorated, not resizable,
// transparent through the screen's RGBA visual, focus-on-map and
// accept-focus off, kept above, left out of the taskbar and pager, typed as
// a notification. Its content is a child widget made by the caller at
// creation (the overlay page's web view); without one the window is an
// empty transparent area.
//
// Geometry is in physical pixels. GDK works in application pixels (physical
// divided by the integer window scale). Monitors are the XRandR monitors on
// X11, read directly so that monitors set up by the user (xrandr
// --setmonitor) count too, and GdkDisplay's elsewhere. A monitor's scale is GDK's integer scale times
// Xft.dpi / 96 (from GtkSettings). The text scale is GNOME's
// text-scaling-factor, when its schema is installed. (GNOME's settings
// daemon also folds the text scale into Xft.dpi, so there both apply, as
// display and text scaling both apply elsewhere.)
//
// post() and post_delayed() may be called from any thread: they attach an
// idle source or a timeout to the default main context, so tasks run on the
// GTK main thread in the order they were posted and nothing wakes while
// there is nothing to do. The window operations run on the main thread.

#include <gtk/gtk.h>

#include "overlay/overlay.hpp"

namespace velto::overlay::gtk {

struct GtkOverlayOptions {
  // Makes the window's content (for example the overlay page's web view);
  // called once, on the main thread, when the window is created.
  std::function<GtkWidget*()> make_content;
  // Event emitters wired to the pages: to every window, and to the overlay
  // window only.
  std::function<void(std::string_view event, const std::string& payload)> emit_all;
  std::function<void(std::string_view event, const std::string& payload)> emit_to_overlay;
  std::string title = "Recording";
};

class GtkOverlayHost final : public OverlayHost {
 public:
  explicit GtkOverlayHost(GtkOverlayOptions options) : options_(std::move(options)) {}
  ~GtkOverlayHost() override;

  std::expected<void, std::string> create_window() override;
  bool has_window() override { return window_ != nullptr; }
  std::expected<void, std::string> set_bounds(const Bounds& b) override;
  void show_window() override;
  void hide_window() override;
  void raise_window() override;
  void emit_all(std::string_view event, const std::string& payload) override;
  void emit_to_overlay(std::string_view event, const std::string& payload) override;
  bool post(std::function<void()> task) override;
  void post_delayed(std::chrono::milliseconds delay, std::function<void()> task) override;
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override;
  std::vector<Monitor> monitors() override;
  std::optional<Monitor> primary_monitor() override;
  std::optional<std::uint32_t> text_scale_percent() override;

  GtkWidget* window() const { return window_; }
  // The X window id once realised (0 otherwise).
  unsigned long xid() const;
  bool mapped() const { return window_ && gtk_widget_get_mapped(window_); }

 private:
  GtkOverlayOptions options_;
  GtkWidget* window_ = nullptr;
};

// GNOME's text-scaling-factor in percent, when its schema is installed.
std::optional<std::uint32_t> gnome_text_scale_percent();

}  // namespace velto::overlay::gtk
