#pragma once
// The main window ("main") as other parts of the program reach it.

#include "platform/shell/shell.hpp"

namespace velto::app {

inline constexpr std::string_view kMainWindowLabel = "main";

// Restores, shows and focuses the main window (main thread). Each failing
// step is logged and the next still runs; without a main window one error
// line lists the existing window labels. Never creates a window.
void show_main_window(const platform::shell::AppHandle& app);

}  // namespace velto::app
