// One key or mouse-button event of a keyboard listener.
#pragma once

#include <optional>

#include "velto-keys/hotkey/hotkey.hpp"

namespace velto::keys {

struct KeyEvent {
  std::optional<Modifiers> changed_modifier;  // the single flag that changed, for modifier keys
  Modifiers modifiers;                        // state after the event
  bool is_key_down{false};                    // press or repeat; false for a release
  std::optional<Key> key;                     // main key or mouse button

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

}  // namespace velto::keys
