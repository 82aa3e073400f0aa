#pragma once
// The desktop's global-shortcut service: system-wide key chords with a
// callback per chord that hears both the press and the release.
//
// A shortcut is a set of modifiers (Ctrl, Alt, Shift, Super) and one main
// key. Its text form is "+"-separated words in any letter case, for example
// "ctrl+alt+space", "Alt+Space", "alt_right" or "shift+f13":
//   - modifier words: ctrl, control; alt, opt, option; shift; super, cmd,
//     command, win, windows, meta;
//   - exactly one main key: a letter, a digit, f1..f24, a named key (space,
//     enter, escape, tab, backspace, delete, insert, home, end, pageup,
//     pagedown, the arrows, punctuation, keypad keys, lock keys) or one side
//     of a modifier key used on its own (alt_right, ctrl_left, shift_right,
//     super_left, altgr, ...). See shortcut_keys() for the whole table.
// Empty words (from "++" or a trailing "+") are skipped. The canonical text
// form (to_text) lists the modifiers as ctrl, alt, shift, super, then the
// key's canonical name: "ctrl+alt+space".
//
// Backings:
//   - X11 (platform/input/shortcuts/linux): XGrabKey on the root window of a
//     private connection, one grab per lock-key variant (none, CapsLock,
//     NumLock, both) so that the chord works whatever locks are on; XKB
//     detectable auto-repeat, so a held chord gives one press and one
//     release; a chord another client already grabbed is refused (BadAccess).
//     X11 only: under Wayland it sees only XWayland clients' focus.
//   - FakeShortcutService (platform/input/shortcuts/fake): a registry of
//     shortcuts, scripted failures, fire() to deliver events, a call log.
//
// Threads: every operation may be called from any thread. register_shortcut
// and unregister_shortcut wait for the display server, at most a few
// seconds (the backing's bound), and fail rather than wait longer. Callbacks
// run on the backing's event thread, one at a time, in event order; they
// must return quickly and must not call register/unregister of the same
// service synchronously (post that work elsewhere).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velto::platform::input::shortcuts {

enum Modifier : std::uint8_t {
  kCtrl = 1 << 0,
  kAlt = 1 << 1,
  kShift = 1 << 2,
  kSuper = 1 << 3,
};

struct Shortcut {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string key;             // canonical key name ("space", "a", "alt_right")
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class ShortcutState { Pressed, Released };

// One main key of the grammar: its canonical name, the other words that name
// it, and the X keysym name that backs it.
struct KeyName {
  std::string_view canonical;
  std::string_view keysym;
  std::string_view aliases;  // space-separated
};
std::span<const KeyName> shortcut_keys();

// The grammar above. Errors: "Shortcut is empty", "Unknown key '<word>'",
// "Shortcut has more than one main key: '<a>' and '<b>'",
// "Shortcut has no main key".
std::expected<Shortcut, std::string> parse_shortcut(std::string_view text);
std::string shortcut_to_text(const Shortcut& s);
// The X keysym name of a canonical key name; empty when unknown.
std::string_view keysym_name(std::string_view canonical_key);

using ShortcutCallback = std::function<void(const Shortcut& fired, ShortcutState state)>;

class GlobalShortcutService {
 public:
  virtual ~GlobalShortcutService() = default;

  // Parses a text into a shortcut (the grammar above); never blocks.
  virtual std::expected<Shortcut, std::string> parse(std::string_view text) { return parse_shortcut(text); }
  // Whether this service holds a registration of `s`.
  virtual bool is_registered(const Shortcut& s) = 0;
  // Grabs `s` system-wide and calls `callback` for each press and release.
  // Fails when this service holds it already, the key has no key code on
  // this keyboard, another client holds the chord, or the display is gone.
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& s, ShortcutCallback callback) = 0;
  // Releases `s`. Fails when it is not registered here.
  virtual std::expected<void, std::string> unregister_shortcut(const Shortcut& s) = 0;
  // The canonical text form of `s`.
  virtual std::string to_text(const Shortcut& s) { return shortcut_to_text(s); }
};

}  // namespace velto::platform::input::shortcuts
