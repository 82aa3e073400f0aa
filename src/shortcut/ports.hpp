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
//     recording flag. Each member may be left empty when the neighbour is not
//     part of this set-up; the step is then skipped.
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
  std::function<bool()> is_recording;
  // Starts one task on the task runtime. Empty: one shared worker thread.
  std::function<void(std::function<void()>)> spawn;
  // Sets the theme of a window (main thread); the shell's refusal as text.
  std::function<std::expected<void, std::string>(std::string_view label, Theme theme)> set_window_theme;
  // Enables or disables the start at log-in; the refusal as text. Empty: the
  // autostart service is not present.
  std::function<std::expected<void, std::string>(bool enabled)> autostart;
  std::function<void()> tray_sync;
  std::function<void()> overlay_refresh;
  std::function<void()> words_upload;
  // The process-wide debug-mode and overlay-enabled flags.
  std::function<void(bool)> set_debug_mode;
  std::function<void(bool)> set_overlay_enabled;
  // Sets the transcription manager's engine-settings-changed flag.
  std::function<void()> mark_engine_settings_changed;
  // Clears the engine supervisor's GPU-unavailable mark; whether it was set.
  std::function<bool()> clear_gpu_unavailable;
  // Whether update checks are disabled for this process (read once).
  std::function<bool()> updater_disabled;
  // Time source of the prompt ids.
  std::shared_ptr<utils::Clock> clock = utils::real_clock_ptr();
};

// The hooks of the running set-up; stops the program when none were placed.
ShortcutHooks& hooks(const AppHandle& app);

}  // namespace velto::shortcut
