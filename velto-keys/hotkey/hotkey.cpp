/*
 * Converts hotkeys between text and flag-and-key values, and decides whether a keyboard state
 * satisfies one. Parsing cuts a chord at its plus signs, looks each part up among the modifier
 * words first and the key words second, and merges the results. The key table and both word maps
 * are built once, on first use, and only read afterwards; the key words are derived from the
 * table, so a new name or alias belongs there. Writing and matching share one list of left and
 * right modifier pairs, whose order fixes the order of the written modifiers.
 */
#include "velto-keys/hotkey/hotkey.hpp"

#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/text_util.hpp"

namespace velto::keys {

namespace {

// The views point at string literals, which live as long as the program, so an entry owns no text.
// Aliases must be written in lower case: lookups lower-case the typed word, but key_words stores
// aliases as they stand.
struct KeyEntry {
  Key key;
  std::string_view name;
  std::vector<std::string_view> aliases;  // besides the lower-cased name
};

// Declaration order, display names and the extra words each key accepts.
const std::vector<KeyEntry>& key_table() {
  // An entry's position must equal the numeric value of its key, because Key::name indexes this
  // vector directly. Num5 is 26 letters plus 5, so 31, and entry 31 holds "5". A key added to the
  // enum needs its entry at the same place here, or the keys after it get the wrong names.
  static const std::vector<KeyEntry> table = [] {
    std::vector<KeyEntry> t;
    static const char* const letters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I",
                                          "J", "K", "L", "M", "N", "O", "P", "Q", "R",
                                          "S", "T", "U", "V", "W", "X", "Y", "Z"};
    for (int i = 0; i < 26; ++i) t.push_back({Key::Value(Key::A + i), letters[i], {}});
    static const char* const digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    static const char* const num_words[] = {"num0", "num1", "num2", "num3", "num4",
                                            "num5", "num6", "num7", "num8", "num9"};
    for (int i = 0; i < 10; ++i) t.push_back({Key::Value(Key::Num0 + i), digits[i], {num_words[i]}});
    t.push_back({Key::PlayPause, "PlayPause", {}});
    t.push_back({Key::Stop, "Stop", {}});
    t.push_back({Key::PrevTrack, "PrevTrack", {}});
    t.push_back({Key::NextTrack, "NextTrack", {}});
    static const char* const fkeys[] = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",
                                        "F9",  "F10", "F11", "F12", "F13", "F14", "F15", "F16",
                                        "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
    for (int i = 0; i < 24; ++i) t.push_back({Key::Value(Key::F1 + i), fkeys[i], {}});
    t.push_back({Key::Space, "Space", {}});
    t.push_back({Key::Return, "Return", {"enter"}});
    t.push_back({Key::Tab, "Tab", {}});
    t.push_back({Key::Escape, "Escape", {"esc"}});
    // "delete" and "del" are different keys: the first, like "backspace", gives Delete, the second
    // gives ForwardDelete.
    t.push_back({Key::Delete, "Delete", {"backspace"}});
    t.push_back({Key::ForwardDelete, "ForwardDelete", {"del"}});
    t.push_back({Key::Insert, "Insert", {"ins"}});
    t.push_back({Key::Pause, "Pause", {"break"}});
    t.push_back({Key::Home, "Home", {}});
    t.push_back({Key::End, "End", {}});
    t.push_back({Key::PageUp, "PageUp", {}});
    t.push_back({Key::PageDown, "PageDown", {}});
    t.push_back({Key::Left, "Left", {"leftarrow"}});
    t.push_back({Key::Right, "Right", {"rightarrow"}});
    t.push_back({Key::Up, "Up", {"uparrow"}});
    t.push_back({Key::Down, "Down", {"downarrow"}});
    t.push_back({Key::Minus, "-", {"minus"}});
    t.push_back({Key::Equal, "=", {"equal", "equals"}});
    t.push_back({Key::LeftBracket, "[", {"leftbracket"}});
    t.push_back({Key::RightBracket, "]", {"rightbracket"}});
    t.push_back({Key::Backslash, "\\", {"backslash"}});
    t.push_back({Key::Semicolon, ";", {"semicolon"}});
    t.push_back({Key::Quote, "'", {"quote"}});
    t.push_back({Key::Comma, ",", {"comma"}});
    t.push_back({Key::Period, ".", {"period"}});
    t.push_back({Key::Slash, "/", {"slash"}});
    t.push_back({Key::Grave, "`", {"grave", "backtick"}});
    t.push_back({Key::Section, "\u00a7", {"section"}});
    t.push_back({Key::Yen, "\u00a5", {"yen", "jisyen"}});
    t.push_back({Key::JisUnderscore, "JisUnderscore", {}});
    t.push_back({Key::Eisu, "Eisu", {"jiseisu", "\u82f1\u6570"}});
    t.push_back({Key::Kana, "Kana", {"jiskana", "\u304b\u306a"}});
    static const char* const keypad[] = {"Keypad0", "Keypad1", "Keypad2", "Keypad3", "Keypad4",
                                         "Keypad5", "Keypad6", "Keypad7", "Keypad8", "Keypad9"};
    for (int i = 0; i < 10; ++i) t.push_back({Key::Value(Key::Keypad0 + i), keypad[i], {}});
    t.push_back({Key::KeypadDecimal, "KeypadDecimal", {"keypad."}});
    t.push_back({Key::KeypadMultiply, "KeypadMultiply", {"keypad*"}});
    // Hotkey::parse cuts at every plus sign, so "keypad+" is found only through Key::parse; inside
    // a chord this key is written "keypadplus".
    t.push_back({Key::KeypadPlus, "KeypadPlus", {"keypad+"}});
    t.push_back({Key::KeypadClear, "KeypadClear", {}});
    t.push_back({Key::KeypadDivide, "KeypadDivide", {"keypad/"}});
    t.push_back({Key::KeypadEnter, "KeypadEnter", {}});
    t.push_back({Key::KeypadMinus, "KeypadMinus", {"keypad-"}});
    t.push_back({Key::KeypadEquals, "KeypadEquals", {"keypad="}});
    t.push_back({Key::KeypadComma, "KeypadComma", {"keypad,"}});
    t.push_back({Key::CapsLock, "CapsLock", {"caps"}});
    t.push_back({Key::ScrollLock, "ScrollLock", {"scroll"}});
    t.push_back({Key::NumLock, "NumLock", {}});
    t.push_back({Key::PrintScreen, "PrintScreen", {"prtsc", "sysrq"}});
    t.push_back({Key::ContextMenu, "ContextMenu", {"menu", "apps", "application"}});
    t.push_back({Key::Dictation, "Dictation", {"voice", "globe"}});
    t.push_back({Key::MouseLeft, "MouseLeft", {"lmb", "mouse1", "leftclick"}});
    t.push_back({Key::MouseRight, "MouseRight", {"rmb", "mouse2", "rightclick"}});
    t.push_back({Key::MouseMiddle, "MouseMiddle", {"mmb", "mouse3", "middleclick"}});
    t.push_back({Key::MouseX1, "MouseX1", {"mousex1", "mouse4", "xbutton1", "back"}});
    t.push_back({Key::MouseX2, "MouseX2", {"mousex2", "mouse5", "xbutton2", "forward"}});
    return t;
  }();
  return table;
}

// The map owns its strings because the lower-cased names are made here and stored nowhere else.
const std::unordered_map<std::string, Key>& key_words() {
  static const std::unordered_map<std::string, Key> words = [] {
    std::unordered_map<std::string, Key> m;
    for (const KeyEntry& e : key_table()) {
      // emplace keeps the first entry for a word. The alias "mousex1", which repeats a lower-cased
      // name, therefore changes nothing, and a word given to two keys would go to the one earlier
      // in the table.
      m.emplace(text_util::to_lower(e.name), e.key);
      for (std::string_view alias : e.aliases) m.emplace(std::string(alias), e.key);
    }
    return m;
  }();
  return words;
}

// Words must be lower case, since parse_name lower-cases its input before the lookup. A generic
// word stands for both side flags: "ctrl" gives 0x084, which is the left 0x004 plus the right
// 0x080.
const std::unordered_map<std::string_view, Modifiers>& modifier_words() {
  static const std::unordered_map<std::string_view, Modifiers> words = [] {
    std::unordered_map<std::string_view, Modifiers> m;
    auto add = [&m](Modifiers flags, std::initializer_list<std::string_view> list) {
      for (std::string_view w : list) m.emplace(w, flags);
    };
    add(Modifiers::CTRL, {"ctrl", "control"});
    add(Modifiers::OPT, {"alt", "opt", "option"});
    add(Modifiers::SHIFT, {"shift"});
    add(Modifiers::CMD, {"cmd", "command", "win", "windows", "super", "meta"});
    add(Modifiers::FN, {"fn", "function"});
    add(Modifiers::CTRL_LEFT,
        {"lctrl", "lcontrol", "ctrlleft", "ctrl_left", "controlleft", "control_left"});
    add(Modifiers::CTRL_RIGHT,
        {"rctrl", "rcontrol", "ctrlright", "ctrl_right", "controlright", "control_right"});
    add(Modifiers::OPT_LEFT, {"lalt", "lopt", "loption", "altleft", "alt_left", "optleft",
                              "opt_left", "optionleft", "option_left"});
    add(Modifiers::OPT_RIGHT, {"ralt", "ropt", "roption", "altgr", "altright", "alt_right",
                               "optright", "opt_right", "optionright", "option_right"});
    add(Modifiers::SHIFT_LEFT, {"lshift", "shiftleft", "shift_left"});
    add(Modifiers::SHIFT_RIGHT, {"rshift", "shiftright", "shift_right"});
    add(Modifiers::CMD_LEFT, {"lcmd", "lcommand", "cmdleft", "cmd_left", "winleft", "win_left",
                              "metaleft", "meta_left", "superleft", "super_left", "commandleft",
                              "command_left", "windowsleft", "windows_left"});
    add(Modifiers::CMD_RIGHT, {"rcmd", "rcommand", "cmdright", "cmd_right", "winright",
                               "win_right", "metaright", "meta_right", "superright",
                               "super_right", "commandright", "command_right", "windowsright",
                               "windows_right"});
    return m;
  }();
  return words;
}

// The four side pairs in display order, with their names and stored words.
struct Pair {
  Modifiers left, right;
  std::string_view generic_name, left_name, right_name, word;
};
// Stored text uses the last column, alone or followed by _left or _right, so modifier_words has to
// accept all three forms of each word for stored hotkeys to parse again.
constexpr Pair kPairs[] = {
    {Modifiers::CTRL_LEFT, Modifiers::CTRL_RIGHT, "Ctrl", "CtrlLeft", "CtrlRight", "ctrl"},
    {Modifiers::OPT_LEFT, Modifiers::OPT_RIGHT, "Opt", "OptLeft", "OptRight", "alt"},
    {Modifiers::SHIFT_LEFT, Modifiers::SHIFT_RIGHT, "Shift", "ShiftLeft", "ShiftRight", "shift"},
    {Modifiers::CMD_LEFT, Modifiers::CMD_RIGHT, "Cmd", "CmdLeft", "CmdRight", "super"},
};

// The separator is added only when out already holds text, so callers need not track which piece
// comes first.
void join(std::string& out, std::string_view piece) {
  if (!out.empty()) out += '+';
  out += piece;
}

}  // namespace

std::optional<Modifiers> Modifiers::parse_name(std::string_view word) {
  const std::string lower = text_util::to_lower(word);
  const auto& words = modifier_words();
  auto it = words.find(lower);
  if (it == words.end()) return std::nullopt;
  return it->second;
}

std::string Modifiers::display() const {
  std::string out;
  for (const Pair& p : kPairs) {
    const bool l = intersects(p.left), r = intersects(p.right);
    // Both side flags together are the generic modifier, so "ctrl_left+ctrl_right" and "ctrl"
    // parse to the same bits and both show as "Ctrl".
    if (l && r) join(out, p.generic_name);
    else if (l) join(out, p.left_name);
    else if (r) join(out, p.right_name);
  }
  if (intersects(FN)) join(out, "Fn");
  return out;
}

std::string Modifiers::debug() const {
  // One entry per bit, from the lowest to the highest, so the generic CMD, 0x021, prints as
  // "CMD_LEFT | CMD_RIGHT".
  static constexpr std::pair<Modifiers, std::string_view> flags[] = {
      {CMD_LEFT, "CMD_LEFT"},   {SHIFT_LEFT, "SHIFT_LEFT"},   {CTRL_LEFT, "CTRL_LEFT"},
      {OPT_LEFT, "OPT_LEFT"},   {FN, "FN"},                   {CMD_RIGHT, "CMD_RIGHT"},
      {SHIFT_RIGHT, "SHIFT_RIGHT"}, {CTRL_RIGHT, "CTRL_RIGHT"}, {OPT_RIGHT, "OPT_RIGHT"}};
  std::string out;
  for (const auto& [flag, name] : flags) {
    if (!intersects(flag)) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

std::expected<Key, VeltoKeysError> Key::parse(std::string_view text) {
  const std::string_view trimmed = text_util::trim(text);
  const auto& words = key_words();
  auto it = words.find(text_util::to_lower(trimmed));
  if (it == words.end()) {
    // The error quotes the trimmed text in the case it was typed, not the lower-cased word used
    // for the lookup.
    return std::unexpected(
        VeltoKeysError::with_text(VeltoKeysError::Kind::UnknownKey, std::string(trimmed)));
  }
  return it->second;
}

std::string_view Key::name() const { return key_table()[value].name; }

// Key::parse reads this back to the same key, because key_words is filled with the same
// lower-cased names.
std::string Key::stored_name() const { return text_util::to_lower(name()); }

const std::array<Key, Key::COUNT>& Key::all() {
  static const std::array<Key, COUNT> keys = [] {
    std::array<Key, COUNT> a{};
    for (std::size_t i = 0; i < COUNT; ++i) a[i] = Key(Value(i));
    return a;
  }();
  return keys;
}

// Parts may come in any order and repeated modifiers merge; the first bad part ends the parse.
// "Control + Shift + A" gives modifiers 0x084 | 0x042 = 0x0C6 and the key A.
std::expected<Hotkey, VeltoKeysError> Hotkey::parse(std::string_view text) {
  using Kind = VeltoKeysError::Kind;
  const std::string_view whole = text_util::trim(text);
  if (whole.empty()) return std::unexpected(VeltoKeysError::of(Kind::EmptyHotkey));

  Hotkey hotkey;
  std::size_t start = 0;
  // The bound can be inclusive because substr accepts a start equal to the size: for "ctrl+" the
  // second round starts at 5 and yields an empty part. When no plus sign is left, start ends up
  // one past the size, which stops the loop.
  while (start <= whole.size()) {
    std::size_t plus = whole.find('+', start);
    if (plus == std::string_view::npos) plus = whole.size();
    const std::string_view part = text_util::trim(whole.substr(start, plus - start));
    start = plus + 1;
    // Empty parts are skipped, so "ctrl++a" reads as "ctrl+a".
    if (part.empty()) continue;
    if (auto flags = Modifiers::parse_name(part)) {
      hotkey.modifiers |= *flags;
      continue;
    }
    // Tested before the key lookup, so a second non-modifier word is an InvalidFormat even if it
    // repeats the key or names none: "a+a" and "a+foo" both fail here.
    if (hotkey.key) {
      return std::unexpected(VeltoKeysError::with_text(
          Kind::InvalidFormat,
          "Multiple keys specified: already have a key, found '" + std::string(part) + "'"));
    }
    auto key = Key::parse(part);
    if (!key) return std::unexpected(std::move(key.error()));
    hotkey.key = *key;
  }
  // Text such as "+ +" is not empty as a whole but leaves nothing set, so it is caught here.
  if (!hotkey.key && hotkey.modifiers.empty()) {
    return std::unexpected(VeltoKeysError::of(Kind::EmptyHotkey));
  }
  return hotkey;
}

std::string Hotkey::to_text() const {
  std::string out;
  for (const Pair& p : kPairs) {
    const bool l = modifiers.intersects(p.left), r = modifiers.intersects(p.right);
    if (l && r) join(out, p.word);
    else if (l) join(out, std::string(p.word) + "_left");
    else if (r) join(out, std::string(p.word) + "_right");
  }
  if (key) join(out, key->stored_name());
  return out;
}

std::string Hotkey::display() const {
  if (modifiers.empty() && !key) return "(none)";
  std::string out = modifiers.display();
  if (key) join(out, key->name());
  return out;
}

// Each pair is judged on its own, and the first one that fails decides. Wanted CTRL, 0x084,
// matches a state of 0x004 with only the left side down. Wanted CTRL_LEFT also matches 0x084, but
// fails against 0x006, because the Shift pair was not asked for and is down.
bool modifiers_match(Modifiers wanted, Modifiers state) {
  for (const Pair& p : kPairs) {
    const bool want_l = wanted.intersects(p.left), want_r = wanted.intersects(p.right);
    const bool has_l = state.intersects(p.left), has_r = state.intersects(p.right);
    if (want_l && want_r) {
      if (!has_l && !has_r) return false;
    } else if (want_l) {
      if (!has_l) return false;
    } else if (want_r) {
      if (!has_r) return false;
    } else if (has_l || has_r) {
      return false;
    }
  }
  // FN has no sides and no entry in kPairs, so it is compared separately.
  return wanted.intersects(Modifiers::FN) == state.intersects(Modifiers::FN);
}

bool Hotkey::matches(Modifiers state, std::optional<Key> event_key) const {
  // Two absent keys compare equal, so a hotkey made of modifiers alone matches only events that
  // carry no main key.
  if (key != event_key) return false;
  return modifiers_match(modifiers, state);
}

}  // namespace velto::keys
