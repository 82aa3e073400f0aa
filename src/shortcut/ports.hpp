#pragma once
// What the shortcut module needs of its neighbours, found in the shared
// state by type:
//
//   - platform::input::shortcuts::GlobalShortcutService: the desktop's
//     global-shortcut service (required while the shell implementation is
//     active; its absence stops the program with the missing-state message).
//   - VeltoKeysPort: the keyboard-hook implementation's manager thread. When
//     absent, that implementation cannot start ("velto-keys is not available")
//     and every call into it fails with "VeltoKeysState not initialized".
//   - ShortcutHooks: the follow-up steps of the setting commands and the
//     recording flag, all of them given by the set-up.
//   - coordinator::TranscriptionCoordinator (signal_handle/coordinator_seam):
//     where dictation presses and releases go.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "json/wire_enums.hpp"
#include "platform/shell/shell.hpp"
#include "settings/settings.hpp"
#include "utils/clock.hpp"
#include "utils/inputs.hpp"

namespace velto::shortcut {

using platform::shell::AppHandle;
using settings::ShortcutBinding;

// The hook implementation's manager thread, as this module calls it.
class VeltoKeysPort {
 public:
  virtual ~VeltoKeysPort() = default;
  // Creates the hook manager and its thread, keeps its state, and registers
  // the bindings of the stored settings. Fails with the manager's text.
  virtual std::expected<void, std::string> init_shortcuts(const AppHandle& app) = 0;
  // Whether the manager was started successfully in this process.
  virtual bool state_present(const AppHandle& app) = 0;
  // Register/unregister one binding through the manager thread; block until
  // it answers.
  virtual std::expected<void, std::string> send_register_command(const AppHandle& app,
                                                                 const ShortcutBinding& binding) = 0;
  virtual std::expected<void, std::string> send_unregister_command(const AppHandle& app,
                                                                   const ShortcutBinding& binding) = 0;
};

struct ShortcutHooks {
  // The recording manager's is-recording flag.
  utils::Required<std::function<bool()>> is_recording;
  // Sets the theme of a window (main thread); the shell's refusal as text.
  utils::Required<std::function<std::expected<void, std::string>(std::string_view label, Theme theme)>>
      set_window_theme;
  // Enables or disables the start at log-in; the refusal as text.
  utils::Required<std::function<std::expected<void, std::string>(bool enabled)>> autostart;
  utils::Required<std::function<void()>> tray_sync;
  utils::Required<std::function<void()>> overlay_refresh;
  utils::Required<std::function<void()>> words_upload;
  // The process-wide debug-mode and overlay-enabled flags.
  utils::Required<std::function<void(bool)>> set_debug_mode;
  utils::Required<std::function<void(bool)>> set_overlay_enabled;
  // Sets the transcription manager's engine-settings-changed flag.
  utils::Required<std::function<void()>> mark_engine_settings_changed;
  // Clears the engine supervisor's GPU-unavailable mark; whether it was set.
  utils::Required<std::function<bool()>> clear_gpu_unavailable;
  // Whether update checks are disabled for this process (read once).
  utils::Required<std::function<bool()>> updater_disabled;
  // Starts one task on the task runtime. Empty: one shared worker thread.
  utils::Optional<std::function<void(std::function<void()>)>> spawn;
  // Time source of the prompt ids.
  utils::Optional<std::shared_ptr<utils::Clock>> clock = utils::real_clock_ptr();

  utils::InputStates inputs() const {
    return {utils::input("is_recording", is_recording),
            utils::input("set_window_theme", set_window_theme),
            utils::input("autostart", autostart),
            utils::input("tray_sync", tray_sync),
            utils::input("overlay_refresh", overlay_refresh),
            utils::input("words_upload", words_upload),
            utils::input("set_debug_mode", set_debug_mode),
            utils::input("set_overlay_enabled", set_overlay_enabled),
            utils::input("mark_engine_settings_changed", mark_engine_settings_changed),
            utils::input("clear_gpu_unavailable", clear_gpu_unavailable),
            utils::input("updater_disabled", updater_disabled),
            utils::input("spawn", spawn),
            utils::input("clock", clock)};
  }
};

// The hooks of the running set-up; stops the program when none were placed.
ShortcutHooks& hooks(const AppHandle& app);

}  // namespace velto::shortcut
