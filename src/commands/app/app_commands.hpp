#pragma once
// Bodies of the application folder and start-up commands:
// get_app_dir_path, get_log_dir_path, open_app_data_dir, open_log_dir,
// open_recordings_folder, initialize_enigo, initialize_shortcuts, and the
// inline answers is_portable and is_laptop; and of the application-level
// commands around the settings record: get_app_settings,
// get_default_settings, complete_onboarding, set_log_level,
// trigger_update_check, and the fixed answers of this platform
// (get_secure_input_status, check_apple_intelligence_available,
// reset_macos_permission).
//
// Folders come from portable::app_data_dir / app_log_dir (portable "Data"
// when portable mode is on, else the per-user folders); they are handed out
// as text with invalid UTF-8 replaced by U+FFFD and opened through the
// shell's opener. No folder is created here.
//
// Log target: "velto_app_lib::commands".

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "commands/dispatch/dispatcher.hpp"
#include "ipc/records/records.hpp"
#include "platform/shell/shell.hpp"
#include "utils/inputs.hpp"

namespace velto::commands {

inline constexpr std::string_view kAppCommandsTarget = "velto_app_lib::commands";

using Reply = std::expected<void, std::string>;

std::expected<std::string, std::string> get_app_dir_path(const AppHandle& app);
std::expected<std::string, std::string> get_log_dir_path(const AppHandle& app);
Reply open_app_data_dir(const AppHandle& app);
Reply open_log_dir(const AppHandle& app);
Reply open_recordings_folder(const AppHandle& app);

// The input simulator once created (the text delivery locks it to type).
struct InputSimulatorState {
  std::mutex mu;
  std::shared_ptr<void> simulator;
};
// How the input simulator is created; placed in the shared state by the
// set-up (the command answers that the state is missing without it).
struct InputSimulatorFactory {
  utils::Required<std::function<std::expected<std::shared_ptr<void>, std::string>()>> create;
};
Reply initialize_enigo(const AppHandle& app, const std::shared_ptr<InputSimulatorFactory>& factory);

// Marker: the global shortcuts were registered.
struct ShortcutsInitialized {};
// Registers the configured bindings; placed in the shared state by the
// set-up (the command answers that the state is missing without it).
struct ShortcutInitializer {
  utils::Required<std::function<void(const AppHandle&)>> init;
};
Reply initialize_shortcuts(const AppHandle& app, const std::shared_ptr<ShortcutInitializer>& initializer);

bool is_portable();
bool is_laptop();

// The settings record in its reply form. The provider API keys go only to
// the main window; any other window (the overlay) gets the record with an
// empty key map.
JsonText get_app_settings(const Invocation& call);
// The default record in the same form; reads no file.
JsonText get_default_settings();
// onboarding_completed := true.
std::expected<void, std::string> complete_onboarding();
// The file log level takes the new level at once (trace 5 ... error 1), then
// the setting is stored.
std::expected<void, std::string> set_log_level(LogLevel level);
// Asks the pages to run an update check ("check-for-updates", payload null)
// unless update checks are off in the settings or `locked` says they are
// disabled for this process.
void trigger_update_check(const AppHandle& app, const std::function<bool()>& locked);
// Fixed answers: nothing to probe on this platform.
ipc::SecureInputStatus get_secure_input_status();
bool check_apple_intelligence_available();
void reset_macos_permission(MacPermission permission);

// Registers the commands of this module with `d`.
void register_app_commands(Dispatcher& d);

}  // namespace velto::commands
