/*
 * Keeps the registered keys and the stored settings in step when a binding or the keyboard
 * implementation changes. For one binding, the old key is released, the new text is checked and
 * registered, and the settings are stored last; a failure after the release tries to put the old
 * key back. The implementation switch stores the choice first, then moves the registrations across
 * and resets the bindings that the new implementation cannot use. Both paths treat the cancel key
 * apart from the others.
 */
#include "json/json.hpp"
#include "logging/log.hpp"
#include "settings/bounds.hpp"
#include "shortcut/registration_internal.hpp"
#include "shortcut/shortcut.hpp"
#include "shortcut/velto_keys_check.hpp"
#include "text/text_util.hpp"
#include "utils/quote.hpp"

namespace velto::shortcut {

// ---- Checks ---------------------------------------------------------------------------------

std::string_view implementation_name(KeyboardImplementation implementation) { return json::wire_name(implementation); }

// The verdict belongs to one implementation, so a stored text has to be checked again after a
// switch. For None no rule applies and every text passes, even an empty one.
std::expected<void, std::string> check_binding_text(std::string_view text, KeyboardImplementation implementation) {
  switch (implementation) {
    case KeyboardImplementation::ShellShortcuts:
      return plugin_shortcuts::validate_shortcut(text);
    case KeyboardImplementation::VeltoKeys:
      if (text_util::trim(text).empty()) return std::unexpected("Shortcut cannot be empty");
      if (auto e = hotkey_text_error(text))
        return std::unexpected(fmt::format("Invalid shortcut for VeltoKeys: {}", *e));
      return {};
    case KeyboardImplementation::None:
      break;
  }
  return {};
}

// ---- One binding ------------------------------------------------------------------------------

void restore_previous_binding(const AppHandle& app, const ShortcutBinding& previous) {
  // A refusal here is only logged, so the caller can still return the error that made the restore
  // necessary.
  if (auto r = register_shortcut(app, previous); !r)
    log::error(kLogTarget, "Failed to restore previous binding '{}' ({}): {}", previous.id, previous.current_binding,
               r.error());
}

// Failures come back in two shapes, and a caller has to look at both. Bad text or a failed store
// gives an unexpected error, while an unknown id or a refused registration gives a BindingResponse
// whose first field is false and which carries the message.
std::expected<BindingResponse, std::string> change_binding(const AppHandle& app, std::string_view id,
                                                           std::string_view binding) {
  // These two checks come before any key is released, so returning here leaves the registrations
  // and the settings untouched.
  if (text_util::trim(binding).empty()) return std::unexpected("Binding cannot be empty");
  if (auto ok = settings::check_text(binding, settings::kMaxBindingChars, settings::kBindingTooLong); !ok)
    return std::unexpected(ok.error());
  const settings::AppSettings s = settings::get_settings();
  ShortcutBinding previous;
  if (auto it = s.bindings.find(id); it != s.bindings.end()) {
    previous = it->second;
  } else {
    // An id that has a default but no stored entry is still accepted: the default stands in as the
    // previous binding, and the store at the end creates the entry. An id found in neither place
    // is refused.
    const settings::BindingMap defaults = settings::default_bindings();
    auto d = defaults.find(id);
    if (d == defaults.end()) {
      std::string message = fmt::format("Binding with id '{}' not found in defaults", utils::quote_bounded(id));
      log::warn(kLogTarget, "change_binding error: {}", message);
      return BindingResponse{false, std::nullopt, std::move(message)};
    }
    log::warn(kLogTarget, "Binding '{}' not found in settings, creating from defaults", utils::quote_bounded(id));
    previous = d->second;
  }

  // Copying the previous binding keeps its id and other fields; only the key text is replaced.
  ShortcutBinding updated = previous;
  updated.current_binding = std::string(binding);
  auto store = [&] {
    return settings::update([&](settings::AppSettings& rec) { rec.bindings[std::string(id)] = updated; });
  };

  // The cancel key is registered only while a recording runs.
  if (id == "cancel" && s.bindings.contains("cancel")) {
    if (auto saved = store(); !saved) return std::unexpected(saved.error());
    return BindingResponse{true, updated, std::nullopt};
  }

  // The old key goes first because a key that is still held can block the new registration:
  // plugin_shortcuts refuses a text the service already has, so choosing the same key again would
  // fail. A failed release is logged and the change goes on.
  if (auto r = unregister_shortcut(app, previous); !r)
    log::error(kLogTarget, "change_binding error: {}", fmt::format("Failed to unregister shortcut: {}", r.error()));

  // From here on the old key has been released, so every failing exit restores it before
  // returning.
  if (auto ok = check_binding_text(binding, s.keyboard_implementation); !ok) {
    log::warn(kLogTarget, "change_binding validation error: {}", ok.error());
    restore_previous_binding(app, previous);
    return std::unexpected(ok.error());
  }

  if (auto r = register_shortcut(app, updated); !r) {
    std::string message = fmt::format("Failed to register shortcut: {}", r.error());
    log::error(kLogTarget, "change_binding error: {}", message);
    restore_previous_binding(app, previous);
    return BindingResponse{false, std::nullopt, std::move(message)};
  }
  if (auto saved = store(); !saved) {
    // A key that is not stored would be gone at the next start.
    (void)unregister_shortcut(app, updated);
    restore_previous_binding(app, previous);
    return std::unexpected(saved.error());
  }
  return BindingResponse{true, updated, std::nullopt};
}

// The default text takes the same path as one typed by the user, with the same checks,
// registration and store. An error from binding_for_reset returns before anything is changed.
std::expected<BindingResponse, std::string> reset_binding(const AppHandle& app, std::string_view id) {
  auto default_text = settings::binding_for_reset(id);
  if (!default_text) return std::unexpected(default_text.error());
  return change_binding(app, id, *default_text);
}

// ---- The implementation switch ---------------------------------------------------------------

std::string get_keyboard_implementation(const AppHandle&) {
  return std::string(json::wire_name(settings::get_settings().keyboard_implementation));
}

namespace {

// Checks the default ids' bindings against `implementation`, resets the
// invalid ones to their defaults (stored), and registers them: every binding
// when `register_all`, else only the reset ones. Returns the reset ids, or
// the store's reason when the reset bindings cannot be saved (they are
// registered all the same, so that the keys in force work).
std::expected<std::vector<std::string>, std::string> check_and_register(const AppHandle& app,
                                                                        KeyboardImplementation implementation,
                                                                        bool register_all) {
  std::vector<std::string> reset;
  const settings::BindingMap defaults = settings::default_bindings();
  // This is a working copy: the loop writes the reset bindings into it, and the update below reads
  // them back from it.
  settings::AppSettings s = settings::get_settings();
  std::vector<ShortcutBinding> to_register;
  std::optional<std::string> not_saved;
  for (const auto& [id, default_binding] : defaults) {
    // Skipped ids are neither checked nor reset, so an unusable text under one of them stays in
    // the settings as it is.
    if (id == "cancel") continue;
    if (id == "transcribe_with_post_process" && !s.post_process_enabled) continue;
    auto it = s.bindings.find(id);
    ShortcutBinding binding = it != s.bindings.end() ? it->second : default_binding;
    bool was_reset = false;
    if (auto ok = check_binding_text(binding.current_binding, implementation); !ok) {
      log::info(kLogTarget, "Shortcut '{}' ({}) is invalid for {}: {}. Resetting to default.", id,
                binding.current_binding, implementation_name(implementation), ok.error());
      // Only the key text falls back to the default; the other fields of the stored binding are
      // kept.
      binding.current_binding = default_binding.current_binding;
      s.bindings[id] = binding;
      reset.push_back(id);
      was_reset = true;
    }
    // With three valid bindings and one reset, register_all gives four registrations, and without
    // it only the reset one is registered.
    if (register_all || was_reset) to_register.push_back(binding);
  }
  if (!reset.empty()) {
    auto saved = settings::update([&](settings::AppSettings& rec) {
      // Only the reset ids are copied into the record, so the rest of the earlier copy does not
      // overwrite it.
      for (const auto& id : reset) rec.bindings[id] = s.bindings[id];
    });
    if (!saved) not_saved = saved.error();
  }
  for (const auto& binding : to_register) {
    // The implementation is passed explicitly. One refused key is logged and does not stop the
    // others, and its id is not added to the returned list.
    if (auto r = register_with(app, implementation, binding); !r)
      log::error(kLogTarget, "Failed to register shortcut '{}' for {}: {}", binding.id,
                 implementation_name(implementation), r.error());
  }
  if (not_saved) return std::unexpected(*not_saved);
  return reset;
}

// The reset ids go out as an array under "reset_bindings", for example ["transcribe"], so a
// listener can tell which key texts changed along with the setting.
std::string settings_changed_payload(KeyboardImplementation implementation, const std::vector<std::string>& reset) {
  json::Writer w;
  w.begin_object();
  w.key("setting");
  w.write_string("keyboard_implementation");
  w.key("value");
  w.write_string(json::wire_name(implementation));
  w.key("reset_bindings");
  write_string_array(w, reset);
  w.end_object();
  return w.take();
}

}  // namespace

std::expected<ImplementationChangeResult, std::string> change_keyboard_implementation_setting(
    const AppHandle& app, std::string_view implementation) {
  const KeyboardImplementation old_impl = settings::get_settings().keyboard_implementation;
  // An unreadable name is not an error: this starting value stays in place, so such a call selects
  // ShellShortcuts and may itself cause a switch.
  KeyboardImplementation new_impl = KeyboardImplementation::ShellShortcuts;
  if (auto parsed = json::from_wire_name<KeyboardImplementation>(implementation)) {
    new_impl = *parsed;
  } else {
    log::warn(kLogTarget, "Invalid keyboard implementation '{}', defaulting to {}",
              utils::quote_bounded(implementation), json::wire_name(KeyboardImplementation::ShellShortcuts));
  }
  const bool switching = new_impl != old_impl;
  if (switching)
    log::info(kLogTarget, "Switching keyboard implementation from {} to {}", implementation_name(old_impl),
              implementation_name(new_impl));

  // The choice is stored before any key leaves the old implementation: a
  // choice that cannot be saved leaves every shortcut as it was.
  if (auto saved = settings::update([&](settings::AppSettings& s) { s.keyboard_implementation = new_impl; }); !saved)
    return std::unexpected(saved.error());

  // The first start of the hook implementation registers the stored bindings
  // itself; the ones it cannot express are then reset and registered here.
  // Staying with the implementation in force, the registered keys stay and
  // only the bindings it cannot use are reset and registered.
  bool register_all = switching;
  // When the implementation stays the same, this whole block is skipped and register_all is false,
  // so check_and_register leaves the valid keys alone.
  if (switching) {
    // Everything leaves the old implementation, the cancel key included
    // when a recording holds it.
    const settings::BindingMap stored =
        old_impl == KeyboardImplementation::None ? settings::BindingMap{} : settings::get_settings().bindings;
    // Coming from None the map is empty and nothing is released. Otherwise a key that cannot be
    // released is logged and the switch continues; cancel is left to release_cancel_for_switch
    // below.
    for (const auto& [id, binding] : stored) {
      if (id == "cancel") continue;
      if (auto r = unregister_with(app, old_impl, binding); !r)
        log::warn(kLogTarget, "Failed to unregister shortcut '{}' during switch: {}", id, r.error());
    }
    release_cancel_for_switch(app, old_impl);

    if (new_impl == KeyboardImplementation::VeltoKeys) {
      auto port = app.try_state<VeltoKeysPort>();
      // If the hook manager is already running from an earlier switch, its start is not repeated,
      // so register_all stays true and check_and_register has to register every binding.
      if (!port || !port->state_present(app)) {
        if (auto r = start_velto_keys(app); !r) {
          log::error(kLogTarget, "Failed to initialize VeltoKeys: {}", r.error());
          // The new choice is already stored and the old keys are already released at this point,
          // so a failed start needs a fallback that covers both. Its result only selects the
          // wording; the call fails either way.
          const auto saved = fall_back_to_shell_service(app);
          // The cancel key was released above, so it has to be dealt with on this exit as well as
          // on the normal one.
          set_cancel_shortcut_registered(app);
          if (!saved)
            return std::unexpected(fmt::format(
                "Failed to initialize VeltoKeys: {}. The desktop's global shortcuts are used for now, but the choice "
                "was not kept. {}",
                r.error(), saved.error()));
          return std::unexpected(fmt::format(
              "Failed to initialize VeltoKeys: {}. The desktop's global shortcuts were restored.", r.error()));
        }
        // A successful start has already registered the stored bindings, and a second pass over
        // all of them would repeat that work.
        register_all = false;
      }
    }
  }

  auto reset = check_and_register(app, new_impl, register_all);
  // This runs before the result is examined, so a failed store of the reset bindings does not
  // leave the cancel key out.
  set_cancel_shortcut_registered(app);
  if (!reset) return std::unexpected(reset.error());
  // The event is sent only after everything above has succeeded; the error returns skip it.
  app.emit("settings-changed", settings_changed_payload(new_impl, *reset));
  log::info(kLogTarget, "Keyboard implementation switched to {}", implementation_name(new_impl));
  return ImplementationChangeResult{true, std::move(*reset)};
}

}  // namespace velto::shortcut
