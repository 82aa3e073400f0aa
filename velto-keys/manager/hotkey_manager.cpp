/*
 * Matches key events against the registered hotkeys on a thread of its own and queues an event
 * when a chord is completed or broken. Creation sets up the blocking set, then the listener, then
 * the thread, whose loop takes events from the listener and matches each under the mutex. The set
 * of held ids carries state from one event to the next, which is how a repeated key press stays a
 * single Pressed.
 */
#include "velto-keys/manager/hotkey_manager.hpp"

#include <utility>
#include <vector>

namespace velto::keys {

std::string_view debug_name(HotkeyState state) {
  return state == HotkeyState::Pressed ? "Pressed" : "Released";
}

std::expected<std::unique_ptr<HotkeyManager>, VeltoKeysError> HotkeyManager::create(
    const HookHostFactory& make_host, std::function<void()> on_event) {
  std::unique_ptr<HotkeyManager> m(new HotkeyManager());
  m->blocking_ = std::make_shared<BlockingSet>();
  m->on_event_ = std::move(on_event);
  auto listener = KeyboardListener::create(m->blocking_, make_host);
  if (!listener) return std::unexpected(std::move(listener.error()));
  m->listener_ = std::move(*listener);
  // Started last, because run uses listener_ at once. The thread keeps a plain pointer to the
  // manager, which stays valid because the destructor joins the thread.
  m->thread_ = std::thread([self = m.get()] { self->run(); });
  return m;
}

HotkeyManager::~HotkeyManager() {
  running_.store(false);
  // Ending the hook thread closes the listener's channel, which ends the
  // event loop's wait; then the listener goes (hooks removed).
  if (listener_) listener_->stop();
  if (thread_.joinable()) thread_.join();
  listener_.reset();
  events_.close();
}

std::expected<HotkeyId, VeltoKeysError> HotkeyManager::register_hotkey(const Hotkey& hotkey) {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [id, existing] : hotkeys_) {
    if (existing.hotkey == hotkey) {
      return std::unexpected(VeltoKeysError::with_text(
          VeltoKeysError::Kind::AlreadyRegistered,
          hotkey.display() + " (id: " + id.debug() + ")"));
    }
  }
  const HotkeyId id{next_id_++};
  hotkeys_.emplace(id, Registered{hotkey, latest_input_time()});
  blocking_->add(hotkey);
  return id;
}

std::expected<void, VeltoKeysError> HotkeyManager::unregister(HotkeyId id) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = hotkeys_.find(id);
  if (it == hotkeys_.end()) return std::unexpected(VeltoKeysError::not_found(id));
  // Copied before the erase, which destroys the entry that it refers to.
  const Hotkey hotkey = it->second.hotkey;
  hotkeys_.erase(it);
  blocking_->remove(hotkey);
  return {};
}

std::optional<HotkeyEvent> HotkeyManager::try_recv() { return events_.try_recv(); }

void HotkeyManager::run() {
  while (running_.load()) {
    std::optional<KeyEvent> event = listener_->recv();
    if (!event) break;  // the hook thread has ended
    handle(*event);
  }
}

void HotkeyManager::handle(const KeyEvent& event) {
  std::vector<HotkeyEvent> queued;
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& [id, registered] : hotkeys_) {
    const Hotkey& hotkey = registered.hotkey;
    if (event.is_key_down) {
      // A press this listener reads late, after the hotkey was registered,
      // although another listener of the process saw it before (the keys
      // that were just captured as the new chord): it starts nothing.
      if (registered.after != 0 && event.time != 0 && !input_time_after(event.time, registered.after)) {
        continue;
      }
      if (!pressed_.contains(id) && hotkey.matches(event.modifiers, event.key)) {
        pressed_.insert(id);
        queued.push_back({id, HotkeyState::Pressed});
      }
    } else if (pressed_.contains(id)) {
      // An event with a main key breaks only hotkeys on that key; one without breaks a hotkey
      // whose modifiers no longer match. If Ctrl goes up first in ctrl+space and leaves the
      // modifiers empty, Released is queued while Space is still down.
      const bool broken = event.key ? hotkey.key == event.key
                                    : !modifiers_match(hotkey.modifiers, event.modifiers);
      if (broken) {
        pressed_.erase(id);
        queued.push_back({id, HotkeyState::Released});
      }
    }
  }
  for (const HotkeyEvent& e : queued) {
    if (!events_.send(e)) {
      running_.store(false);
      return;
    }
  }
  // mu_ is still held here, so the callback must not call register_hotkey or unregister; try_recv
  // does not take that mutex.
  if (!queued.empty() && on_event_) on_event_();
}

}  // namespace velto::keys
