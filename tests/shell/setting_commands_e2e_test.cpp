// The setting commands as the interface calls them: the program's own run
// (app::run_app with the windowed shell and the real set-up) on a private
// desktop whose tray is a StatusNotifier watcher of the test, and the
// commands invoked from inside the main window's page through its command
// channel. What they change is looked at from outside: the theme variant
// GTK marks on the main window (xprop), the tray item's icon (D-Bus), and
// the log records the page receives.
#include <gtest/gtest.h>

#include "desktop/desktop_session.hpp"
#include "desktop/main_loop.hpp"
#include "shell/dictation_home.hpp"
#include "shell/program_run.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "tray/status_notifier_watcher.hpp"

using namespace std::chrono_literals;
using namespace velto;

TEST(SettingCommandsEndToEnd, ThemeAndDebugModeTakeEffectAtOnce) {
  auto desktop = test::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->apply_to_environment();
  test::TempDir home("setting-commands");
  test::use_dictation_home(home.path());
  auto watcher = test::StatusNotifierWatcher::start((*desktop)->bus_address());
  ASSERT_TRUE(watcher) << watcher.error();

  std::vector<std::string> failures;
  auto* w = watcher->get();
  const int status = test::run_program(home.path(), {}, [&](const platform::shell::AppHandle&, test::MainPage& page) {
    auto invoke = [&](const std::string& command, const std::string& args) {
      return page.call("return await window.__VELTO__.invoke('" + command + "', " + args + ");");
    };
    // The tray item's icon name, read on the main thread where the
    // watcher's connection is served.
    auto tray_icon = [&] {
      std::string name;
      page.on_main([&] {
        if (!w->items().empty()) name = w->item_string(w->items().back(), "IconName").value_or("");
      });
      return name;
    };
    auto main_window = [&] {
      const std::string ids = (*desktop)->output({"xdotool", "search", "--name", "^Quibquibquib$"});
      return ids.substr(0, ids.find('\n'));
    };
    auto variant = [&](const std::string& id) {
      return (*desktop)->run({"xprop", "-id", id, "_GTK_THEME_VARIANT"}).out;
    };
    if (!test::eventually([&] { return page.call("return !!document.querySelector('[data-route]');") == "true"; }, 60s))
      return failures.push_back("main page not ready");
    const std::string id = main_window();
    if (id.empty()) return failures.push_back("no main window");

    // The theme: GTK's dark preference on the window, and the tray's
    // icons (the ones with dark artwork on a light desktop).
    struct Case {
      const char* theme;
      bool dark;
      const char* icon;
    };
    for (const Case& c : {Case{"dark", true, "tray_idle"}, Case{"light", false, "tray_idle_dark"},
                          Case{"dark", true, "tray_idle"}, Case{"system", false, "tray_idle_dark"}}) {
      if (invoke("change_theme_setting", std::string("{\"theme\":\"") + c.theme + "\"}") != "null")
        return failures.push_back(std::string("change_theme_setting failed for ") + c.theme);
      if (!test::eventually([&] { return (variant(id).find("\"dark\"") != std::string::npos) == c.dark; }, 20s))
        failures.push_back(std::string("theme variant after ") + c.theme + ": " + variant(id));
      std::string icon;
      if (!test::eventually([&] { return (icon = tray_icon()) == c.icon; }, 20s))
        failures.push_back(std::string("tray icon after ") + c.theme + ": " + icon);
    }

    // Debug mode: while it is on, the page receives the program's log
    // records; switched off, it receives none, at once.
    page.call("window.__logs = []; await window.__VELTO__.listen('log://log', (e) => window.__logs.push(e.payload.message)); return true;");
    auto logs = [&] { return page.call("return window.__logs.join('\\n');"); };
    // An unknown theme name is logged as a warning (and stored as system).
    auto warn = [&](const std::string& tag) { invoke("change_theme_setting", "{\"theme\":\"" + tag + "\"}"); };
    invoke("change_debug_mode_setting", "{\"enabled\":true}");
    warn("Shade-1");
    if (!test::eventually([&] { return logs().find("Invalid theme 'Shade-1'") != std::string::npos; }, 20s))
      failures.push_back("with debug mode on no log record reached the page: " + logs());
    invoke("change_debug_mode_setting", "{\"enabled\":false}");
    warn("Shade-2");
    invoke("change_debug_mode_setting", "{\"enabled\":true}");
    warn("Shade-3");
    if (!test::eventually([&] { return logs().find("Invalid theme 'Shade-3'") != std::string::npos; }, 20s))
      failures.push_back("debug mode switched on again let nothing through: " + logs());
    // Records reach the page in order, so Shade-2's would be here by now.
    if (logs().find("Shade-2") != std::string::npos)
      failures.push_back("a record reached the page while debug mode was off: " + logs());
  });
  EXPECT_EQ(status, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
  watcher->reset();
  test::drain_main_context();
  test::detach_session_bus();
}
