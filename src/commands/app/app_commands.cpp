/*
 * Implements the application-level commands: folder paths and opening folders, one-time set-up of
 * input and shortcuts, settings, log level and a few platform queries. Registration at the end
 * binds each command name to its function, and the dispatcher calls it from there. Failures travel
 * back as text, with a prefix naming the failed step where a folder or the input system is
 * involved. The set-up commands use the shell's shared state as their memory: an object of the
 * right type being present means the work is done.
 */
#include "commands/app/app_commands.hpp"

#include "logging/log.hpp"
#include "main_window/main_window.hpp"
#include "portable/portable.hpp"
#include "settings/settings.hpp"
#include "utils/utf8.hpp"

namespace velto::commands {

namespace {

// File names on Linux are arbitrary bytes while replies are text, so invalid sequences are made
// valid here. Opening a folder uses the original path, not this text.
std::string path_text(const std::filesystem::path& p) { return utils::to_valid_utf8(p.string()); }

// The two prefixes tell a directory that could not be determined from one that could not be
// opened. With a child of "recordings", a directory /data/app becomes /data/app/recordings;
// whether it exists is not checked here, so a failure shows up through the opening step.
Reply open_folder(const AppHandle& app, std::expected<std::filesystem::path, std::string> dir,
                  std::string_view resolve_prefix, std::string_view open_prefix, const char* child = nullptr) {
  if (!dir) return std::unexpected(std::string(resolve_prefix) + dir.error());
  std::filesystem::path target = *dir;
  if (child) target /= child;
  if (auto r = app.shell().open_path(target); !r) return std::unexpected(std::string(open_prefix) + r.error());
  return {};
}

constexpr std::string_view kAppDirError = "Failed to get app data directory: ";
constexpr std::string_view kLogDirError = "Failed to get log directory: ";

}  // namespace

std::expected<std::string, std::string> get_app_dir_path(const AppHandle& app) {
  auto dir = portable::app_data_dir(app);
  if (!dir) return std::unexpected(std::string(kAppDirError) + dir.error());
  return path_text(*dir);
}

std::expected<std::string, std::string> get_log_dir_path(const AppHandle& app) {
  auto dir = portable::app_log_dir(app);
  if (!dir) return std::unexpected(std::string(kLogDirError) + dir.error());
  return path_text(*dir);
}

Reply open_app_data_dir(const AppHandle& app) {
  return open_folder(app, portable::app_data_dir(app), kAppDirError, "Failed to open app data directory: ");
}

Reply open_log_dir(const AppHandle& app) {
  return open_folder(app, portable::app_log_dir(app), kLogDirError, "Failed to open log directory: ");
}

Reply open_recordings_folder(const AppHandle& app) {
  return open_folder(app, portable::app_data_dir(app), kAppDirError, "Failed to open recordings folder: ",
                     "recordings");
}

// Looks in the shared state before creating anything, so a repeated call neither builds a second
// simulator nor replaces the one in use. A failed creation stores nothing, which lets a later call
// try again, for example once permission has been granted.
Reply initialize_enigo(const AppHandle& app, const std::shared_ptr<InputSimulatorFactory>& factory) {
  if (app.state().contains<InputSimulatorState>()) {
    log::debug(kAppCommandsTarget, "Input simulator already initialized");
    return {};
  }
  auto created = factory->create();
  if (!created) {
    log::warn(kAppCommandsTarget, "Failed to initialize input simulator: {}", created.error());
    return std::unexpected("Failed to initialize input system: " + created.error());
  }
  auto state = std::make_shared<InputSimulatorState>();
  state->simulator = std::move(*created);
  app.state().manage(state);
  log::info(kAppCommandsTarget, "Input simulator initialized after permission grant");
  return {};
}

Reply initialize_shortcuts(const AppHandle& app, const std::shared_ptr<ShortcutInitializer>& initializer) {
  if (app.state().contains<ShortcutsInitialized>()) {
    log::debug(kAppCommandsTarget, "Shortcuts already initialized");
    return {};
  }
  initializer->init(app);
  // Placed only after init has returned; if init throws, no marker exists and the next call runs
  // it again. The marker carries no data, its presence is the whole message.
  app.state().manage(std::make_shared<ShortcutsInitialized>());
  log::info(kAppCommandsTarget, "Shortcuts initialized successfully");
  return {};
}

bool is_portable() { return portable::is_portable(); }
bool is_laptop() { return false; }

JsonText get_app_settings(const Invocation& call) {
  settings::AppSettings s = settings::get_settings();
  // Windows other than the main one get the settings without the API keys. Only this local copy is
  // cleared, so the stored settings keep them.
  if (call.window != app::kMainWindowLabel) s.post_process_api_keys.clear();
  return JsonText{s.to_reply_json()};
}

JsonText get_default_settings() { return JsonText{settings::get_default_settings().to_reply_json()}; }

std::expected<void, std::string> complete_onboarding() {
  if (auto saved = settings::update([](settings::AppSettings& s) { s.onboarding_completed = true; }); !saved)
    return std::unexpected(saved.error());
  return {};
}

std::expected<void, std::string> set_log_level(LogLevel level) {
  // trace, debug, info, warn, error -> 5, 4, 3, 2, 1
  const auto in_force = log::file_log_level();
  // Relies on the order of the enumerators: info is 2 and gives 5 - 2 = 3. Inserting or reordering
  // levels would shift the mapping. The level applies before saving, which is why the previous one
  // is read first.
  log::set_file_log_level(static_cast<std::uint8_t>(5 - static_cast<int>(level)));
  if (auto saved = settings::update([level](settings::AppSettings& s) { s.log_level = level; }); !saved) {
    // A level that is not kept is not the one in force either.
    log::set_file_log_level(in_force);
    return std::unexpected(saved.error());
  }
  return {};
}

// Not registered as a command below. An empty callback counts as not locked, and the disabled
// setting is tested first, so the callback is not called when checks are off. The event carries
// the JSON value null.
void trigger_update_check(const AppHandle& app, const std::function<bool()>& locked) {
  if (!settings::get_settings().update_checks_enabled) return;
  if (locked && locked()) return;
  app.emit("check-for-updates", "null");
}

ipc::SecureInputStatus get_secure_input_status() { return ipc::SecureInputStatus{}; }

bool check_apple_intelligence_available() { return false; }

// There is no macOS permission to reset on this platform; the command exists so that a caller
// shared between platforms still gets a normal reply.
void reset_macos_permission(MacPermission) {}

// The braces list the names of the arguments taken from the call, in parameter order; the app
// handle and the invocation are not listed. Command and argument names are part of the interface
// to the callers, so renaming one here breaks them.
void register_app_commands(Dispatcher& d) {
  d.sync("get_app_dir_path", {}, &get_app_dir_path);
  d.sync("get_log_dir_path", {}, &get_log_dir_path);
  d.sync("open_app_data_dir", {}, &open_app_data_dir);
  d.sync("open_log_dir", {}, &open_log_dir);
  d.sync("open_recordings_folder", {}, &open_recordings_folder);
  d.sync("initialize_enigo", {"inputSimulatorFactory"},
         [](const AppHandle& app, std::shared_ptr<InputSimulatorFactory> factory) {
           return initialize_enigo(app, factory);
         });
  d.sync("initialize_shortcuts", {"shortcutInitializer"},
         [](const AppHandle& app, std::shared_ptr<ShortcutInitializer> initializer) {
           return initialize_shortcuts(app, initializer);
         });
  d.sync("is_portable", {}, &is_portable);
  d.sync("is_laptop", {}, &is_laptop);
  d.sync("get_app_settings", {}, &get_app_settings);
  d.sync("get_default_settings", {}, &get_default_settings);
  d.sync("complete_onboarding", {}, &complete_onboarding);
  d.sync("set_log_level", {"level"}, &set_log_level);
  d.sync("get_secure_input_status", {}, &get_secure_input_status);
  d.sync("check_apple_intelligence_available", {}, &check_apple_intelligence_available);
  d.sync("reset_macos_permission", {"permission"}, &reset_macos_permission);
}

}  // namespace velto::commands
