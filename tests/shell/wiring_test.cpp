// The program's own set-up, as `velto` runs it (app::run_app with the
// windowed shell and the real managers) on a private desktop, checked for
// what only wiring can get wrong:
//   - every command name is registered once, and only catalog names are;
//   - every catalog command whose body is part of the program is registered;
//   - the page's initialisation commands start the input simulator and the
//     keyboard shortcuts;
//   - every hook the setting commands and the dictation reach is filled.
// Nothing here places a hook of its own.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "actions/dictation.hpp"
#include "clipboard/input.hpp"
#include "commands/app/app_commands.hpp"
#include "commands/catalog/catalog.hpp"
#include "desktop/desktop_session.hpp"
#include "shell/dictation_home.hpp"
#include "shell/program_run.hpp"
#include "shortcut/ports.hpp"
#include "shortcut/velto_keys/velto_keys.hpp"
#include "support/command.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;

namespace {

// A member added to one of these records must be added to its table below.
static_assert(sizeof(shortcut::ShortcutHooks) ==
                  12 * sizeof(std::function<void()>) + sizeof(std::shared_ptr<utils::Clock>),
              "ShortcutHooks changed: list the new hook in the table of this test");
static_assert(sizeof(actions::DictationDeps) ==
                  6 * sizeof(std::shared_ptr<int>) + 3 * sizeof(std::function<void()>),
              "DictationDeps changed: list the new member in the table of this test");

struct Hook {
  const char* name;
  bool filled;
  // Why it may stay empty (its documented default serves); null: required.
  const char* may_stay_empty = nullptr;
};

std::vector<Hook> shortcut_hooks(const shortcut::ShortcutHooks& h) {
  return {{"is_recording", bool(h.is_recording)},
          {"spawn", bool(h.spawn), "the cancel key's own worker thread serves"},
          {"set_window_theme", bool(h.set_window_theme)},
          {"autostart", bool(h.autostart)},
          {"tray_sync", bool(h.tray_sync)},
          {"overlay_refresh", bool(h.overlay_refresh)},
          {"words_upload", bool(h.words_upload)},
          {"set_debug_mode", bool(h.set_debug_mode)},
          {"set_overlay_enabled", bool(h.set_overlay_enabled)},
          {"mark_engine_settings_changed", bool(h.mark_engine_settings_changed)},
          {"clear_gpu_unavailable", bool(h.clear_gpu_unavailable)},
          {"updater_disabled", bool(h.updater_disabled)},
          {"clock", bool(h.clock)}};
}

std::vector<Hook> dictation_hooks(const actions::DictationDeps& d) {
  return {{"clock", bool(d.clock)},
          {"settings", bool(d.settings)},
          {"recorder", bool(d.recorder)},
          {"transcriber", bool(d.transcriber)},
          {"surface", bool(d.surface)},
          {"outlets", bool(d.outlets)},
          {"focus", bool(d.focus)},
          {"cached_rules", bool(d.cached_rules), "the built-in application rules serve until rules are downloaded"},
          {"data_dir", bool(d.data_dir)}};
}

// Catalog commands with a body in the program: functions of the program's
// namespaces named like the command that take the application handle
// first, found in the built executable's symbols.
std::set<std::string> bodies_in_program(const std::set<std::string>& catalog) {
  // The program's code: the executable and its module.
  std::string symbols;
  for (const char* file : {"velto", "libvelto-app.so"})
    symbols += test::command_output("nm -C --defined-only '" + (fs::path(VELTO_BINARY_DIR) / file).string() + "'");
  static const std::regex kFunction(
      R"(^[0-9a-f]+ [Tt] velto::(?:[a-z_0-9]+::)*([a-z_0-9]+)(?:\[abi:cxx11\])?\(velto::platform::shell::AppHandle const&)");
  std::set<std::string> found;
  std::istringstream in(symbols);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kFunction) && catalog.contains(m[1].str())) found.insert(m[1].str());
  }
  return found;
}

struct Observed {
  std::vector<std::string> twice;
  std::set<std::string> registered;
  std::vector<Hook> shortcut;
  std::vector<Hook> dictation;
  bool simulator = false;
  bool simulator_factory = false;
  bool shortcut_initializer = false;
  bool shortcuts_marked = false;
  bool velto_keys_running = false;
  std::string route;
};

}  // namespace

TEST(ProgramWiring, EveryCommandIsRegisteredOnceAndEveryHookIsFilled) {
  auto desktop = test::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->apply_to_environment();
  test::TempDir home("wiring");
  test::use_dictation_home(home.path());

  Observed seen;
  std::string failure;
  auto placed = [&](const platform::shell::AppHandle& app) {
    // What the set-up placed, before any page has run.
    if (auto d = app.try_state<commands::Dispatcher>()) {
      seen.twice = d->registered_twice();
      for (auto& n : d->names()) seen.registered.insert(n);
    }
    if (auto h = app.try_state<shortcut::ShortcutHooks>()) seen.shortcut = shortcut_hooks(*h);
    if (auto d = app.try_state<actions::Dictation>()) seen.dictation = dictation_hooks(d->deps());
    seen.simulator_factory = app.state().contains<commands::InputSimulatorFactory>();
    seen.shortcut_initializer = app.state().contains<commands::ShortcutInitializer>();
  };
  const int status = test::run_program(home.path(), placed, [&](const platform::shell::AppHandle& app, test::MainPage& page) {
    // The main page asks for the input simulator and the shortcuts once it
    // has decided that the user starts in the main view (onboarding is
    // completed in this home).
    std::string route;
    if (!test::eventually([&] { return (route = page.call("return document.querySelector('[data-route]')?.dataset.route ?? null;")) != "null"; },
                          90s, 100ms)) {
      failure = "the main page did not start";
      return;
    }
    seen.route = route;
    test::eventually(
        [&] {
          page.on_main([&] {
            seen.simulator = app.state().contains<input::InputSimulatorState>();
            seen.shortcuts_marked = app.state().contains<commands::ShortcutsInitialized>();
            seen.velto_keys_running = app.state().contains<shortcut::VeltoKeysState>();
          });
          return seen.simulator && seen.shortcuts_marked && seen.velto_keys_running;
        },
        30s, 100ms);
  });
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(failure.empty()) << failure;

  // Registration.
  EXPECT_TRUE(seen.twice.empty()) << "registered more than once: " << ::testing::PrintToString(seen.twice);
  ipc::types::TypeRegistry types;
  std::set<std::string> catalog;
  for (const auto& d : app::command_catalog(types)) catalog.insert(d.name);
  for (const auto& name : seen.registered)
    EXPECT_TRUE(catalog.contains(name)) << name << " is registered but is not a catalog command";
  const auto bodies = bodies_in_program(catalog);
  ASSERT_FALSE(bodies.empty()) << "no command bodies found in the program's symbols";
  for (const auto& name : bodies)
    EXPECT_TRUE(seen.registered.contains(name)) << name << " has a body in the program but is not registered";

  // The page's initialisation commands and what they start.
  EXPECT_TRUE(seen.simulator_factory);
  EXPECT_TRUE(seen.shortcut_initializer);
  EXPECT_EQ(seen.route, "\"done\"") << "the main page did not start in the main view";
  EXPECT_TRUE(seen.simulator) << "initialize_enigo left text delivery without its input simulator";
  EXPECT_TRUE(seen.shortcuts_marked);
  EXPECT_TRUE(seen.velto_keys_running) << "initialize_shortcuts did not start the keyboard shortcuts";

  // Hooks.
  ASSERT_FALSE(seen.shortcut.empty()) << "no shortcut hooks placed";
  ASSERT_FALSE(seen.dictation.empty()) << "no dictation placed";
  for (const auto* table : {&seen.shortcut, &seen.dictation})
    for (const auto& h : *table) {
      if (!h.may_stay_empty) {
        EXPECT_TRUE(h.filled) << h.name << " is not filled";
      }
    }
}
