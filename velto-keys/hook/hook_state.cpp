/*
 * Turns raw key and button inputs into KeyEvents and a swallow verdict for the host. An input
 * first updates or reconciles the held modifiers, is then tested against the blocking set, may
 * trigger the menu mask, and is sent to the channel. The held and swallowed modifiers and the mask
 * flag carry over from one input to the next, while the latest input time is shared by the whole
 * process.
 */
#include "velto-keys/hook/hook_state.hpp"

#include <atomic>
#include <utility>

#include "velto-keys/hook/vk_table.hpp"

namespace velto::keys {

namespace {

const Modifiers kSuperOrAlt =
    Modifiers::CMD_LEFT | Modifiers::CMD_RIGHT | Modifiers::OPT_LEFT | Modifiers::OPT_RIGHT;

// Resync order and the keys read for each side flag.
struct Side {
  Modifiers flag;
  std::uint16_t vk;
};
constexpr Side kSides[] = {
    {Modifiers::CMD_LEFT, vk::LWIN},       {Modifiers::CMD_RIGHT, vk::RWIN},
    {Modifiers::SHIFT_LEFT, vk::LSHIFT},   {Modifiers::SHIFT_RIGHT, vk::RSHIFT},
    {Modifiers::CTRL_LEFT, vk::LCONTROL},  {Modifiers::CTRL_RIGHT, vk::RCONTROL},
    {Modifiers::OPT_LEFT, vk::LMENU},      {Modifiers::OPT_RIGHT, vk::RMENU},
};

std::atomic<std::uint32_t> latest_time{0};

// Raises the process-wide maximum; a failed exchange reloads `seen`, so an older time cannot
// replace a newer one. Wrap-around counts as newer: 5 after 0xFFFFFFFB differs by 10.
void note_input_time(std::uint32_t time) {
  if (time == 0) return;
  std::uint32_t seen = latest_time.load(std::memory_order_relaxed);
  while ((seen == 0 || input_time_after(time, seen)) &&
         !latest_time.compare_exchange_weak(seen, time, std::memory_order_relaxed)) {
  }
}

}  // namespace

std::uint32_t latest_input_time() { return latest_time.load(std::memory_order_relaxed); }

HookState::HookState(HookHost& host, std::shared_ptr<utils::Channel<KeyEvent>> events,
                     std::shared_ptr<const BlockingSet> blocking)
    : host_(host), events_(std::move(events)), blocking_(std::move(blocking)) {}

bool HookState::blocked(std::optional<Key> key) const {
  return blocking_ && blocking_->any_matches(modifiers_, key);
}

void HookState::send(KeyEvent event) {
  event.time = time_;
  note_input_time(time_);
  // A closed channel (the owner is gone) drops the event; swallowing goes on.
  events_->send(std::move(event));
}

void HookState::mask_if_needed(bool swallowed) {
  if (!swallowed || menu_mask_sent_ || !modifiers_.intersects(kSuperOrAlt)) return;
  // Set before the injection, so a failure is reported once per hold and not retried on each
  // repeat.
  menu_mask_sent_ = true;
  if (host_.send_menu_mask(kMenuMaskMarker) < 2) {
    host_.write_error_line("velto-keys: menu mask injection failed");
  }
}

void HookState::clear_mask_when_released() {
  if (!modifiers_.intersects(kSuperOrAlt)) menu_mask_sent_ = false;
}

void HookState::resync() {
  const KeyStates keys = host_.key_states();
  Modifiers physical;
  for (const Side& s : kSides) {
    if (keys.test(s.vk)) physical |= s.flag;
  }
  if (altgr_ctrl_down_ && !keys.test(vk::LCONTROL)) altgr_ctrl_down_ = false;

  // Reports a release for each modifier held here but physically up. Swallowed ones are skipped
  // and wait for their own key-up. Each flag is cleared before sending: with Shift and Ctrl both
  // missed, the Shift event still shows Ctrl, and the Ctrl event shows neither.
  for (const Side& s : kSides) {
    if (!modifiers_.intersects(s.flag) || consumed_.intersects(s.flag) ||
        physical.intersects(s.flag)) {
      continue;
    }
    modifiers_ &= ~s.flag;
    send(KeyEvent{s.flag, modifiers_, false, std::nullopt});
  }
  // Modifiers that are down but were missed are adopted silently, without a KeyEvent. The Ctrl
  // that comes with AltGr is left out, or AltGr chords would look like Ctrl chords.
  for (const Side& s : kSides) {
    if (!physical.intersects(s.flag) || modifiers_.intersects(s.flag)) continue;
    if (s.flag == Modifiers::CTRL_LEFT && altgr_ctrl_down_) continue;
    modifiers_ |= s.flag;
  }
  clear_mask_when_released();
}

bool HookState::keyboard(const KeyboardInput& in) {
  time_ = in.time;
  // The injected mask key comes back through the hook; it must neither be reported nor reach the
  // matching below.
  if (in.vk == vk::MENU_MASK && in.extra_info == kMenuMaskMarker) return false;
  if (in.vk == vk::LCONTROL && in.scan == vk::ALTGR_CTRL_SCAN) {
    altgr_ctrl_down_ = in.down;
    return false;
  }

  if (auto flag = vk::modifier_flag(in.vk)) {
    const Modifiers f = *flag;
    bool swallow = false;
    bool emit = true;
    if (in.down) {
      if (modifiers_.intersects(f)) {
        swallow = consumed_.intersects(f);  // auto-repeat
        emit = false;
      } else {
        modifiers_ |= f;
        // Tested with the new flag already set and no main key, so this is where modifier-only
        // hotkeys match.
        if (blocked(std::nullopt)) {
          consumed_ |= f;
          swallow = true;
        } else {
          swallow = consumed_.intersects(f);
        }
      }
    } else {
      // If resync() has already reported this release, the late key-up is not sent twice. The
      // swallow verdict must be read before consumed_ is cleared.
      emit = modifiers_.intersects(f);
      modifiers_ &= ~f;
      swallow = consumed_.intersects(f);
      consumed_ &= ~f;
    }
    if (emit) {
      mask_if_needed(swallow);
      send(KeyEvent{f, modifiers_, in.down, std::nullopt});
    }
    clear_mask_when_released();
    return swallow;
  }

  // Must precede the match, which reads modifiers_.
  resync();
  const std::optional<Key> key = vk::translate(in.vk, in.scan, in.extended);
  if (!key) return false;
  const bool swallow = blocked(key);
  mask_if_needed(swallow);
  send(KeyEvent{std::nullopt, modifiers_, in.down, key});
  return swallow;
}

bool HookState::mouse(const MouseInput& in) {
  time_ = in.time;
  std::optional<Key> key;
  bool down = false;
  switch (in.message) {
    case MouseMessage::LeftDown: down = true; [[fallthrough]];
    case MouseMessage::LeftUp: key = Key::MouseLeft; break;
    case MouseMessage::RightDown: down = true; [[fallthrough]];
    case MouseMessage::RightUp: key = Key::MouseRight; break;
    case MouseMessage::MiddleDown: down = true; [[fallthrough]];
    case MouseMessage::MiddleUp: key = Key::MouseMiddle; break;
    case MouseMessage::XDown: down = true; [[fallthrough]];
    case MouseMessage::XUp: key = Key::MouseX1; break;
    case MouseMessage::Other: return false;
  }
  resync();
  // Plain left and right clicks are neither reported nor swallowed; middle and X buttons go on
  // even without modifiers.
  if ((*key == Key::MouseLeft || *key == Key::MouseRight) && modifiers_.empty()) return false;
  // The switch gave X1 for both X buttons; x_button 2 corrects it, and numbers other than 1 and 2
  // pass unreported.
  if (*key == Key::MouseX1) {
    if (in.x_button == 2) key = Key::MouseX2;
    else if (in.x_button != 1) return false;
  }
  const bool swallow = blocked(key);
  mask_if_needed(swallow);
  send(KeyEvent{std::nullopt, modifiers_, down, key});
  return swallow;
}

}  // namespace velto::keys
