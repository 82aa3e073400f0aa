#include "main_window/main_window.hpp"

#include "logging/log.hpp"

namespace velto::app {

void show_main_window(const platform::shell::AppHandle& app) {
  constexpr std::string_view kTarget = "velto_app_lib";
  auto& shell = app.shell();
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
  if (auto r = shell.unminimize_window(kMainWindowLabel); !r)
    log::error(kTarget, "Failed to unminimize webview window: {}", r.error());
  if (auto r = shell.show_window(kMainWindowLabel); !r)
    log::error(kTarget, "Failed to show webview window: {}", r.error());
  if (auto r = shell.focus_window(kMainWindowLabel); !r)
    log::error(kTarget, "Failed to focus webview window: {}", r.error());
}

}  // namespace velto::app
