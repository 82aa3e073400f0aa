#pragma once
// What the tray icon's menu items and clicks do in the running program.

#include <string_view>

#include "platform/shell/shell.hpp"

namespace velto::app {

// One chosen menu item, by its id (main thread). "model_select:<id>" and
// "language_select:<code>" carry a value; every other id matches whole,
// and an unknown id does nothing.
void handle_tray_menu_event(const platform::shell::AppHandle& app, std::string_view id);

// The text of the newest completed dictation (its post-processed text when
// it has one) onto the clipboard. Logs what happened; changes nothing else.
void copy_last_transcript(const platform::shell::AppHandle& app);

}  // namespace velto::app
