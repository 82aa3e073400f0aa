// The hook thread's picture of the keyboard and its per-event decisions.
//
// For every key and mouse-button event the state decides whether the event
// is swallowed (a hotkey of the blocking set matches it), keeps its own set
// of held modifiers, and sends a KeyEvent to the listener's owner. Modifier
// keys whose key-down was swallowed stay swallowed through their repeats and
// key-up. When a swallowed chord involves Super or Alt, a harmless key is
// injected once per hold, so that releasing Super or Alt does not open a
// launcher or a menu bar. Before every main-key and mouse-button event, and
// after session changes, the held modifiers are reconciled with the keys
// that are physically down (resync), releasing the ones the hook missed.
//
// Single-threaded: only the hook thread calls it.
#pragma once

#include <memory>

#include "utils/channel.hpp"
#include "velto-keys/hook/blocking_set.hpp"
#include "velto-keys/hook/host.hpp"
#include "velto-keys/hook/key_event.hpp"

namespace velto::keys {

// Marker carried by the injected menu-mask inputs.
inline constexpr std::uintptr_t kMenuMaskMarker = 0x56454C54;  // "VELT"

class HookState final : public HookProcedures {
 public:
  // `blocking` may be null (nothing is ever swallowed).
  HookState(HookHost& host, std::shared_ptr<utils::Channel<KeyEvent>> events,
            std::shared_ptr<const BlockingSet> blocking);

  bool keyboard(const KeyboardInput& input) override;
  bool mouse(const MouseInput& input) override;

  // Brings the held modifiers in line with the physical keys.
  void resync();
  // Forgets which modifiers were swallowed (session changes).
  void clear_consumed() { consumed_ = Modifiers::NONE; }

  Modifiers modifiers() const { return modifiers_; }
  Modifiers consumed_modifiers() const { return consumed_; }
  bool menu_mask_sent() const { return menu_mask_sent_; }
  bool altgr_ctrl_down() const { return altgr_ctrl_down_; }

 private:
  bool blocked(std::optional<Key> key) const;
  void mask_if_needed(bool swallowed);
  void clear_mask_when_released();
  void send(KeyEvent event);

  HookHost& host_;
  std::shared_ptr<utils::Channel<KeyEvent>> events_;
  std::shared_ptr<const BlockingSet> blocking_;
  Modifiers modifiers_{};
  Modifiers consumed_{};
  bool altgr_ctrl_down_{false};
  bool menu_mask_sent_{false};
  std::uint32_t time_{0};  // the time of the input being handled
};

}  // namespace velto::keys
