#pragma once
// Global shortcuts: which bindings are registered with which keyboard
// implementation, what a key event does, and the commands that change
// bindings or the implementation.
//
// Three implementations, chosen by the setting `keyboard_implementation`:
//   - shell_shortcuts: the desktop's global-shortcut service
//     (plugin_shortcuts below; platform/input/shortcuts);
//   - velto_keys: the keyboard-hook package's manager thread (VeltoKeysPort);
//   - none: no built-in shortcuts; only the command-line toggles dictate.
// Every press and release of a registered binding reaches
// handler::handle_shortcut_event.
//
// The registered set: "transcribe" always, "transcribe_with_post_process"
// while post-processing is enabled, "cancel" only while a recording runs.
//
// Log targets: "velto_app_lib::shortcut" and "velto_app_lib::shortcut::handler".

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/records/records.hpp"
#include "platform/input/shortcuts/shortcuts.hpp"
#include "shortcut/ports.hpp"

namespace velto::shortcut {

inline constexpr const char* kLogTarget = "velto_app_lib::shortcut";
inline constexpr const char* kHandlerLogTarget = "velto_app_lib::shortcut::handler";

// ---- Records -----------------------------------------------------------------------

// Reply of change_binding and reset_binding, and the result of changing the
// keyboard implementation (the ids of the bindings reset to their defaults
// because the new implementation cannot register them): the interface's
// records.
using BindingResponse = ipc::BindingResponse;
using ImplementationChangeResult = ipc::ImplementationChangeResult;

// ---- Key events --------------------------------------------------------------------

namespace handler {
// A press (pressed true) or release of a registered binding. Dictation ids go
// to the coordinator with the activation mode and hold threshold read now;
// "cancel" runs its action on a press while a recording runs; other ids run
// their action's start (press) or stop (release). Any thread; never waits.
void handle_shortcut_event(const AppHandle& app, std::string_view binding_id, std::string_view shortcut,
                           bool pressed);
}  // namespace handler

// "Loaded settings: …" at debug level, the settings' one-line description
// (API keys hidden); every shortcut set-up writes it when it reads them.
void log_loaded_settings(const settings::AppSettings& s);

// ---- The desktop's global-shortcut service ------------------------------------------

namespace plugin_shortcuts {
// Registers "transcribe" and, with post-processing on, the post-process
// binding (stored text, or the default when the settings lack the id);
// failures are logged.
void init_shortcuts(const AppHandle& app);
std::expected<void, std::string> register_shortcut(const AppHandle& app, ShortcutBinding binding);
// Releases the binding's key; a key the service does not hold is released
// already (success, nothing logged above debug level).
std::expected<void, std::string> unregister_shortcut(const AppHandle& app, const ShortcutBinding& binding);
// Refuses an empty text, the fn key and a text of modifiers only, then asks
// the service's parser.
std::expected<void, std::string> validate_shortcut(std::string_view text);
// The callback of one registration (service event thread).
void on_global_shortcut_event(const AppHandle& app, const std::string& binding_id,
                              const platform::input::shortcuts::Shortcut& registered,
                              const platform::input::shortcuts::Shortcut& fired,
                              platform::input::shortcuts::ShortcutState state);
}  // namespace plugin_shortcuts

// ---- Registration ----------------------------------------------------------------------

// Start-up registration for the configured implementation; a hook package
// that cannot start falls back to the shell service (saved). A recording
// that wanted its cancel key before then gets it.
void init_shortcuts(const AppHandle& app);
// One binding, routed to the implementation stored in the settings now.
std::expected<void, std::string> register_shortcut(const AppHandle& app, ShortcutBinding binding);
std::expected<void, std::string> unregister_shortcut(const AppHandle& app, ShortcutBinding binding);

// Whether a recording runs and the cancel binding should be registered.
std::atomic<bool>& cancel_shortcut_wanted();
// Whether the cancel binding is registered now (under its own mutex).
bool cancel_shortcut_registered();
// Brings the cancel binding's registration in line with the wish.
void set_cancel_shortcut_registered(const AppHandle& app);
// What the dictation calls when a recording starts (true) or ends (false):
// stores the wish and starts one task that runs set_cancel_shortcut_registered.
void set_cancel_shortcut_wanted(const AppHandle& app, bool wanted);

// Unregister every stored binding but "cancel" / register them again.
void suspend_all_shortcuts(const AppHandle& app);
void resume_all_shortcuts(const AppHandle& app);

// ---- Binding changes and the implementation switch ----------------------------------------

// Whether `text` can be registered with `implementation`.
std::expected<void, std::string> check_binding_text(std::string_view text, KeyboardImplementation implementation);
// The display name of an implementation in log records.
std::string_view implementation_name(KeyboardImplementation implementation);

std::expected<BindingResponse, std::string> change_binding(const AppHandle& app, std::string_view id,
                                                           std::string_view binding);
void restore_previous_binding(const AppHandle& app, const ShortcutBinding& previous);
std::expected<BindingResponse, std::string> reset_binding(const AppHandle& app, std::string_view id);
// Stores the implementation (an unknown name is the shell service's) and,
// when it differs from the one in force, moves every binding to it. In
// every case the bindings it cannot use are reset to their defaults, the
// pages are told ("settings-changed" with the reset ids) and the switch is
// logged. A choice that cannot be saved is answered with the store's reason
// and changes nothing.
std::expected<ImplementationChangeResult, std::string> change_keyboard_implementation_setting(
    const AppHandle& app, std::string_view implementation);
// The wire name of the stored implementation.
std::string get_keyboard_implementation(const AppHandle& app);

// ---- Commands without arguments -----------------------------------------------------------

void suspend_all_bindings(const AppHandle& app);
void resume_all_bindings(const AppHandle& app);

}  // namespace velto::shortcut
