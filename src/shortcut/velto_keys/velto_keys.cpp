/*
 * Registers global hotkeys and delivers their presses and releases to the wired handler. One
 * thread owns the HotkeyManager and the maps between bindings and hotkey ids, so these need no
 * lock; other threads send commands over a channel and block on a reply channel made for each
 * command. The manager's callback posts to the same channel, which lets one wait cover both
 * hotkeys and commands. init_shortcuts starts the thread, registers the bindings and only then
 * publishes the state; stop() sends Shutdown and joins.
 */
#include "shortcut/velto_keys/velto_keys.hpp"

#include <unordered_map>
#include <utility>

#include "json/json.hpp"
#include "logging/log.hpp"
#include "velto-keys/backend/x11/x11_host.hpp"

namespace velto::shortcut {

namespace {

constexpr std::string_view T = kVeltoKeysLogTarget;

// The set-up's wiring with its optional inputs filled; null when the set-up
// placed none.
std::shared_ptr<VeltoKeysWiring> wiring_of(const AppHandle& app) {
  auto given = app.try_state<VeltoKeysWiring>();
  if (!given) return nullptr;
  utils::require_inputs("velto-keys", given->inputs());
  // The defaults go into a copy, so the wiring held by the shell stays as the set-up placed it.
  auto w = std::make_shared<VeltoKeysWiring>(*given);
  if (!w->make_host) w->make_host = keys::x11::factory();
  if (!w->clock) w->clock = utils::real_clock_ptr();
  return w;
}

// "Hotkey { modifiers: CTRL_LEFT | CTRL_RIGHT, key: Some(Space) }"
std::string hotkey_debug(const keys::Hotkey& h) {
  const std::string mods = h.modifiers.empty() ? "(empty)" : h.modifiers.debug();
  const std::string key = h.key ? "Some(" + std::string(h.key->name()) + ")" : "None";
  return "Hotkey { modifiers: " + mods + ", key: " + key + " }";
}

// Blocks until the manager thread answers. send_error means the command could not be queued;
// receive_error means it was dropped unanswered, which ~Responder reports by closing the reply
// channel. Must not be called on the manager thread, which would wait for itself.
velto_keys::Reply send_command(VeltoKeysState& state, velto_keys::ManagerCommand command,
                               std::string_view send_error, std::string_view receive_error) {
  auto replies = std::make_shared<utils::Channel<velto_keys::Reply>>();
  command.reply = std::make_shared<velto_keys::Responder>(replies);
  {
    // Held for the send only, not for the wait, so a slow registration does not hold up other
    // senders or stop().
    std::lock_guard<std::mutex> g(state.command_sender_mu);
    if (!state.command_sender || !state.command_sender->send(std::move(command))) {
      return std::unexpected(std::string(send_error));
    }
  }
  auto reply = replies->recv();
  if (!reply) return std::unexpected(std::string(receive_error));
  return *reply;
}

}  // namespace

VeltoKeysState::~VeltoKeysState() { stop(); }

void VeltoKeysState::stop() {
  is_recording.store(false);
  recording_loop_running->store(false);
  {
    std::lock_guard<std::mutex> g(recording_listener_mu);
    if (recording_listener) recording_listener->stop();
    recording_listener.reset();
  }
  {
    std::lock_guard<std::mutex> g(command_sender_mu);
    if (command_sender) {
      // Carries no responder: the join below, not a reply, tells the caller that the thread has
      // ended.
      command_sender->send({velto_keys::ManagerCommand::Kind::Shutdown, {}, {}, nullptr});
      command_sender->close();
    }
  }
  std::lock_guard<std::mutex> g(manager_thread_mu);
  // After a join or detach the thread is no longer joinable, which lets the destructor call stop()
  // again after an explicit one.
  if (manager_thread.joinable()) {
    // The last handle on the application may go on the manager thread itself.
    if (manager_thread.get_id() == std::this_thread::get_id()) manager_thread.detach();
    else manager_thread.join();
  }
}

namespace velto_keys {

std::expected<void, std::string> init_shortcuts(const AppHandle& app) {
  if (app.try_state<VeltoKeysState>()) return {};  // already running in this process
  auto wiring = wiring_of(app);
  if (!wiring) return std::unexpected(std::string("velto-keys is not wired into this program"));
  auto commands = std::make_shared<utils::Channel<ManagerCommand>>();
  // The callback only wakes the manager thread and carries no event data; the thread fetches the
  // events with try_recv. A wake-up whose event was already drained finds nothing and does no
  // harm.
  auto manager = keys::HotkeyManager::create(wiring->make_host, [commands] {
    commands->send({ManagerCommand::Kind::HotkeyEvent, {}, {}, nullptr});
  });
  if (!manager) return std::unexpected("Failed to create HotkeyManager: " + manager.error().message());

  auto state = std::make_shared<VeltoKeysState>();
  state->wiring = wiring;
  state->clock = wiring->clock;
  state->command_sender = commands;
  // The thread gets a weak shell pointer because the shell holds the state and the state's
  // destructor joins the thread; a strong one would keep that destructor from running.
  state->manager_thread = std::thread(run_manager_thread, std::weak_ptr(app.shell_ptr()), commands,
                                      std::move(*manager), wiring);

  const settings::AppSettings stored = settings::get_settings();
  // The defaults decide which ids are registered, the stored settings which chord each gets. If
  // the settings lack "transcribe", its default chord is used; a stored id without a default is
  // passed over.
  for (const auto& [id, default_binding] : settings::default_bindings()) {
    if (id == "cancel") continue;
    if (id == "transcribe_with_post_process" && !stored.post_process_enabled) continue;
    auto it = stored.bindings.find(id);
    const settings::ShortcutBinding& binding = it != stored.bindings.end() ? it->second : default_binding;
    // One refused chord is logged and the rest are still registered, so init succeeds even when a
    // binding has no working key.
    if (auto r = send_register_command(*state, binding); !r) {
      log::error(T, "Failed to register velto-keys shortcut {} during init: {}", id, r.error());
    }
  }
  // Published last: an earlier return leaves no state behind, so a later call can try again
  // instead of taking the set-up as done.
  app.state().manage<VeltoKeysState>(state);
  log::info(T, "velto-keys shortcuts initialized");
  return {};
}

// Takes the state itself rather than the application, since init_shortcuts calls it before the
// state can be found in the shell.
std::expected<void, std::string> send_register_command(VeltoKeysState& state,
                                                       const settings::ShortcutBinding& binding) {
  return send_command(state, {ManagerCommand::Kind::Register, binding.id, binding.current_binding, nullptr},
                      "Failed to send register command", "Failed to receive register response");
}

std::expected<void, std::string> send_unregister_command(const AppHandle& app,
                                                         settings::ShortcutBinding binding) {
  auto state = app.try_state<VeltoKeysState>();
  if (!state) return std::unexpected(std::string("VeltoKeysState not initialized"));
  // No key string is sent: the manager thread finds the chord by binding id alone.
  return send_command(*state, {ManagerCommand::Kind::Unregister, std::move(binding.id), {}, nullptr},
                      "Failed to send unregister command", "Failed to receive unregister response");
}

// The two maps mirror each other: if "transcribe" gets hotkey id 7, hotkey_ids["transcribe"] is 7
// and bindings_by_hotkey[7] holds "transcribe" and its key text. The handler runs on this thread,
// so it must not wait for a register or unregister command, which only this thread can answer.
void run_manager_thread(std::weak_ptr<platform::shell::Shell> app,
                        std::shared_ptr<utils::Channel<ManagerCommand>> commands,
                        std::unique_ptr<keys::HotkeyManager> manager,
                        std::shared_ptr<VeltoKeysWiring> wiring) {
  log::info(T, "velto-keys manager thread started");
  std::unordered_map<std::string, keys::HotkeyId> hotkey_ids;
  std::unordered_map<keys::HotkeyId, std::pair<std::string, std::string>> bindings_by_hotkey;

  for (bool running = true; running;) {
    // Hotkey events go before queued commands.
    while (auto event = manager->try_recv()) {
      auto it = bindings_by_hotkey.find(event->id);
      // An event still queued when its hotkey was removed has no entry here and is dropped.
      if (it == bindings_by_hotkey.end()) continue;
      const auto& [binding_id, key_string] = it->second;
      log::debug(T, "velto-keys event: binding={}, hotkey={}, state={}", binding_id, key_string,
                 keys::debug_name(event->state));
      if (auto shell = app.lock()) {
        wiring->handle_shortcut_event(AppHandle(shell), binding_id, key_string,
                                      event->state == keys::HotkeyState::Pressed);
      }
    }

    ManagerCommand command;
    // Waits without a deadline; a hotkey ends the wait too, through the HotkeyEvent command.
    if (commands->recv_until(*wiring->clock, std::nullopt, command) ==
        utils::Channel<ManagerCommand>::Recv::Closed) {
      log::info(T, "Command channel disconnected, shutting down");
      break;
    }
    switch (command.kind) {
      // Nothing to do here: the next pass drains the manager's events at the top of the loop.
      case ManagerCommand::Kind::HotkeyEvent: break;
      case ManagerCommand::Kind::Shutdown:
        log::info(T, "velto-keys manager thread shutting down");
        running = false;
        break;
      case ManagerCommand::Kind::Register: {
        // Parsed before the earlier chord is touched, so an unreadable text leaves the binding's
        // current chord in force.
        auto hotkey = keys::Hotkey::parse(command.key_string);
        if (!hotkey) {
          command.reply->answer(std::unexpected("Failed to parse hotkey '" + command.key_string +
                                                "': " + hotkey.error().message()));
          break;
        }
        // A binding registered again drops its earlier chord first, so no
        // stale chord stays live (and swallowed) without a way to remove it.
        if (auto old = hotkey_ids.find(command.binding_id); old != hotkey_ids.end()) {
          (void)manager->unregister(old->second);
          bindings_by_hotkey.erase(old->second);
          hotkey_ids.erase(old);
        }
        // By now the earlier chord is gone: if this registration is refused, the binding has no
        // chord until a later one succeeds.
        auto id = manager->register_hotkey(*hotkey);
        if (!id) {
          command.reply->answer(std::unexpected("Failed to register hotkey: " + id.error().message()));
          break;
        }
        hotkey_ids[command.binding_id] = *id;
        bindings_by_hotkey[*id] = {command.binding_id, command.key_string};
        log::debug(T, "Registered velto-keys shortcut: {} -> {}", command.binding_id,
                   hotkey_debug(*hotkey));
        command.reply->answer({});
        break;
      }
      case ManagerCommand::Kind::Unregister: {
        auto it = hotkey_ids.find(command.binding_id);
        // A binding that is not registered counts as success, so unregistering twice is no error.
        if (it == hotkey_ids.end()) {
          command.reply->answer({});
          break;
        }
        // Copied out first, because the erase below invalidates the iterator.
        const keys::HotkeyId id = it->second;
        hotkey_ids.erase(it);
        if (auto r = manager->unregister(id); !r) {
          command.reply->answer(std::unexpected("Failed to unregister hotkey: " + r.error().message()));
          break;
        }
        bindings_by_hotkey.erase(id);
        log::debug(T, "Unregistered velto-keys shortcut: {}", command.binding_id);
        command.reply->answer({});
        break;
      }
    }
  }
  log::info(T, "velto-keys manager thread stopped");
  // Destroys the manager on its own thread, so it is gone by the time the join in stop() returns.
  manager.reset();
}

}  // namespace velto_keys
}  // namespace velto::shortcut
