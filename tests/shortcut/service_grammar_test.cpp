// The key grammar of the desktop's global-shortcut service.

#include <gtest/gtest.h>

#include "platform/input/shortcuts/shortcuts.hpp"

namespace velto::platform::input::shortcuts {
namespace {

// Pins the text form of shortcuts by parsing text and writing the result back. One test runs a
// table of inputs against their canonical text or error, and the other walks the key table to
// check that canonical names survive parsing and agree with the keysym lookup.
TEST(ShortcutGrammar, ReadsAndWritesChords) {
  // Modifiers come out in a fixed order, and aliases and repeats collapse:
  // "meta+windows+command+a" becomes "super+a". An empty part is skipped, so "ctrl++a" is
  // "ctrl+a".
  struct Case {
    std::string text, canonical_or_error;
  } cases[] = {
      {"ctrl+alt+space", "ctrl+alt+space"},
      {"Space+Alt+CTRL", "ctrl+alt+space"},
      {" control + option + SPACE ", "ctrl+alt+space"},
      {"super+shift+a", "shift+super+a"},
      {"win+a", "super+a"},
      {"cmd+a", "super+a"},
      {"meta+windows+command+a", "super+a"},
      {"ctrl++a", "ctrl+a"},
      {"alt_right", "alt_right"},
      {"RAlt", "alt_right"},
      {"altgr", "alt_right"},
      {"ctrl+LCtrl", "ctrl+ctrl_left"},
      {"shift+F13", "shift+f13"},
      {"f24", "f24"},
      {"Return", "enter"},
      {"esc", "escape"},
      {"del", "delete"},
      {"ctrl+-", "ctrl+-"},
      {"ctrl+minus", "ctrl+-"},
      {"numpad5", "keypad5"},
      {"", "error: Shortcut is empty"},
      {" \t", "error: Shortcut is empty"},
      {"ctrl+shift", "error: Shortcut has no main key"},
      {"ctrl+", "error: Shortcut has no main key"},
      {"a+b", "error: Shortcut has more than one main key: 'a' and 'b'"},
      {"ctrl+Foo", "error: Unknown key 'foo'"},
      {"fn+a", "error: Unknown key 'fn'"},
  };
  for (const auto& c : cases) {
    auto s = parse_shortcut(c.text);
    std::string got = s ? shortcut_to_text(*s) : "error: " + s.error();
    EXPECT_EQ(got, c.canonical_or_error) << "'" << c.text << "'";
    if (s) {
      // The canonical text must parse to an equal shortcut, so nothing is lost when a chord is
      // stored as text and read again.
      EXPECT_EQ(parse_shortcut(shortcut_to_text(*s)), s) << c.text;
    }
  }
}

TEST(ShortcutGrammar, EveryKeyHasAnXKeysymAndItsCanonicalNameReadsBack) {
  for (const auto& k : shortcut_keys()) {
    EXPECT_FALSE(k.keysym.empty()) << k.canonical;
    auto s = parse_shortcut(k.canonical);
    ASSERT_TRUE(s) << k.canonical;
    EXPECT_EQ(s->key, k.canonical);
    EXPECT_EQ(keysym_name(k.canonical), k.keysym);
  }
}

}  // namespace
}  // namespace velto::platform::input::shortcuts
