/*
 * Builds the display text for hotkey ids and error values, picking the wording by kind and adding
 * the text or id payload just for the kinds that carry one.
 */
#include "velto-keys/hotkey/error.hpp"

namespace velto::keys {

std::string HotkeyId::debug() const { return "HotkeyId(" + std::to_string(value) + ")"; }

std::string VeltoKeysError::message() const {
  using K = Kind;
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new Kind that has no text here.
  switch (kind) {
    case K::Io: return "IO error: " + text;
    case K::AccessibilityNotGranted:
      return "Accessibility permission not granted. Please enable it in System Settings > "
             "Privacy & Security > Accessibility";
    case K::EventTapCreation: return "Failed to create event tap: " + text;
    case K::RunLoopSource: return "Failed to create run loop source";
    case K::HotkeyNotFound: return "Hotkey with id " + id.debug() + " not found";
    case K::AlreadyRegistered: return "Hotkey already registered: " + text;
    case K::EventLoopNotRunning: return "Event loop not running";
    case K::Timeout: return "Operation timed out";
    case K::RecordingFailed: return "Failed to start recording";
    case K::Platform: return "Platform error: " + text;
    case K::EmptyHotkey: return "Hotkey cannot be empty (must have at least a key or modifiers)";
    case K::InvalidFormat: return "Invalid hotkey format: " + text;
    case K::UnknownKey: return "Unknown key: " + text;
    case K::UnknownModifier: return "Unknown modifier: " + text;
    case K::MutexPoisoned: return "Internal error: Mutex poisoned";
  }
  // Reached only when kind holds a value that is none of the enumerators, because each case above
  // returns.
  return "Platform error: " + text;
}

}  // namespace velto::keys
