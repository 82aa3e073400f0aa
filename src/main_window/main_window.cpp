/*
 * Brings the main window to the front, turns close requests into hiding, sizes the window to its
 * monitor and applies the sign-in setting. The shell is reached through the AppHandle on every
 * call and no state is kept here. Size calculation is a pure function, kept apart from the code
 * that reads the monitor and moves the window. Failures of showing and of the autostart change are
 * logged, not returned, so callers carry on either way.
 */
#include "main_window/main_window.hpp"

#include <algorithm>

#include "logging/log.hpp"
#include "platform/shell/linux/autostart.hpp"

namespace velto::app {

namespace {
constexpr std::string_view kTarget = "velto_app_lib";
}

void show_main_window(const platform::shell::AppHandle& app) {
  auto& shell = app.shell();
  // The steps below all address the window by its label, so without one there is nothing to do but
  // log which labels exist, in the form ["a", "b"].
  if (!shell.has_window(kMainWindowLabel)) {
    std::string labels = "[";
    bool first = true;
    for (const auto& l : shell.window_labels()) {
      if (!first) labels += ", ";
      first = false;
      labels += "\"" + l + "\"";
    }
    labels += "]";
    log::error(kTarget, "Main window not found. Webview labels: {}", labels);
    return;
  }
  // Restoring comes before showing and focusing, so that the focus lands on a window that is no
  // longer minimised.
  if (auto r = shell.unminimize_window(kMainWindowLabel); !r)
    log::error(kTarget, "Failed to unminimize webview window: {}", r.error());
  if (auto r = shell.show_window(kMainWindowLabel); !r)
    log::error(kTarget, "Failed to show webview window: {}", r.error());
  if (auto r = shell.focus_window(kMainWindowLabel); !r)
    log::error(kTarget, "Failed to focus webview window: {}", r.error());
}

void on_window_event(const platform::shell::AppHandle& app, std::string_view label,
                     platform::shell::WindowEvent& event) {
  using Kind = platform::shell::WindowEvent::Kind;
  switch (event.kind) {
    case Kind::CloseRequested:
      // Closing only hides: the program lives on until the user quits.
      event.prevent_close = true;
      (void)app.shell().hide_window(label);
      break;
    case Kind::ThemeChanged:
      log::info(kTarget, "Theme changed to: {}", event.dark ? "Dark" : "Light");
      // The tray follows the theme once it exists (tray::sync).
      break;
  }
}

// Monitor sizes are physical pixels, so they are divided by the scale first. For 1920 x 1080 at
// scale 2 the logical size is 960 x 540 and the result 864 x 486; at scale 1 the caps apply and
// give 1200 x 800.
std::pair<double, double> fitted_main_window_size(const std::optional<platform::shell::MonitorInfo>& monitor,
                                                  double min_width, double min_height) {
  double w = 1080, h = 720;
  // A scale of zero or less would spoil the division, so such a monitor is treated like none and
  // the default size stays.
  if (monitor && monitor->scale > 0) {
    w = std::min(0.9 * (monitor->width / monitor->scale), 1200.0);
    h = std::min(0.9 * (monitor->height / monitor->scale), 800.0);
  }
  // The minimum is applied last and wins over the monitor: a minimum height of 570 turns the 486
  // above into 570, even where that exceeds nine tenths of the screen.
  return {std::max(w, min_width), std::max(h, min_height)};
}

void fit_main_window(const platform::shell::AppHandle& app, std::string_view label, double min_width,
                     double min_height) {
  auto& shell = app.shell();
  auto monitor = shell.window_monitor(label);
  // A window may have no monitor to report, so the primary one stands in; if that is missing too,
  // the default size is used.
  if (!monitor) monitor = shell.primary_monitor();
  // The size is set before centring, because the centred position depends on it.
  const auto [w, h] = fitted_main_window_size(monitor, min_width, min_height);
  (void)shell.set_window_size(label, w, h);
  (void)shell.center_window(label);
}

}  // namespace velto::app

namespace velto::autostart {

// The Autostart service must already be in the shared state when this is called.
void apply(const platform::shell::AppHandle& app, bool enabled) {
  auto& service = app.state_of<platform::shell::Autostart>();
  auto r = enabled ? service.enable() : service.disable();
  if (!r)
    log::warn("velto_app_lib::autostart", "Failed to apply autostart setting (enabled={}): {}",
              enabled ? "true" : "false", r.error());
}

}  // namespace velto::autostart
