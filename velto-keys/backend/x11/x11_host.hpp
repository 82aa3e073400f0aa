// The X11 backing of the hook host.
//
// - Observing: each installed hook is an XRecord context (device key events
//   for the keyboard hook, button events for the mouse hook) on a connection
//   of its own; XRecord also reports XTest-injected input, so the program's
//   own typing and other injectors are seen like physical keys.
// - Key numbering: the scan code is the X keycode - 8 (the evdev code, which
//   equals the PC set-1 code for the main block); the virtual-key code comes
//   from a positional table, letters and digits from the layout's keysym.
// - Physical state: a key map kept from the recorded stream (what was down
//   before the event being handled), refreshed with XQueryKeymap when hooks
//   are installed and after session changes.
// - Blocking: X cannot withhold an event after the fact, so a hotkey is kept
//   from other applications by a passive grab (XGrabKey / XGrabButton on the
//   root window, with the Caps Lock and Num Lock variants) when X can express
//   it: a main key or button with generic modifiers (Ctrl, Alt, Shift,
//   Super). Side-specific modifiers, Fn and modifier-only hotkeys are
//   observed and reported but not withheld.
// - Menu mask: an XTest press and release of a keycode that has no symbols.
// - Session changes: logind on the system bus (PrepareForSleep(false) is a
//   resume; Lock and Unlock of this session) and the session bus's
//   screensaver ActiveChanged signal, through GDBus on a context of the hook
//   thread.
// - Waiting: one blocking poll over the connections, the D-Bus context and
//   an eventfd for wake(); no periodic wake-ups.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "velto-keys/hook/host.hpp"

namespace velto::keys::x11 {

// Opens the connections on `display_name` ("" = $DISPLAY). Fails with a
// Platform error when the display cannot be opened or lacks RECORD or XTEST.
std::expected<std::unique_ptr<HookHost>, VeltoKeysError> create_host(const std::string& display_name = "");

// A factory for KeyboardListener and HotkeyManager.
HookHostFactory factory(std::string display_name = "");

}  // namespace velto::keys::x11
