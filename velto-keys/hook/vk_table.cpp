/*
 * Maps PC key numbers to modifier flags and Keys, without any state. The hook state asks
 * modifier_flag() first and hands the remaining codes to translate(), which tries the key's
 * position for punctuation, then the contiguous code ranges, then single codes. A code with no
 * entry yields nothing, and the hook state lets such a key pass unreported.
 */
#include "velto-keys/hook/vk_table.hpp"

namespace velto::keys::vk {

std::optional<Modifiers> modifier_flag(std::uint16_t vk) {
  switch (vk) {
    // Codes that name no side count as the left key, here and for CONTROL and MENU.
    case SHIFT:
    case LSHIFT: return Modifiers::SHIFT_LEFT;
    case RSHIFT: return Modifiers::SHIFT_RIGHT;
    case CONTROL:
    case LCONTROL: return Modifiers::CTRL_LEFT;
    case RCONTROL: return Modifiers::CTRL_RIGHT;
    case MENU:
    case LMENU: return Modifiers::OPT_LEFT;
    case RMENU: return Modifiers::OPT_RIGHT;
    case LWIN: return Modifiers::CMD_LEFT;
    case RWIN: return Modifiers::CMD_RIGHT;
    default: return std::nullopt;
  }
}

namespace {

// The punctuation codes, for which translate() prefers the scan code to the virtual-key code.
bool is_oem(std::uint16_t vk) {
  return (vk >= 186 && vk <= 192) || (vk >= 219 && vk <= 223) || vk == 226;
}

std::optional<Key> by_scan(std::uint16_t scan) {
  switch (scan) {
    case 0x0C: return Key::Minus;
    case 0x0D: return Key::Equal;
    case 0x1A: return Key::LeftBracket;
    case 0x1B: return Key::RightBracket;
    case 0x27: return Key::Semicolon;
    case 0x28: return Key::Quote;
    case 0x29: return Key::Grave;
    case 0x2B: return Key::Backslash;
    case 0x33: return Key::Comma;
    case 0x34: return Key::Period;
    case 0x35: return Key::Slash;
    case 0x56: return Key::Section;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<Key> translate(std::uint16_t vk, std::uint16_t scan, bool extended) {
  // Position wins for punctuation: code 186 with scan 0x1A gives LeftBracket, not Semicolon.
  // Extended keys and scans that by_scan() does not list fall through to the code tables below.
  if (!extended && is_oem(vk)) {
    if (auto k = by_scan(scan)) return k;
  }
  // These four ranges add an offset to the first enumerator, so Key::Value must keep digits,
  // letters, keypad digits and function keys consecutive and in order. Code 67 gives A + 2, and
  // code 135 gives F1 + 23.
  if (vk >= 48 && vk <= 57) return Key(Key::Value(Key::Num0 + (vk - 48)));
  if (vk >= 65 && vk <= 90) return Key(Key::Value(Key::A + (vk - 65)));
  if (vk >= 96 && vk <= 105) return Key(Key::Value(Key::Keypad0 + (vk - 96)));
  if (vk >= 112 && vk <= 135) return Key(Key::Value(Key::F1 + (vk - 112)));
  switch (vk) {
    case 3:
    case 19: return Key::Pause;
    case 8: return Key::Delete;
    case 9: return Key::Tab;
    case 12: return Key::KeypadClear;
    // The extended flag alone tells the keypad's Enter from the main one, as both share code 13.
    case 13: return extended ? Key::KeypadEnter : Key::Return;
    case 20: return Key::CapsLock;
    case 27: return Key::Escape;
    case 32: return Key::Space;
    case 33: return Key::PageUp;
    case 34: return Key::PageDown;
    case 35: return Key::End;
    case 36: return Key::Home;
    case 37: return Key::Left;
    case 38: return Key::Up;
    case 39: return Key::Right;
    case 40: return Key::Down;
    case 44: return Key::PrintScreen;
    case 45: return Key::Insert;
    case 46: return Key::ForwardDelete;
    case 93: return Key::ContextMenu;
    case 106: return Key::KeypadMultiply;
    case 107: return Key::KeypadPlus;
    case 109: return Key::KeypadMinus;
    case 110: return Key::KeypadDecimal;
    case 111: return Key::KeypadDivide;
    case 144: return Key::NumLock;
    case 145: return Key::ScrollLock;
    case 176: return Key::NextTrack;
    case 177: return Key::PrevTrack;
    case 178: return Key::Stop;
    case 179: return Key::PlayPause;
    // Punctuation by code, the fallback when position did not decide: code 186 with scan 0 ends
    // here as Semicolon.
    case 186: return Key::Semicolon;
    case 187: return Key::Equal;
    case 188: return Key::Comma;
    case 189: return Key::Minus;
    case 190: return Key::Period;
    case 191: return Key::Slash;
    case 192:
    case 223: return Key::Grave;
    case 219: return Key::LeftBracket;
    case 220: return Key::Backslash;
    case 221: return Key::RightBracket;
    case 222: return Key::Quote;
    case 226: return Key::Section;
    default: return std::nullopt;
  }
}

}  // namespace velto::keys::vk
