/*
 * Connects bindings to the desktop's global-shortcut service. Registration validates the text,
 * parses it into the service's own shortcut value and hands over a callback; when the key fires,
 * that callback passes the event through on_global_shortcut_event to the shared handler.
 * Unregistration parses the text again to find the same shortcut, so it must be given the binding
 * as it was registered.
 */
#include <algorithm>

#include "logging/log.hpp"
#include "shortcut/shortcut.hpp"
#include "text/text_util.hpp"

namespace velto::shortcut::plugin_shortcuts {
namespace {

namespace ps = platform::input::shortcuts;

constexpr std::string_view kModifierWords[] = {"alt",   "cmd",    "win",    "ctrl",    "meta",   "shift",
                                               "super", "option", "control", "command", "windows"};

ps::GlobalShortcutService& service(const AppHandle& app) { return app.state_of<ps::GlobalShortcutService>(); }

}  // namespace

// The specific checks come before the parser so that the user gets a message that names the
// problem. The parsed value is dropped here, since only the verdict matters.
std::expected<void, std::string> validate_shortcut(std::string_view text) {
  if (text_util::trim(text).empty()) return std::unexpected("Shortcut cannot be empty");
  const std::vector<std::string> parts = text_util::collect_key_names(text);
  for (const auto& p : parts)
    if (p == "fn" || p == "function")
      return std::unexpected(
          "The 'fn' key is not supported by the desktop's global shortcuts. Choose another key, or switch the "
          "keyboard implementation to velto-keys.");
  // The parts "ctrl" and "shift" alone are refused, while "ctrl" and "a" pass because "a" is not
  // in the list. An empty list of parts also counts as modifiers only, as all_of is true for an
  // empty range.
  const bool modifiers_only = std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
    return std::find(std::begin(kModifierWords), std::end(kModifierWords), p) != std::end(kModifierWords);
  });
  if (modifiers_only)
    return std::unexpected(
        "Desktop global shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers");
  if (auto parsed = ps::parse_shortcut(text); !parsed)
    return std::unexpected(fmt::format("Failed to parse shortcut '{}': {}", text, parsed.error()));
  return {};
}

std::expected<void, std::string> register_shortcut(const AppHandle& app, ShortcutBinding binding) {
  // The reference points into the by-value parameter, so it stays valid for the whole call; the
  // callback keeps its own copy of the id.
  const std::string& text = binding.current_binding;
  if (auto ok = validate_shortcut(text); !ok) {
    log::warn(kLogTarget, "Shortcut validation failed for '{}': {}", text, ok.error());
    return ok;
  }
  auto& svc = service(app);
  auto parsed = svc.parse(text);
  if (!parsed) {
    std::string message = fmt::format("Failed to parse shortcut '{}': {}", text, parsed.error());
    log::error(kLogTarget, "Shortcut parse failed: {}", message);
    return std::unexpected(std::move(message));
  }
  // The service is asked first so that a key already held, by this binding or another, gives a
  // clear "already in use" message.
  if (svc.is_registered(*parsed)) {
    std::string message = fmt::format("Shortcut '{}' is already in use", text);
    log::warn(kLogTarget, "{}", message);
    return std::unexpected(std::move(message));
  }
  // The service lives in the shell's state; the callback holds the shell weakly.
  std::weak_ptr<platform::shell::Shell> weak = app.shell_ptr();
  auto registered = *parsed;
  // The callback can outlive this call, so it owns everything it uses. If the shell is already
  // gone, lock() gives null and the event is dropped.
  auto callback = [weak, id = binding.id, registered](const ps::Shortcut& fired, ps::ShortcutState state) {
    if (auto shell = weak.lock()) on_global_shortcut_event(AppHandle(shell), id, registered, fired, state);
  };
  if (auto r = svc.register_shortcut(*parsed, std::move(callback)); !r) {
    std::string message = fmt::format("Couldn't register shortcut '{}': {}", text, r.error());
    log::error(kLogTarget, "{}", message);
    return std::unexpected(std::move(message));
  }
  return {};
}

// Releasing a key that is not held counts as success, so callers can release without tracking the
// state. Text that cannot be parsed is an error, because there is then no shortcut to look up.
std::expected<void, std::string> unregister_shortcut(const AppHandle& app, const ShortcutBinding& binding) {
  const std::string& text = binding.current_binding;
  auto& svc = service(app);
  auto parsed = svc.parse(text);
  if (!parsed) {
    std::string message = fmt::format("Failed to parse shortcut '{}' for unregistration: {}", text, parsed.error());
    log::error(kLogTarget, "{}", message);
    return std::unexpected(std::move(message));
  }
  // A key the service does not hold (held back while the binding editor
  // captures a new one, or never registered) has nothing to release.
  if (!svc.is_registered(*parsed)) {
    log::debug(kLogTarget, "Shortcut '{}' is not registered; nothing to unregister", text);
    return {};
  }
  if (auto r = svc.unregister_shortcut(*parsed); !r) {
    std::string message = fmt::format("Failed to unregister shortcut '{}': {}", text, r.error());
    log::error(kLogTarget, "{}", message);
    return std::unexpected(std::move(message));
  }
  return {};
}

void on_global_shortcut_event(const AppHandle& app, const std::string& binding_id, const ps::Shortcut& registered,
                              const ps::Shortcut& fired, ps::ShortcutState state) {
  // An event for a different shortcut from the one this callback was registered with is ignored.
  if (!(fired == registered)) return;
  // The handler receives the service's spelling of the key, which need not match the text stored
  // in the binding.
  const std::string text = service(app).to_text(fired);
  const bool pressed = state == ps::ShortcutState::Pressed;
  log::debug(kLogTarget, "Global shortcut event: binding={}, shortcut={}, state={}", binding_id, text,
             pressed ? "Pressed" : "Released");
  handler::handle_shortcut_event(app, binding_id, text, pressed);
}

// Goes through the default ids, so a stored binding whose id has no default is not registered
// here. A stored text takes precedence over the default, and a key that is refused is logged while
// the rest are still registered.
void init_shortcuts(const AppHandle& app) {
  const settings::BindingMap defaults = settings::default_bindings();
  const settings::AppSettings s = settings::get_settings();
  log_loaded_settings(s);
  for (const auto& [id, default_binding] : defaults) {
    if (id == "cancel") continue;
    if (id == "transcribe_with_post_process" && !s.post_process_enabled) continue;
    auto it = s.bindings.find(id);
    ShortcutBinding binding = it != s.bindings.end() ? it->second : default_binding;
    if (auto r = register_shortcut(app, std::move(binding)); !r)
      log::error(kLogTarget, "Failed to register shortcut {} during init: {}", id, r.error());
  }
}

}  // namespace velto::shortcut::plugin_shortcuts
