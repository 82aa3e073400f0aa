/*
 * Registers and unregisters keyboard shortcuts through the shell service or velto-keys, or not at
 * all, as the settings say. At launch init_shortcuts starts the stored implementation, and a
 * failed velto-keys start falls back to the shell service. The cancel key is handled apart from
 * the other bindings: set_cancel_shortcut_wanted stores a wish, and a task run later compares it
 * with what is registered and closes the gap. Both values are process-wide, and g_cancel_mu is
 * held through a whole cancel registration or removal, so two of them cannot overlap.
 */
#include <mutex>

#include "ipc/records/app_settings.hpp"
#include "logging/log.hpp"
#include "shortcut/registration_internal.hpp"
#include "shortcut/shortcut.hpp"
#include "utils/work_queue.hpp"

namespace velto::shortcut {
namespace {

// Set without g_cancel_mu by set_cancel_shortcut_wanted, so a caller can change the wish while a
// registration holds the lock.
std::atomic<bool> g_cancel_wanted{false};
std::mutex g_cancel_mu;
bool g_cancel_registered = false;  // under g_cancel_mu

// The thread the cancel key is (un)registered on when no task runtime is
// given. A task reads the newest wish when it runs, so while one waits a
// new one is not needed. It lives as long as the process.
utils::WorkQueue& cancel_key_queue() {
  // Allocated once and not deleted, so no static destructor tears the queue down at exit while a
  // caller may still post.
  static auto* queue = new utils::WorkQueue(utils::WorkQueue::Options{
      .name = "cancel-key", .workers = 1, .capacity = 1, .overflow = utils::WorkQueue::Overflow::RefuseNew,
      .clock = nullptr});
  return *queue;
}

std::expected<void, std::string> velto_keys_missing() { return std::unexpected("VeltoKeysState not initialized"); }

}  // namespace

// None reaches the success return with nothing done, so a caller that records the outcome counts
// the key as registered.
std::expected<void, std::string> register_with(const AppHandle& app, KeyboardImplementation implementation,
                                               const ShortcutBinding& binding) {
  switch (implementation) {
    case KeyboardImplementation::ShellShortcuts:
      return plugin_shortcuts::register_shortcut(app, binding);
    case KeyboardImplementation::VeltoKeys: {
      auto port = app.try_state<VeltoKeysPort>();
      if (!port || !port->state_present(app)) return velto_keys_missing();
      return port->send_register_command(app, binding);
    }
    case KeyboardImplementation::None:
      break;
  }
  return {};
}

std::expected<void, std::string> unregister_with(const AppHandle& app, KeyboardImplementation implementation,
                                                 const ShortcutBinding& binding) {
  switch (implementation) {
    case KeyboardImplementation::ShellShortcuts:
      return plugin_shortcuts::unregister_shortcut(app, binding);
    case KeyboardImplementation::VeltoKeys: {
      auto port = app.try_state<VeltoKeysPort>();
      if (!port) return velto_keys_missing();
      return port->send_unregister_command(app, binding);
    }
    case KeyboardImplementation::None:
      break;
  }
  return {};
}

std::expected<void, std::string> start_velto_keys(const AppHandle& app) {
  auto port = app.try_state<VeltoKeysPort>();
  if (!port) return std::unexpected("velto-keys is not available in this build");
  return port->init_shortcuts(app);
}

std::expected<void, std::string> fall_back_to_shell_service(const AppHandle& app) {
  auto saved =
      settings::update([](settings::AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::ShellShortcuts; });
  // The keys work through the desktop's service all the same, for this run.
  plugin_shortcuts::init_shortcuts(app);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

std::expected<void, std::string> register_shortcut(const AppHandle& app, ShortcutBinding binding) {
  return register_with(app, settings::get_settings().keyboard_implementation, binding);
}

// The implementation is read at the time of the call. Once the stored choice has changed, a key
// held by the old one needs unregister_with and the old value.
std::expected<void, std::string> unregister_shortcut(const AppHandle& app, ShortcutBinding binding) {
  return unregister_with(app, settings::get_settings().keyboard_implementation, binding);
}

void log_loaded_settings(const settings::AppSettings& s) {
  constexpr std::string_view kSettingsTarget = "velto_app_lib::settings";
  // The arguments of log::debug are evaluated before the call, so this test keeps
  // describe_settings from running when debug output is off.
  if (log::enabled(log::Level::Debug, kSettingsTarget))
    log::debug(kSettingsTarget, "Loaded settings: {}", ipc::describe_settings(s));
}

void init_shortcuts(const AppHandle& app) {
  const settings::AppSettings s = settings::get_settings();
  log_loaded_settings(s);
  switch (s.keyboard_implementation) {
    case KeyboardImplementation::ShellShortcuts:
      plugin_shortcuts::init_shortcuts(app);
      break;
    case KeyboardImplementation::VeltoKeys:
      if (auto r = start_velto_keys(app); !r) {
        log::error(kLogTarget, "Failed to initialize velto-keys shortcuts: {}", r.error());
        log::warn(kLogTarget,
                  "Falling back to the desktop's global shortcuts and saving shell_shortcuts as the keyboard "
                  "implementation");
        if (auto saved = fall_back_to_shell_service(app); !saved)
          log::error(kLogTarget,
                     "The desktop's global shortcuts are used for this run only; the fallback could not be saved: {}",
                     saved.error());
      }
      break;
    case KeyboardImplementation::None:
      log::info(kLogTarget, "Built-in keyboard shortcuts disabled; use CLI flags or signals");
      return;
  }
  // A recording started before the keys could be registered (a dictation
  // asked for right at launch) gets its cancel key now.
  set_cancel_shortcut_registered(app);
}

// ---- The cancel binding ------------------------------------------------------------------

std::atomic<bool>& cancel_shortcut_wanted() { return g_cancel_wanted; }

bool cancel_shortcut_registered() {
  std::lock_guard<std::mutex> g(g_cancel_mu);
  return g_cancel_registered;
}

void set_cancel_shortcut_registered(const AppHandle& app) {
  std::lock_guard<std::mutex> g(g_cancel_mu);
  // Loaded under the lock, so a delayed sync acts on the newest wish. After a quick true and then
  // false, the first sync to run may already find false equal to the registered state and return.
  const bool wanted = g_cancel_wanted.load();
  if (wanted == g_cancel_registered) return;
  const settings::AppSettings s = settings::get_settings();
  auto it = s.bindings.find("cancel");
  if (it == s.bindings.end()) return;
  if (wanted) {
    // The flag changes only on success. After a failure it still differs from the wish, so the
    // next sync tries again.
    if (auto r = register_with(app, s.keyboard_implementation, it->second); r)
      g_cancel_registered = true;
    else
      log::error(kLogTarget, "Failed to register cancel shortcut: {}", r.error());
  } else {
    if (auto r = unregister_with(app, s.keyboard_implementation, it->second); r)
      g_cancel_registered = false;
    else
      log::error(kLogTarget, "Failed to unregister cancel shortcut: {}", r.error());
  }
}

void set_cancel_shortcut_wanted(const AppHandle& app, bool wanted) {
  // Stored before the task is handed over, so the task sees this wish or a newer one whenever it
  // runs.
  g_cancel_wanted.exchange(wanted);
  auto task = [app] { set_cancel_shortcut_registered(app); };
  auto& spawn = hooks(app).spawn;
  if (spawn)
    spawn(std::move(task));
  else
    (void)cancel_key_queue().post(std::move(task));  // refused: the waiting task covers this wish
}

void release_cancel_for_switch(const AppHandle& app, KeyboardImplementation old_implementation) {
  std::lock_guard<std::mutex> g(g_cancel_mu);
  if (!g_cancel_registered) return;
  const settings::AppSettings s = settings::get_settings();
  auto it = s.bindings.find("cancel");
  if (it == s.bindings.end()) return;
  // The caller names the old implementation because the settings read above may already hold the
  // new one. g_cancel_wanted stays as it is, which is what makes the next sync act.
  if (auto r = unregister_with(app, old_implementation, it->second); !r)
    log::warn(kLogTarget, "Failed to unregister shortcut '{}' during switch: {}", "cancel", r.error());
  // Registered or not in the old implementation, it is not registered in the new one.
  g_cancel_registered = false;
}

void reset_cancel_state_for_tests() {
  std::lock_guard<std::mutex> g(g_cancel_mu);
  g_cancel_registered = false;
  g_cancel_wanted = false;
}

// ---- Bulk ---------------------------------------------------------------------------------

void suspend_all_shortcuts(const AppHandle& app) {
  const settings::AppSettings s = settings::get_settings();
  for (const auto& [id, binding] : s.bindings) {
    // Unregistering cancel here would leave g_cancel_registered at true, and a later sync with the
    // wish still true would see nothing to do.
    if (id == "cancel") continue;
    // One failure does not stop the loop. A binding tried here may not be registered at all, such
    // as the post-process one while that feature is off.
    if (auto r = unregister_with(app, s.keyboard_implementation, binding); !r)
      log::debug(kLogTarget, "suspend_all_shortcuts: could not unregister '{}': {}", id, r.error());
  }
}

void resume_all_shortcuts(const AppHandle& app) {
  const settings::AppSettings s = settings::get_settings();
  for (const auto& [id, binding] : s.bindings) {
    if (id == "cancel") continue;
    // The post-process key follows its feature, as in change_post_process_enabled_setting. Without
    // this test a resume would bring the key back after the feature was turned off.
    if (id == "transcribe_with_post_process" && !s.post_process_enabled) continue;
    if (auto r = register_with(app, s.keyboard_implementation, binding); !r)
      log::debug(kLogTarget, "resume_all_shortcuts: could not register '{}': {}", id, r.error());
  }
}

// ---- Commands ------------------------------------------------------------------------------

void suspend_all_bindings(const AppHandle& app) { suspend_all_shortcuts(app); }
void resume_all_bindings(const AppHandle& app) { resume_all_shortcuts(app); }

}  // namespace velto::shortcut
