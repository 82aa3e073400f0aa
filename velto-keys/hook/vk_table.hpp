// Classification of PC virtual-key codes: modifier flags and main keys.
#pragma once

#include <cstdint>
#include <optional>

#include "velto-keys/hotkey/hotkey.hpp"

namespace velto::keys::vk {

inline constexpr std::uint16_t SHIFT = 16, CONTROL = 17, MENU = 18, LWIN = 91, RWIN = 92,
                               LSHIFT = 160, RSHIFT = 161, LCONTROL = 162, RCONTROL = 163,
                               LMENU = 164, RMENU = 165;
// Unassigned code used for the injected menu mask.
inline constexpr std::uint16_t MENU_MASK = 0xE8;
// Scan code of the left Ctrl that accompanies AltGr.
inline constexpr std::uint16_t ALTGR_CTRL_SCAN = 0x21D;

// The modifier flag of a modifier key (generic codes count as the left side).
std::optional<Modifiers> modifier_flag(std::uint16_t vk);

// The main key of a non-modifier event: OEM keys by scan code when the
// extended flag is clear (layout independent), everything else by virtual
// key. Nothing for keys that are not hotkey keys.
std::optional<Key> translate(std::uint16_t vk, std::uint16_t scan, bool extended);

}  // namespace velto::keys::vk
