/*
 * Routes a key press or release to the code that acts on it, whichever implementation reported it.
 * The two dictation ids go to the transcription coordinator, and the other ids are looked up in
 * the action map.
 */
#include "actions/dictation.hpp"
#include "logging/log.hpp"
#include "shortcut/shortcut.hpp"
#include "signal_handle/coordinator_seam.hpp"

namespace velto::shortcut {

ShortcutHooks& hooks(const AppHandle& app) { return app.state_of<ShortcutHooks>(); }

namespace handler {
namespace {

coordinator::ActivationMode activation_mode(ShortcutActivation a) {
  switch (a) {
    case ShortcutActivation::Toggle: return coordinator::ActivationMode::Toggle;
    case ShortcutActivation::PushToTalk: return coordinator::ActivationMode::PushToTalk;
    case ShortcutActivation::HoldOrToggle: break;
  }
  return coordinator::ActivationMode::HoldOrToggle;
}

}  // namespace

void handle_shortcut_event(const AppHandle& app, std::string_view binding_id, std::string_view shortcut,
                           bool pressed) {
  // Settings are read on each event, so a changed activation mode or hold threshold applies from
  // the next key event without registering again.
  const settings::AppSettings s = settings::get_settings();
  if (binding_id == "transcribe" || binding_id == "transcribe_with_post_process") {
    auto coordinator = app.try_state<coordinator::TranscriptionCoordinator>();
    if (!coordinator) {
      log::warn(kHandlerLogTarget, "TranscriptionCoordinator is not initialized");
      return;
    }
    // Presses and releases are both forwarded, since push-to-talk and hold modes need to know when
    // the key goes up.
    coordinator->send_input(std::string(binding_id), std::string(shortcut), pressed, false,
                            activation_mode(s.shortcut_activation), s.hold_threshold_ms, false);
    return;
  }
  auto map = actions::action_map();
  auto action = map ? map->find(binding_id) : nullptr;
  if (!action) {
    log::warn(kHandlerLogTarget, "No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', Pressed: {}",
              binding_id, shortcut, pressed);
    return;
  }
  if (binding_id == "cancel") {
    // Cancel acts on the press alone, and only while a recording runs; its release never reaches
    // stop.
    if (!pressed) return;
    auto& is_recording = hooks(app).is_recording;
    if (is_recording && is_recording()) action->start(binding_id, shortcut);
    return;
  }
  if (pressed)
    action->start(binding_id, shortcut);
  else
    action->stop(binding_id, shortcut);
}

}  // namespace handler
}  // namespace velto::shortcut
