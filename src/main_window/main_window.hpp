#pragma once
// The main window ("main") and the window behaviour every window shares.
//
//   show_main_window   - restores, shows and focuses the main window.
//   on_window_event    - the shell's window-event hook: a close request only
//                        hides the window (the process lives on); a theme
//                        change is logged.
//   fitted_main_window_size / fit_main_window - size the main window to its
//                        monitor (0.9 of the logical size, capped at
//                        1200 x 800, at least the minimum; 1080 x 720 without
//                        a monitor) and centre it.
//   autostart::apply   - follows the autostart setting through the
//                        Autostart service in the shared state.
// All run on the main thread, except autostart::apply (any thread).

#include <utility>

#include "platform/shell/shell.hpp"

namespace velto::app {

inline constexpr std::string_view kMainWindowLabel = "main";

// Restores, shows and focuses the main window (main thread). Each failing
// step is logged and the next still runs; without a main window one error
// line lists the existing window labels. Never creates a window.
void show_main_window(const platform::shell::AppHandle& app);

void on_window_event(const platform::shell::AppHandle& app, std::string_view label,
                     platform::shell::WindowEvent& event);

std::pair<double, double> fitted_main_window_size(const std::optional<platform::shell::MonitorInfo>& monitor,
                                                  double min_width, double min_height);
void fit_main_window(const platform::shell::AppHandle& app, std::string_view label, double min_width,
                     double min_height);

}  // namespace velto::app

namespace velto::autostart {

// Enables or disables launching at sign-in; a failure is logged
// ("Failed to apply autostart setting (enabled=...): ...") and the setting
// is left as the user chose it.
void apply(const platform::shell::AppHandle& app, bool enabled);

}  // namespace velto::autostart
