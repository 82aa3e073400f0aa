#pragma once
// Steps shared by the registration and the implementation switch.

#include "shortcut/shortcut.hpp"

namespace velto::shortcut {

// One binding with a given implementation (not the stored one).
std::expected<void, std::string> register_with(const AppHandle& app, KeyboardImplementation implementation,
                                               const ShortcutBinding& binding);
std::expected<void, std::string> unregister_with(const AppHandle& app, KeyboardImplementation implementation,
                                                 const ShortcutBinding& binding);
// Starts the hook implementation (it registers the stored bindings itself).
std::expected<void, std::string> start_velto_keys(const AppHandle& app);
// Stores shell_shortcuts and registers the bindings with the shell service.
// The bindings are registered also when the choice cannot be saved; the
// store's reason is returned then.
std::expected<void, std::string> fall_back_to_shell_service(const AppHandle& app);
// A switch away from `old_implementation` during a recording: the cancel
// binding leaves the old implementation; the next sync registers it anew.
void release_cancel_for_switch(const AppHandle& app, KeyboardImplementation old_implementation);
// Forgets the process-wide registration state (tests only).
void reset_cancel_state_for_tests();

}  // namespace velto::shortcut
