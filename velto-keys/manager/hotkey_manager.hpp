// HotkeyManager: registration and matching over a keyboard listener.
//
// The owner registers hotkeys and receives, per registered hotkey, one
// Pressed when its chord is completed and one Released when it is broken,
// however long keys are held or repeated. The manager's listener swallows
// every event that completes or continues a registered chord. Ids run from 0
// and are never reused while the manager lives. Generic and side-specific
// forms are different hotkeys (ctrl+space and ctrl_left+space can both be
// registered, and both fire for the left Ctrl).
//
// Threads: the owner's (register_hotkey, unregister, try_recv), an event-loop
// thread that turns the listener's key events into hotkey events, and the
// listener's hook thread. The event loop sleeps until the listener has an
// event or ends. Lock order: manager state, then the blocking set.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "utils/channel.hpp"
#include "velto-keys/hook/listener.hpp"

namespace velto::keys {

enum class HotkeyState : std::uint8_t { Pressed, Released };
// "Pressed" / "Released".
std::string_view debug_name(HotkeyState state);

struct HotkeyEvent {
  HotkeyId id;
  HotkeyState state{HotkeyState::Pressed};
  friend bool operator==(const HotkeyEvent&, const HotkeyEvent&) = default;
};

class HotkeyManager {
 public:
  // `on_event` (optional) is called on the event-loop thread after events
  // were queued, so an owner can sleep until there is something to take.
  static std::expected<std::unique_ptr<HotkeyManager>, VeltoKeysError> create(
      const HookHostFactory& make_host, std::function<void()> on_event = {});
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  // AlreadyRegistered ("Ctrl+Space (id: HotkeyId(0))") for an equal hotkey.
  std::expected<HotkeyId, VeltoKeysError> register_hotkey(const Hotkey& hotkey);
  // HotkeyNotFound for an unknown id. A hotkey unregistered while held gets
  // no Released.
  std::expected<void, VeltoKeysError> unregister(HotkeyId id);
  std::optional<HotkeyEvent> try_recv();

 private:
  HotkeyManager() = default;
  void run();
  void handle(const KeyEvent& event);

  std::shared_ptr<BlockingSet> blocking_;
  utils::Channel<HotkeyEvent> events_;
  std::function<void()> on_event_;
  std::mutex mu_;  // guards hotkeys_, pressed_, next_id_
  struct Registered {
    Hotkey hotkey;
    // The latest input time seen when the hotkey was registered: a press
    // from no later than that happened before the hotkey existed.
    std::uint32_t after;
  };
  std::unordered_map<HotkeyId, Registered> hotkeys_;
  std::unordered_set<HotkeyId> pressed_;
  std::uint32_t next_id_{0};
  std::atomic<bool> running_{true};
  std::unique_ptr<KeyboardListener> listener_;  // read by the event-loop thread
  std::thread thread_;
};

}  // namespace velto::keys
