// Text filters, conversions and word helpers.
#include <gtest/gtest.h>

#include "text/text_util.hpp"

namespace velto::text_util {
namespace {

using Units = std::vector<std::uint16_t>;
using Words = std::vector<std::string>;

// Only ASCII letters and hyphens remain. The limit counts kept characters, not those read: the
// mixed row has a digit before each letter, yet still yields 16 letters, a to p.
TEST(TextFilters, KeepLettersAndHyphens) {
  struct Case {
    const char* in;
    std::size_t limit;
    const char* out;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows.
  // Unsplit, the a of "ais" would become part of the escape.
  const Case cases[] = {
      {"zh-Hant_TW 2", 16, "zh-HantTW"},
      {"fran\xc3\xa7" "ais", 16, "franais"},
      {"123", 16, ""},
      {"abcdefghijklmnopqrst", 16, "abcdefghijklmnop"},
      {"1a2b3c4d5e6f7g8h9i0j1k2l3m4n5o6p7q8r9s0t", 16, "abcdefghijklmnop"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_letters_and_hyphens(c.in, c.limit), c.out) << c.in;
}

TEST(TextFilters, KeepTokenChars) {
  // Spaces, brackets and the signs in this name are accepted along with letters and digits. The
  // slash and the accented letter in the next case are dropped.
  EXPECT_EQ(keep_token_chars("gpt-4o (mini) v1.2:latest+x_y", 64), "gpt-4o (mini) v1.2:latest+x_y");
  EXPECT_EQ(keep_token_chars("mod\xc3\xa8le/x2", 64), "modlex2");
  EXPECT_EQ(keep_token_chars("a/b/c/d", 2), "ab");
}

TEST(TextFilters, TakeChars) {
  // The limit counts characters: two of them here take three bytes, as the size check confirms. A
  // character is kept whole or left out.
  EXPECT_EQ(take_chars("\xc3\x84rger", 2), "\xc3\x84r");
  EXPECT_EQ(take_chars("\xc3\x84rger", 2).size(), 3u);
  EXPECT_EQ(take_chars("0123456789", 64), "0123456789");
  EXPECT_EQ(take_chars("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(take_chars("abc", 0), "");
}

TEST(TextFilters, ChainToString) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Punctuation and spaces go, and each remaining character is lowered on its own, so one can
  // become two. Letters and numerals outside ASCII stay.
  const Case cases[] = {
      {"Hello, World 42!", "helloworld42"},
      {"\xc4\xb0", "i\xcc\x87"},              // U+0130 -> U+0069 U+0307
      {"\xe2\x85\xab", "\xe2\x85\xbb"},       // U+216B -> U+217B
      {"\xc2\xbd", "\xc2\xbd"},               // U+00BD (No) kept
      {"\xce\xa3\xce\xa3", "\xcf\x83\xcf\x83"},  // no final-sigma rule
      {"\xc3\x89t\xc3\xa9!", "\xc3\xa9t\xc3\xa9"},
      {" .,;", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chain_to_string(c.in), c.out) << c.in;
}

// Stricter than keep_token_chars: only ASCII letters, digits, hyphen and underscore pass, so a
// space or a dot is reported. The empty string has nothing to report.
TEST(TextFilters, HasNonTokenChar) {
  EXPECT_FALSE(has_non_token_char("abc-DEF_123"));
  EXPECT_FALSE(has_non_token_char(""));
  EXPECT_TRUE(has_non_token_char("a b"));
  EXPECT_TRUE(has_non_token_char("a.b"));
  EXPECT_TRUE(has_non_token_char("\xc3\xa9"));
}

TEST(TextConversions, Utf16) {
  // The second argument is the unit put at the end; nullopt adds none. A character above U+FFFF,
  // as in the third case, becomes two units.
  EXPECT_EQ(to_utf16("", 0), (Units{0}));
  EXPECT_EQ(to_utf16("", std::nullopt), Units{});
  EXPECT_EQ(to_utf16("a\xf0\x9f\x98\x80", 0), (Units{0x61, 0xD83D, 0xDE00, 0}));
  // The explicit length keeps the inner zero in the view, and the conversion doesn't stop there.
  EXPECT_EQ(to_utf16(std::string_view("a\0b", 3), 0), (Units{0x61, 0, 0x62, 0}));
  // An encoded surrogate passes through here as one unit instead of being replaced, unlike in the
  // UTF-8 clean-up.
  EXPECT_EQ(to_wide_nul("\xed\xa0\x80", 0), (Units{0xD800, 0}));
  EXPECT_EQ(to_wide_nul("SOFTWARE", 0).size(), 9u);

  struct Case {
    Units in;
    const char* out;
  };
  // A surrogate without its partner becomes U+FFFD, and the unit after it is still decoded, so the
  // "A" survives. A proper pair gives a single character of four bytes.
  const Case cases[] = {
      {{0xD83D, 0x0041}, "\xef\xbf\xbd" "A"},
      {{0xDC00}, "\xef\xbf\xbd"},
      {{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80"},
      {{0xD83D}, "\xef\xbf\xbd"},
      {{0x00E9, 0x4E2D}, "\xc3\xa9\xe4\xb8\xad"},
  };
  for (const auto& c : cases) {
    // Starting with a letter shows that push_utf16 appends to the string and doesn't replace it.
    std::string s = "x";
    push_utf16(s, c.in);
    EXPECT_EQ(s, std::string("x") + c.out);
  }
}

TEST(TextConversions, CharLists) {
  const char* text = "a\xc3\xb1\xf0\x9f\x98\x80";
  EXPECT_EQ(to_char_list(text), (std::vector<char32_t>{0x61, 0xF1, 0x1F600}));
  // Reversal works on whole characters; reversing the bytes would break the multi-byte ones.
  EXPECT_EQ(to_reversed_char_list(text), (std::vector<char32_t>{0x1F600, 0xF1, 0x61}));
  std::string out;
  collect_chars(out, to_char_list(text));
  EXPECT_EQ(out, text);
  EXPECT_TRUE(to_char_list("").empty());
}

TEST(WordHelpers, LowercaseWords) {
  // Anything other than a letter or digit separates words, and runs of separators don't produce
  // empty entries. The sharp s counts as a letter, so the word in the next case stays whole.
  EXPECT_EQ(lowercase_words("Hello, WORLD-42"), (Words{"hello", "world", "42"}));
  EXPECT_EQ(lowercase_words("stra\xc3\x9f" "e"), (Words{"stra\xc3\x9f" "e"}));
  EXPECT_EQ(lowercase_words("  , ,"), Words{});
}

TEST(WordHelpers, CapitalizeWords) {
  EXPECT_EQ(capitalize_words(" large  v3 turbo "), (Words{"Large", "V3", "Turbo"}));
  // Only the first character changes. The rest keeps its case, so "mIXED" becomes "MIXED", not
  // "Mixed".
  EXPECT_EQ(capitalize_words("mIXED gguf"), (Words{"MIXED", "Gguf"}));
  EXPECT_EQ(capitalize_words("\xc3\x9f" "a"), (Words{"SSa"}));
  // The capital of the micro sign is the Greek capital mu, and the y with diaeresis maps to a
  // letter in another block. The division sign has no capital and stays.
  EXPECT_EQ(capitalize_words("\xc2\xb5 \xc3\xbf \xc3\xb7"), (Words{"\xce\x9c", "\xc5\xb8", "\xc3\xb7"}));
  EXPECT_EQ(capitalize_words("a\xe3\x80\x80" "b"), (Words{"A", "B"}));  // U+3000 is white space
}

// Splits at the plus sign, then trims and lowers each part. A trailing plus leaves an empty last
// name, which is kept, so callers can receive one.
TEST(WordHelpers, CollectKeyNames) {
  EXPECT_EQ(collect_key_names("  Ctrl +Shift+SPACE"), (Words{"ctrl", "shift", "space"}));
  EXPECT_EQ(collect_key_names("ctrl+"), (Words{"ctrl", ""}));
  EXPECT_EQ(collect_key_names("K"), (Words{"k"}));
}

TEST(WordHelpers, TrimmedNonBlank) {
  // Entries that are empty or blank are dropped, and the others lose their outer white space, the
  // no-break space included.
  std::vector<std::string> in = {" a ", "", "  ", "b", "\xc2\xa0" "c\t"};
  auto out = trimmed_non_blank(std::span<const std::string>(in));
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.end()), (Words{"a", "b", "c"}));
}

TEST(WordHelpers, PinyinKeys) {
  // Sounds that are easily confused share a key: zh, ch and sh lose the h, an initial n becomes l,
  // and a final eng or ing loses its g. The finals ang and ong keep theirs. Both "lv" and the
  // spelling with an umlaut end up with a plain u. A lone "n" stays, although "ng" becomes "lg".
  std::vector<std::string> readings = {"zhong", "neng", "l\xc3\xbc" "e", "shang", "ng", "ing", "n", "lv", "chi"};
  EXPECT_EQ(iteration::collect_pinyin_keys(readings),
            (Words{"zong", "len", "lue", "sang", "lg", "in", "n", "lu", "ci"}));
}

}  // namespace
}  // namespace velto::text_util
