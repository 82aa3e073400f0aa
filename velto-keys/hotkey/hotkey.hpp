// Hotkey values and their text forms.
//
// A Hotkey is a set of modifier flags plus at most one main key. Modifiers
// have a flag per side; the generic names (CTRL, OPT, SHIFT, CMD) are the
// union of both sides. "Cmd" is the Super/Windows key and "Opt" is Alt
// (AltGr is the right Alt).
//
// Text forms:
//   Hotkey::parse    "ctrl+space", "Control + Shift + A", "ctrl_left+super_left", "altgr+q"
//   Hotkey::to_text  canonical stored form ("ctrl_left+space", "ctrl+shift+a")
//   Hotkey::display  shown to people ("CtrlLeft+Space", "(none)")
//
// Pure value code: no threads, no platform calls, no logging.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "velto-keys/hotkey/error.hpp"

namespace velto::keys {

struct Modifiers {
  std::uint32_t bits{0};

  static const Modifiers NONE;
  static const Modifiers CMD_LEFT;
  static const Modifiers SHIFT_LEFT;
  static const Modifiers CTRL_LEFT;
  static const Modifiers OPT_LEFT;
  static const Modifiers FN;
  static const Modifiers CMD_RIGHT;
  static const Modifiers SHIFT_RIGHT;
  static const Modifiers CTRL_RIGHT;
  static const Modifiers OPT_RIGHT;
  static const Modifiers CMD;
  static const Modifiers SHIFT;
  static const Modifiers CTRL;
  static const Modifiers OPT;

  // The flags one modifier word stands for ("ctrl", "LCtrl", "altgr",
  // "super_left", ...), compared after full lower-casing; nothing for any
  // other word. The word is not trimmed.
  static std::optional<Modifiers> parse_name(std::string_view word);

  constexpr bool empty() const { return bits == 0; }
  constexpr bool contains(Modifiers m) const { return (bits & m.bits) == m.bits; }
  constexpr bool intersects(Modifiers m) const { return (bits & m.bits) != 0; }

  // "CtrlLeft+Opt+Fn": one name per pair in the order Ctrl, Opt, Shift, Cmd,
  // then Fn; "" when empty.
  std::string display() const;
  // "CTRL_LEFT | OPT_LEFT | FN" (for logs).
  std::string debug() const;

  constexpr Modifiers operator|(Modifiers o) const { return {bits | o.bits}; }
  constexpr Modifiers operator&(Modifiers o) const { return {bits & o.bits}; }
  constexpr Modifiers operator~() const { return {~bits}; }
  constexpr Modifiers& operator|=(Modifiers o) { bits |= o.bits; return *this; }
  constexpr Modifiers& operator&=(Modifiers o) { bits &= o.bits; return *this; }
  friend constexpr bool operator==(Modifiers, Modifiers) = default;
};

inline constexpr Modifiers Modifiers::NONE{0};
inline constexpr Modifiers Modifiers::CMD_LEFT{0x001};
inline constexpr Modifiers Modifiers::SHIFT_LEFT{0x002};
inline constexpr Modifiers Modifiers::CTRL_LEFT{0x004};
inline constexpr Modifiers Modifiers::OPT_LEFT{0x008};
inline constexpr Modifiers Modifiers::FN{0x010};
inline constexpr Modifiers Modifiers::CMD_RIGHT{0x020};
inline constexpr Modifiers Modifiers::SHIFT_RIGHT{0x040};
inline constexpr Modifiers Modifiers::CTRL_RIGHT{0x080};
inline constexpr Modifiers Modifiers::OPT_RIGHT{0x100};
inline constexpr Modifiers Modifiers::CMD{0x021};
inline constexpr Modifiers Modifiers::SHIFT{0x042};
inline constexpr Modifiers Modifiers::CTRL{0x084};
inline constexpr Modifiers Modifiers::OPT{0x108};

// A main key (modifier keys are not keys: they change Modifiers only).
// Key::Space converts to Key, so `Key k = Key::Space;` and `k == Key::Space`
// read naturally.
struct Key {
  enum Value : std::uint8_t {
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    PlayPause, Stop, PrevTrack, NextTrack,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
    Space, Return, Tab, Escape, Delete, ForwardDelete, Insert, Pause,
    Home, End, PageUp, PageDown, Left, Right, Up, Down,
    Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote,
    Comma, Period, Slash, Grave, Section, Yen,
    JisUnderscore, Eisu, Kana,
    Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
    KeypadDecimal, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter,
    KeypadMinus, KeypadEquals, KeypadComma,
    CapsLock, ScrollLock, NumLock, PrintScreen, ContextMenu, Dictation,
    MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
  };
  static constexpr std::size_t COUNT = MouseX2 + 1;

  Value value{A};

  constexpr Key() = default;
  constexpr Key(Value v) : value(v) {}  // NOLINT(google-explicit-constructor)

  // Trims white space, lower-cases and looks the word up ("esc", "num5",
  // "keypaddivide", "back"); UnknownKey with the trimmed text otherwise.
  static std::expected<Key, VeltoKeysError> parse(std::string_view text);
  // "A", "5", "Space", "-", "KeypadDivide", "MouseX1".
  std::string_view name() const;
  // The name lower-cased, as stored key strings write it ("space", "-").
  std::string stored_name() const;
  // Every key in declaration order.
  static const std::array<Key, COUNT>& all();

  constexpr bool is_mouse() const { return value >= MouseLeft; }

  friend constexpr bool operator==(Key, Key) = default;
  friend constexpr bool operator==(Key a, Value b) { return a.value == b; }
};

struct Hotkey {
  Modifiers modifiers{};
  std::optional<Key> key{};

  static std::expected<Hotkey, VeltoKeysError> parse(std::string_view text);
  // Canonical stored form ("ctrl_left+space"); FN is dropped.
  std::string to_text() const;
  // "Ctrl+Shift+Space", "CmdRight+-", "(none)".
  std::string display() const;
  // True when the modifier state and the (optional) key of an event satisfy
  // this hotkey: the key must be the same (or both absent); per pair, a
  // generic modifier wants either side, a one-sided modifier wants that side
  // (the other side may be down too), an unnamed pair must be up; FN must
  // agree exactly.
  bool matches(Modifiers state, std::optional<Key> event_key) const;

  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// The modifier part of Hotkey::matches on its own.
bool modifiers_match(Modifiers wanted, Modifiers state);

}  // namespace velto::keys

template <>
struct std::hash<velto::keys::Key> {
  std::size_t operator()(velto::keys::Key k) const noexcept { return k.value; }
};

template <>
struct std::hash<velto::keys::Hotkey> {
  std::size_t operator()(const velto::keys::Hotkey& h) const noexcept {
    std::size_t key = h.key ? static_cast<std::size_t>(h.key->value) + 1 : 0;
    return (static_cast<std::size_t>(h.modifiers.bits) << 8) ^ key;
  }
};

template <>
struct std::hash<velto::keys::HotkeyId> {
  std::size_t operator()(velto::keys::HotkeyId id) const noexcept { return id.value; }
};
