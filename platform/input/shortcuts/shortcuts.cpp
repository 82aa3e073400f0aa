/*
 * Maps the words of a shortcut text to modifier bits and one main key, and turns a parsed shortcut
 * back into text or an X keysym name. Every key lookup, and the list handed out by
 * shortcut_keys(), reads one table that is built on first use and not changed afterwards.
 * parse_shortcut() stores the key's canonical name rather than the word typed, so different
 * spellings of one chord give equal Shortcut values and keysym_name() can find the key later.
 */
#include "platform/input/shortcuts/shortcuts.hpp"

#include <array>

#include "text/text_util.hpp"

namespace velto::platform::input::shortcuts {
namespace {

struct ModifierWord {
  std::string_view word;
  Modifier flag;
};

// Several words share one flag, so "cmd+a" and "win+a" parse to the same shortcut. Words are
// compared exactly, so new entries must be lower case like these.
constexpr std::array<ModifierWord, 12> kModifierWords{{
    {"ctrl", kCtrl},
    {"control", kCtrl},
    {"alt", kAlt},
    {"opt", kAlt},
    {"option", kAlt},
    {"shift", kShift},
    {"super", kSuper},
    {"cmd", kSuper},
    {"command", kSuper},
    {"win", kSuper},
    {"windows", kSuper},
    {"meta", kSuper},
}};

// Letters, digits and the function keys are generated; this table holds the
// named keys.
constexpr KeyName kNamedKeys[] = {
    {"space", "space", ""},
    {"enter", "Return", "return"},
    {"tab", "Tab", ""},
    {"escape", "Escape", "esc"},
    {"backspace", "BackSpace", ""},
    {"delete", "Delete", "del forwarddelete"},
    {"insert", "Insert", "ins"},
    {"home", "Home", ""},
    {"end", "End", ""},
    {"pageup", "Prior", "pgup"},
    {"pagedown", "Next", "pgdn"},
    {"left", "Left", "arrowleft leftarrow"},
    {"right", "Right", "arrowright rightarrow"},
    {"up", "Up", "arrowup uparrow"},
    {"down", "Down", "arrowdown downarrow"},
    {"-", "minus", "minus"},
    {"=", "equal", "equal equals"},
    {"[", "bracketleft", "bracketleft leftbracket"},
    {"]", "bracketright", "bracketright rightbracket"},
    {"\\", "backslash", "backslash"},
    {";", "semicolon", "semicolon"},
    {"'", "apostrophe", "quote apostrophe"},
    {",", "comma", "comma"},
    {".", "period", "period"},
    {"/", "slash", "slash"},
    {"`", "grave", "grave backtick"},
    {"capslock", "Caps_Lock", "caps"},
    {"numlock", "Num_Lock", ""},
    {"scrolllock", "Scroll_Lock", "scroll"},
    {"printscreen", "Print", "print prtsc sysrq"},
    {"pause", "Pause", "break"},
    {"menu", "Menu", "contextmenu apps"},
    {"keypad0", "KP_0", "numpad0"},
    {"keypad1", "KP_1", "numpad1"},
    {"keypad2", "KP_2", "numpad2"},
    {"keypad3", "KP_3", "numpad3"},
    {"keypad4", "KP_4", "numpad4"},
    {"keypad5", "KP_5", "numpad5"},
    {"keypad6", "KP_6", "numpad6"},
    {"keypad7", "KP_7", "numpad7"},
    {"keypad8", "KP_8", "numpad8"},
    {"keypad9", "KP_9", "numpad9"},
    {"keypaddecimal", "KP_Decimal", "numpaddecimal"},
    {"keypadmultiply", "KP_Multiply", "numpadmultiply"},
    {"keypadplus", "KP_Add", "numpadadd"},
    {"keypadminus", "KP_Subtract", "numpadsubtract"},
    {"keypaddivide", "KP_Divide", "numpaddivide"},
    {"keypadenter", "KP_Enter", "numpadenter"},
    {"playpause", "XF86AudioPlay", "mediaplaypause"},
    {"stop", "XF86AudioStop", "mediastop"},
    {"prevtrack", "XF86AudioPrev", "mediatrackprevious"},
    {"nexttrack", "XF86AudioNext", "mediatracknext"},
    // One side of a modifier key, used as the main key.
    {"alt_left", "Alt_L", "lalt altleft"},
    {"alt_right", "Alt_R", "ralt altright altgr"},
    {"ctrl_left", "Control_L", "lctrl ctrlleft control_left"},
    {"ctrl_right", "Control_R", "rctrl ctrlright control_right"},
    {"shift_left", "Shift_L", "lshift shiftleft"},
    {"shift_right", "Shift_R", "rshift shiftright"},
    {"super_left", "Super_L", "lsuper superleft win_left meta_left"},
    {"super_right", "Super_R", "rsuper superright win_right meta_right"},
};

// The views in keys point into owned, so the table must stay where it was built and owned must not
// change after construction.
struct KeyTable {
  std::vector<std::string> owned;  // generated names (stable storage)
  std::vector<KeyName> keys;
  KeyTable() {
    // Room for every generated string: 26 letters, 10 digits and 24 function keys make 60 keys
    // with two strings each, 120 in all. A reallocation would move short strings, whose characters
    // lie inside the string object, and leave the views in keys dangling. Generating more keys
    // means raising this number.
    owned.reserve(26 * 2 + 10 * 2 + 24 * 2);
    auto add = [&](std::string canonical, std::string keysym) {
      owned.push_back(std::move(canonical));
      std::string_view c = owned.back();
      owned.push_back(std::move(keysym));
      keys.push_back({c, owned.back(), ""});
    };
    for (char c = 'a'; c <= 'z'; ++c) add(std::string(1, c), std::string(1, c));
    for (char c = '0'; c <= '9'; ++c) add(std::string(1, c), std::string(1, c));
    for (int i = 1; i <= 24; ++i) add("f" + std::to_string(i), "F" + std::to_string(i));
    for (const auto& k : kNamedKeys) keys.push_back(k);
  }
};

// The static is initialised once even when several threads call first, and lives until the program
// ends, so spans and KeyName pointers into it stay valid.
const KeyTable& table() {
  static const KeyTable t;
  return t;
}

// Compares whole words of the space-separated list: in "del forwarddelete" the word "del" matches
// but "forward" does not.
bool alias_matches(std::string_view aliases, std::string_view word) {
  while (!aliases.empty()) {
    auto sp = aliases.find(' ');
    if (aliases.substr(0, sp) == word) return true;
    // The last alias has no space after it; substr() above already took the rest of the list.
    if (sp == std::string_view::npos) break;
    aliases.remove_prefix(sp + 1);
  }
  return false;
}

const KeyName* find_key(std::string_view word) {
  for (const auto& k : table().keys)
    if (k.canonical == word || alias_matches(k.aliases, word)) return &k;
  return nullptr;
}

}  // namespace

std::span<const KeyName> shortcut_keys() { return table().keys; }

// Takes canonical names only: "escape" gives "Escape", while the alias "esc" gives an empty view.
std::string_view keysym_name(std::string_view canonical_key) {
  for (const auto& k : table().keys)
    if (k.canonical == canonical_key) return k.keysym;
  return {};
}

std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
  if (text_util::trim(text).empty()) return std::unexpected("Shortcut is empty");
  Shortcut s;
  std::string first_key_word;
  for (const std::string& word : text_util::collect_key_names(text)) {
    if (word.empty()) continue;
    bool modifier = false;
    for (const auto& m : kModifierWords) {
      if (m.word == word) {
        // Bits are combined, so a repeated modifier changes nothing: "ctrl+control+alt+space"
        // gives kCtrl | kAlt, which is 3.
        s.modifiers |= m.flag;
        modifier = true;
        break;
      }
    }
    if (modifier) continue;
    // Tested before the lookup, so a second main word is refused as such even when it is unknown
    // or repeats the first one.
    if (!s.key.empty())
      return std::unexpected("Shortcut has more than one main key: '" + first_key_word + "' and '" + word + "'");
    const KeyName* k = find_key(word);
    if (!k) return std::unexpected("Unknown key '" + word + "'");
    s.key = std::string(k->canonical);
    // Kept as written for the message above, since s.key may differ from it ("esc" against
    // "escape").
    first_key_word = word;
  }
  if (s.key.empty()) return std::unexpected("Shortcut has no main key");
  return s;
}

// The fixed modifier order makes the text independent of the order in which the chord was typed:
// modifiers 3 with key "space" give "ctrl+alt+space".
std::string shortcut_to_text(const Shortcut& s) {
  std::string out;
  auto add = [&](std::string_view w) {
    if (!out.empty()) out += '+';
    out += w;
  };
  if (s.modifiers & kCtrl) add("ctrl");
  if (s.modifiers & kAlt) add("alt");
  if (s.modifiers & kShift) add("shift");
  if (s.modifiers & kSuper) add("super");
  add(s.key);
  return out;
}

}  // namespace velto::platform::input::shortcuts
