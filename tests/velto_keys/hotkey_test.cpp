/*
 * Pins down the text side of hotkeys: how a string becomes a Hotkey, which words name modifiers
 * and keys, how a Hotkey is written back, and the exact error messages. Most tests walk a table of
 * inputs and expected results. Expected values are mostly built directly from flags and keys, so
 * the parser is compared with something it did not produce. The last tests cover matching against
 * held modifiers, and hashing.
 */
#include "velto-keys/hotkey/hotkey.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace velto::keys {
namespace {

using M = Modifiers;
using Kind = VeltoKeysError::Kind;

// Builds a hotkey without the parser; leaving out the key gives a modifier-only one.
Hotkey hk(Modifiers m, std::optional<Key> k = std::nullopt) { return Hotkey{m, k}; }

// A text that parses by mistake comes back as "parsed as ...", so the comparison fails and shows
// what was understood instead of reading an error that is not there.
std::string parse_error(std::string_view text) {
  auto r = Hotkey::parse(text);
  if (r) return "parsed as " + r->display();
  return r.error().message();
}

TEST(VeltoKeysError, EveryKindHasItsText) {
  struct Case {
    VeltoKeysError error;
    std::string text;
  };
  // of() is for kinds with a fixed message, with_text() puts the given detail after the kind's
  // prefix, and not_found() prints the id in its debug form. The full strings are compared, so any
  // change of wording has to be made here too.
  const std::vector<Case> cases = {
      {VeltoKeysError::with_text(Kind::Io, "broken pipe"), "IO error: broken pipe"},
      {VeltoKeysError::of(Kind::AccessibilityNotGranted),
       "Accessibility permission not granted. Please enable it in System Settings > Privacy & "
       "Security > Accessibility"},
      {VeltoKeysError::with_text(Kind::EventTapCreation, "x"), "Failed to create event tap: x"},
      {VeltoKeysError::of(Kind::RunLoopSource), "Failed to create run loop source"},
      {VeltoKeysError::not_found(HotkeyId{3}), "Hotkey with id HotkeyId(3) not found"},
      {VeltoKeysError::with_text(Kind::AlreadyRegistered, "Ctrl+Space"),
       "Hotkey already registered: Ctrl+Space"},
      {VeltoKeysError::of(Kind::EventLoopNotRunning), "Event loop not running"},
      {VeltoKeysError::of(Kind::Timeout), "Operation timed out"},
      {VeltoKeysError::of(Kind::RecordingFailed), "Failed to start recording"},
      {VeltoKeysError::with_text(Kind::Platform, "no display"), "Platform error: no display"},
      {VeltoKeysError::of(Kind::EmptyHotkey),
       "Hotkey cannot be empty (must have at least a key or modifiers)"},
      {VeltoKeysError::with_text(Kind::InvalidFormat, "bad"), "Invalid hotkey format: bad"},
      {VeltoKeysError::with_text(Kind::UnknownKey, "Foo"), "Unknown key: Foo"},
      {VeltoKeysError::with_text(Kind::UnknownModifier, "hyper"), "Unknown modifier: hyper"},
      {VeltoKeysError::of(Kind::MutexPoisoned), "Internal error: Mutex poisoned"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
  EXPECT_EQ(HotkeyId{0}.debug(), "HotkeyId(0)");
}

TEST(HotkeyParse, Errors) {
  const std::string empty = "Hotkey cannot be empty (must have at least a key or modifiers)";
  // Text is split at each plus sign, parts are trimmed and blank parts skipped, so a text of
  // nothing but separators counts as empty. A second part that is not a modifier is rejected
  // before its name is looked up: "a+nokey" complains of multiple keys, not of an unknown one.
  // Messages quote the part trimmed but in its original case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", empty},
      {"   \t ", empty},
      {"\u3000", empty},  // ideographic space is white space too
      {"+", empty},
      {"++", empty},
      {" + + ", empty},
      {"a+b", "Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
      {"a+nokey",
       "Invalid hotkey format: Multiple keys specified: already have a key, found 'nokey'"},
      {"ctrl+A+ NoKey ",
       "Invalid hotkey format: Multiple keys specified: already have a key, found 'NoKey'"},
      {"ctrl+Foo", "Unknown key: Foo"},
      {"lwin+a", "Unknown key: lwin"},
      {"lsuper", "Unknown key: lsuper"},
      {"lmeta+x", "Unknown key: lmeta"},
      {"keypad+", "Unknown key: keypad"},  // the "+" splits first
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message) << text;
  // Key::parse has no notion of an empty hotkey: blank text is simply an unknown key with nothing
  // after the colon.
  EXPECT_EQ(Key::parse("   ").error().message(), "Unknown key: ");
  EXPECT_EQ(Key::parse(" Foo ").error().message(), "Unknown key: Foo");
}

TEST(HotkeyParse, Forms) {
  // Order, case, blanks and repeated modifiers make no difference. A modifier without a side
  // stands for both side flags, so "ctrl_left+ctrl_right" equals "ctrl". Delete and Backspace both
  // name Key::Delete, while "del" names Key::ForwardDelete.
  const std::vector<std::pair<std::string, Hotkey>> cases = {
      {"ctrl+", hk(M::CTRL)},
      {"+ctrl", hk(M::CTRL)},
      {"ctrl++a", hk(M::CTRL, Key::A)},
      {" ctrl + a ", hk(M::CTRL, Key::A)},
      {"ctrl + + a", hk(M::CTRL, Key::A)},
      {"CTRL+Shift+A", hk(M::CTRL | M::SHIFT, Key::A)},
      {"Control+shift+a", hk(M::CTRL | M::SHIFT, Key::A)},
      {"a+ctrl", hk(M::CTRL, Key::A)},
      {"ctrl+ctrl+a", hk(M::CTRL, Key::A)},
      {"LCtrl+x", hk(M::CTRL_LEFT, Key::X)},
      {"ctrl_left+ctrl_right", hk(M::CTRL)},
      {"altgr+q", hk(M::OPT_RIGHT, Key::Q)},
      {"win+space", hk(M::CMD, Key::Space)},
      {"super+space", hk(M::CMD, Key::Space)},
      {"ctrl_left+super_left", hk(M::CTRL_LEFT | M::CMD_LEFT)},
      {"shift+f13", hk(M::SHIFT, Key::F13)},
      {"fn+function+f1", hk(M::FN, Key::F1)},
      {"RShift+Windows_Right+Option_Left", hk(M::SHIFT_RIGHT | M::CMD_RIGHT | M::OPT_LEFT)},
      {"meta+KeypadPlus", hk(M::CMD, Key::KeypadPlus)},
      {"ctrl+del", hk(M::CTRL, Key::ForwardDelete)},
      {"ctrl+delete", hk(M::CTRL, Key::Delete)},
      {"ctrl+backspace", hk(M::CTRL, Key::Delete)},
      {"back", hk(M::NONE, Key::MouseX1)},
      {"forward", hk(M::NONE, Key::MouseX2)},
      {"num7", hk(M::NONE, Key::Num7)},
      {"\u82f1\u6570", hk(M::NONE, Key::Eisu)},
      {"\u304b\u306a", hk(M::NONE, Key::Kana)},
  };
  for (const auto& [text, want] : cases) {
    auto got = Hotkey::parse(text);
    // Must be an ASSERT: the next line dereferences got. The error is read only when the check
    // fails, because the streamed message is not evaluated otherwise.
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text << " gave " << got->display();
  }
}

TEST(ModifierNames, EveryWordAndSide) {
  // Each word must give exactly the listed flags: a word without a side sets both sides, a sided
  // word only its own.
  const std::vector<std::pair<Modifiers, std::vector<std::string>>> table = {
      {M::CTRL, {"ctrl", "control", "CONTROL"}},
      {M::OPT, {"alt", "opt", "option"}},
      {M::SHIFT, {"shift"}},
      {M::CMD, {"cmd", "command", "win", "windows", "super", "meta"}},
      {M::FN, {"fn", "function"}},
      {M::CTRL_LEFT, {"lctrl", "lcontrol", "ctrlleft", "ctrl_left", "controlleft", "control_left"}},
      {M::CTRL_RIGHT,
       {"rctrl", "rcontrol", "ctrlright", "ctrl_right", "controlright", "control_right"}},
      {M::OPT_LEFT, {"lalt", "lopt", "loption", "altleft", "alt_left", "optleft", "opt_left",
                     "optionleft", "option_left"}},
      {M::OPT_RIGHT, {"ralt", "ropt", "roption", "altgr", "altright", "alt_right", "optright",
                      "opt_right", "optionright", "option_right"}},
      {M::SHIFT_LEFT, {"lshift", "shiftleft", "shift_left"}},
      {M::SHIFT_RIGHT, {"rshift", "shiftright", "shift_right"}},
      {M::CMD_LEFT, {"lcmd", "lcommand", "cmdleft", "cmd_left", "winleft", "win_left",
                     "metaleft", "meta_left", "superleft", "super_left", "commandleft",
                     "command_left", "windowsleft", "windows_left"}},
      {M::CMD_RIGHT, {"rcmd", "rcommand", "cmdright", "cmd_right", "winright", "win_right",
                      "metaright", "meta_right", "superright", "super_right", "commandright",
                      "command_right", "windowsright", "windows_right"}},
  };
  for (const auto& [flags, words] : table) {
    for (const std::string& w : words) {
      auto got = Modifiers::parse_name(w);
      ASSERT_TRUE(got.has_value()) << w;
      EXPECT_EQ(*got, flags) << w;
    }
  }
  // parse_name ignores case but does not trim, so " ctrl" fails here although the hotkey parser,
  // which trims each part first, accepts it. The short forms lwin, lsuper and lmeta are not
  // modifier words, unlike lcmd.
  for (const char* w : {"lwin", "lsuper", "lmeta", " ctrl", "hyper", "a", ""}) {
    EXPECT_FALSE(Modifiers::parse_name(w).has_value()) << w;
  }
}

TEST(KeyNames, NamesRoundTripAndAliases) {
  // Adding or removing a key must change this number as well.
  ASSERT_EQ(Key::COUNT, 126u);
  std::unordered_set<std::string> names;
  for (Key k : Key::all()) {
    // insert reports false for a name already seen, so two keys sharing a name fail here. The
    // parse below then checks that each name leads back to its own key.
    EXPECT_TRUE(names.insert(std::string(k.name())).second) << k.name();
    auto back = Key::parse(k.name());
    ASSERT_TRUE(back) << k.name();
    EXPECT_EQ(*back, k) << k.name();
  }
  EXPECT_EQ(Key(Key::A).name(), "A");
  EXPECT_EQ(Key(Key::Num0).name(), "0");
  EXPECT_EQ(Key(Key::Backslash).name(), "\\");
  EXPECT_EQ(Key(Key::Section).name(), "\u00a7");
  EXPECT_EQ(Key(Key::MouseX2).name(), "MouseX2");

  // Key::parse trims and ignores case. "keypad+" works here because nothing splits the word;
  // inside a hotkey the plus would separate, so KeypadPlus has to be spelled out there.
  const std::vector<std::pair<std::string, Key>> aliases = {
      {"enter", Key::Return}, {"esc", Key::Escape}, {"ins", Key::Insert},
      {"break", Key::Pause}, {"uparrow", Key::Up}, {"leftarrow", Key::Left},
      {"minus", Key::Minus}, {"equals", Key::Equal}, {"equal", Key::Equal},
      {"leftbracket", Key::LeftBracket}, {"backslash", Key::Backslash},
      {"quote", Key::Quote}, {"backtick", Key::Grave}, {"grave", Key::Grave},
      {"section", Key::Section}, {"jisyen", Key::Yen}, {"yen", Key::Yen},
      {"jiseisu", Key::Eisu}, {"jiskana", Key::Kana}, {"keypad.", Key::KeypadDecimal},
      {"keypad*", Key::KeypadMultiply}, {"keypad+", Key::KeypadPlus},
      {"keypad/", Key::KeypadDivide}, {"keypad-", Key::KeypadMinus},
      {"keypad=", Key::KeypadEquals}, {"keypad,", Key::KeypadComma},
      {"caps", Key::CapsLock}, {"scroll", Key::ScrollLock}, {"prtsc", Key::PrintScreen},
      {"sysrq", Key::PrintScreen}, {"apps", Key::ContextMenu}, {"application", Key::ContextMenu},
      {"menu", Key::ContextMenu}, {"globe", Key::Dictation}, {"voice", Key::Dictation},
      {"lmb", Key::MouseLeft}, {"mouse2", Key::MouseRight}, {"middleclick", Key::MouseMiddle},
      {"xbutton1", Key::MouseX1}, {"mouse5", Key::MouseX2}, {" PlayPause ", Key::PlayPause},
      {"F24", Key::F24}, {"Num0", Key::Num0}, {"KEYPAD9", Key::Keypad9},
  };
  for (const auto& [word, key] : aliases) {
    auto got = Key::parse(word);
    ASSERT_TRUE(got) << word;
    EXPECT_EQ(*got, key) << word;
  }
}

TEST(HotkeyText, ToTextAndDisplay) {
  struct Case {
    Hotkey hotkey;
    std::string text;
    std::string display;
  };
  // to_text is the form that is read back, display the one for people. They differ in more than
  // case: to_text says alt and super where display says Opt and Cmd, and it leaves Fn out, so
  // Fn+F1 is written as "f1". When both sides are set the side is dropped, and the modifiers come
  // in a fixed order whatever order the flags were combined in.
  const std::vector<Case> cases = {
      {hk(M::CTRL_LEFT, Key::Space), "ctrl_left+space", "CtrlLeft+Space"},
      {hk(M::CTRL | M::SHIFT, Key::A), "ctrl+shift+a", "Ctrl+Shift+A"},
      {hk(M::OPT_RIGHT), "alt_right", "OptRight"},
      {hk(M::CMD_LEFT | M::CTRL_LEFT), "ctrl_left+super_left", "CtrlLeft+CmdLeft"},
      {hk(M::FN, Key::F1), "f1", "Fn+F1"},
      {hk(M::CTRL_LEFT | M::CTRL_RIGHT), "ctrl", "Ctrl"},
      {hk(M::NONE), "", "(none)"},
      {hk(M::NONE, Key::F13), "f13", "F13"},
      {hk(M::CMD_RIGHT, Key::Minus), "super_right+-", "CmdRight+-"},
      {hk(M::CTRL_LEFT | M::OPT | M::FN), "ctrl_left+alt", "CtrlLeft+Opt+Fn"},
      {hk(M::SHIFT, Key::KeypadDivide), "shift+keypaddivide", "Shift+KeypadDivide"},
      {hk(M::NONE, Key::MouseX1), "mousex1", "MouseX1"},
      {hk(M::OPT, Key::Section), "alt+\u00a7", "Opt+\u00a7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.hotkey.to_text(), c.text) << c.display;
    EXPECT_EQ(c.hotkey.display(), c.display) << c.text;
  }
  // debug() names every flag by side, so CMD is printed as its left and right halves.
  EXPECT_EQ(Modifiers(M::CTRL_LEFT | M::OPT_LEFT | M::FN).debug(), "CTRL_LEFT | OPT_LEFT | FN");
  EXPECT_EQ(Modifiers(M::CMD | M::OPT_RIGHT).debug(), "CMD_LEFT | CMD_RIGHT | OPT_RIGHT");
}

TEST(HotkeyText, StoredFormReadsBack) {
  // Every side combination of every pair, with and without a key.
  const Modifiers sides[] = {M::NONE, M::CTRL_LEFT, M::CTRL_RIGHT, M::CTRL};
  // Four modifier pairs with four states each (none, left, right, both) take two bits per pair,
  // 256 combinations. Fn is not among them because to_text does not write it, so it could not read
  // back.
  for (std::uint32_t combo = 0; combo < 256; ++combo) {
    Modifiers m;
    for (int pair = 0; pair < 4; ++pair) {
      // For combo 6, binary 0110, pair 0 reads 2 and gives CTRL_RIGHT, pair 1 reads 1 and gives
      // OPT_LEFT, and the other pairs read 0.
      const Modifiers side = sides[(combo >> (2 * pair)) & 3];
      // Shift the Ctrl pattern onto the pair's own bits.
      const Modifiers left[] = {M::CTRL_LEFT, M::OPT_LEFT, M::SHIFT_LEFT, M::CMD_LEFT};
      const Modifiers right[] = {M::CTRL_RIGHT, M::OPT_RIGHT, M::SHIFT_RIGHT, M::CMD_RIGHT};
      // Two separate tests rather than a choice: the both-sides state intersects each of them and
      // sets both flags.
      if (side.intersects(M::CTRL_LEFT)) m |= left[pair];
      if (side.intersects(M::CTRL_RIGHT)) m |= right[pair];
    }
    // KeypadPlus is included because its written name must not contain a plus sign, which would
    // split it on reading.
    for (std::optional<Key> key : {std::optional<Key>{}, std::optional<Key>{Key::Grave},
                                   std::optional<Key>{Key::KeypadPlus}}) {
      const Hotkey h = hk(m, key);
      // No modifiers and no key is the one combination whose text is rejected as empty.
      if (m.empty() && !key) continue;
      auto back = Hotkey::parse(h.to_text());
      ASSERT_TRUE(back) << h.to_text();
      EXPECT_EQ(*back, h) << h.to_text();
    }
  }
}

TEST(HotkeyMatches, SidesAndExtras) {
  struct Case {
    std::string hotkey;
    Modifiers state;
    std::optional<Key> key;
    bool match;
  };
  // A modifier without a side is met by either side. A sided one needs its own side but tolerates
  // the other side of the same pair: ctrl_right+space still matches with both Ctrl keys down. An
  // extra modifier from another pair, Fn included, defeats the match, and so does a key pressed on
  // top of a modifier-only hotkey.
  const std::vector<Case> cases = {
      {"ctrl+space", M::CTRL_LEFT, Key::Space, true},
      {"ctrl+space", M::CTRL_RIGHT, Key::Space, true},
      {"ctrl+space", M::CTRL_LEFT | M::SHIFT_LEFT, Key::Space, false},
      {"ctrl+space", M::CTRL_LEFT, Key::A, false},
      {"ctrl+space", M::CTRL_LEFT, std::nullopt, false},
      {"ctrl+space", M::NONE, Key::Space, false},
      {"ctrl_right+space", M::CTRL_LEFT | M::CTRL_RIGHT, Key::Space, true},
      {"ctrl_right+space", M::CTRL_LEFT, Key::Space, false},
      {"ctrl_left+a", M::CTRL_LEFT, Key::A, true},
      {"ctrl_left+a", M::CTRL_RIGHT, Key::A, false},
      {"ctrl+super", M::CTRL_LEFT | M::CMD_LEFT, std::nullopt, true},
      {"ctrl+super", M::CTRL_LEFT | M::CMD_LEFT, Key::Space, false},
      {"ctrl+super", M::CTRL_LEFT, std::nullopt, false},
      {"fn+f1", M::FN, Key::F1, true},
      {"fn+f1", M::NONE, Key::F1, false},
      {"f1", M::FN, Key::F1, false},
      {"mouse4", M::NONE, Key::MouseX1, true},
      {"shift+mouse4", M::SHIFT_RIGHT, Key::MouseX1, true},
  };
  for (const Case& c : cases) {
    auto h = Hotkey::parse(c.hotkey);
    ASSERT_TRUE(h) << c.hotkey;
    // The state passed in is what is physically held, so it names concrete sides even when the
    // hotkey does not.
    EXPECT_EQ(h->matches(c.state, c.key), c.match)
        << c.hotkey << " with " << c.state.debug() << " key "
        << (c.key ? std::string(c.key->name()) : "none");
  }
}

TEST(HotkeyHash, EqualHotkeysHashAlike) {
  std::unordered_set<Hotkey> set;
  set.insert(*Hotkey::parse("ctrl+space"));
  set.insert(*Hotkey::parse("Control + Space"));
  set.insert(*Hotkey::parse("ctrl_left+space"));
  set.insert(*Hotkey::parse("ctrl"));
  // Four inserts leave three entries: the first two are the same hotkey spelled differently and
  // must hash alike to be found as duplicates. ctrl_left+space stays separate, since equality
  // compares the exact flags and not what a hotkey would match.
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace velto::keys
