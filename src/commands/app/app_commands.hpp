#pragma once
// Bodies of the application folder and start-up commands:
// get_app_dir_path, get_log_dir_path, open_app_data_dir, open_log_dir,
// open_recordings_folder, initialize_enigo, initialize_shortcuts, and the
// inline answers is_portable and is_laptop.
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
#include "platform/shell/shell.hpp"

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
// delivery code. Without it initialize_enigo fails.
struct InputSimulatorFactory {
  std::function<std::expected<std::shared_ptr<void>, std::string>()> create;
};
Reply initialize_enigo(const AppHandle& app);

// Marker: the global shortcuts were registered.
struct ShortcutsInitialized {};
// Registers the configured bindings; placed in the shared state by the
// shortcut code. Without it initialize_shortcuts only sets the marker.
struct ShortcutInitializer {
  std::function<void(const AppHandle&)> init;
};
Reply initialize_shortcuts(const AppHandle& app);

bool is_portable();
bool is_laptop();

// Registers the commands of this module with `d`.
void register_app_commands(Dispatcher& d);

}  // namespace velto::commands
