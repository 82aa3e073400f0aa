// One key or mouse-button event of a keyboard listener.
#pragma once

#include <cstdint>
#include <optional>

#include "velto-keys/hotkey/hotkey.hpp"

namespace velto::keys {

struct KeyEvent {
  std::optional<Modifiers> changed_modifier;  // the single flag that changed, for modifier keys
  Modifiers modifiers;                        // state after the event
  bool is_key_down{false};                    // press or repeat; false for a release
  std::optional<Key> key;                     // main key or mouse button
  std::uint32_t time{0};                      // the input's time on the display's clock (ms); 0 when unknown

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// The latest input time any listener of this process has seen (0 before
// the first timed input). Every listener reads the same display, so an
// input one listener saw is not newer than this for any other.
std::uint32_t latest_input_time();
// True when display time `a` comes after `b` (the clock wraps after 49 days).
inline bool input_time_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

}  // namespace velto::keys
