// The keyboard hook package's error kinds and their display texts.
#pragma once

#include <cstdint>
#include <string>

namespace velto::keys {

// Id of a registered hotkey, handed out by the hotkey manager from 0 upwards.
struct HotkeyId {
  std::uint32_t value{0};
  friend bool operator==(HotkeyId, HotkeyId) = default;
  friend auto operator<=>(HotkeyId, HotkeyId) = default;
  // "HotkeyId(7)".
  std::string debug() const;
};

struct VeltoKeysError {
  enum class Kind : std::uint8_t {
    Io,                       // text: the I/O error
    AccessibilityNotGranted,  // -
    EventTapCreation,         // text
    RunLoopSource,            // -
    HotkeyNotFound,           // id
    AlreadyRegistered,        // text: the hotkey's display form
    EventLoopNotRunning,      // -
    Timeout,                  // -
    RecordingFailed,          // -
    Platform,                 // text
    EmptyHotkey,              // -
    InvalidFormat,            // text
    UnknownKey,               // text
    UnknownModifier,          // text
    MutexPoisoned,            // -
  };

  Kind kind{Kind::Platform};
  std::string text;  // payload of the text-carrying kinds
  HotkeyId id{};     // payload of HotkeyNotFound

  static VeltoKeysError of(Kind kind) { return VeltoKeysError{kind, {}, {}}; }
  static VeltoKeysError with_text(Kind kind, std::string text) {
    return VeltoKeysError{kind, std::move(text), {}};
  }
  static VeltoKeysError not_found(HotkeyId id) { return VeltoKeysError{Kind::HotkeyNotFound, {}, id}; }

  // The display text, for example "Hotkey already registered: Ctrl+Space".
  std::string message() const;

  friend bool operator==(const VeltoKeysError&, const VeltoKeysError&) = default;
};

}  // namespace velto::keys
