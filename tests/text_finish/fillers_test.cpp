// Filler-word removal and the stutter clean-up.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio_toolkit/text/fillers.hpp"

namespace velto::text {
namespace {

using Custom = std::optional<std::vector<std::string>>;

// Runs both steps in the order they need: removal leaves double spaces behind, and the collapse
// step then joins them. The final true switches filler removal on.
std::string finish(const std::string& text, const RunLanguage& lang, const Custom& custom = std::nullopt) {
  return collapse_repeated_words(remove_filler_words(text, lang, custom, true));
}

// In custom, nullopt selects the built-in lists, while a list that is set, even an empty one,
// takes their place.
struct Row {
  const char* name;
  std::string text;
  RunLanguage language;
  Custom custom;
  std::string expected;
};

TEST(Fillers, Table) {
  const RunLanguage en = RunLanguage::tagged("en");
  const RunLanguage none = RunLanguage::unknown();
  // In "Well. Uh... okay" the filler takes only one of its three stops, which leaves ".. okay",
  // and the word is then capitalised. "Uh" goes without a language, "Um" needs English, so "Uh.
  // Um, yes" takes both passes. An empty custom word is skipped because its pattern would be
  // little more than the optional comma or stop, which could eat the point in "3.5". Combining
  // marks count as word characters, so a filler that ends just before one is not a whole word.
  const std::vector<Row> rows{
      // English
      {"sentence-initial filler capitalises", "Um, so I think we should go.", en, std::nullopt,
       "So I think we should go."},
      {"filler's own comma goes", "I think, um, that works.", en, std::nullopt, "I think, that works."},
      {"glued full stop goes", "It is done so um.", en, std::nullopt, "It is done so"},
      {"base then language pass", "Uh. Um, yes we can.", en, std::nullopt, "Yes we can."},
      {"only one full stop is taken", "Well. Uh... okay", en, std::nullopt, "Well. .. Okay"},
      {"whole words only", "umbrella", en, std::nullopt, "umbrella"},
      {"case-insensitive", "uhh uH UH fine", en, std::nullopt, "fine"},
      {"tag EN selects nothing", "Um, hello", RunLanguage::tagged("EN"), std::nullopt, "Um, hello"},
      {"no language selects nothing", "Um, hello", none, std::nullopt, "Um, hello"},
      {"translated run uses English", "Um, hello", RunLanguage::translated_to_english(), std::nullopt, "Hello"},
      {"custom list replaces built-ins", "uh I like it", en, Custom{{"like"}}, "uh I it"},
      {"set but empty custom list", "uh um hmm", en, Custom{std::vector<std::string>{}}, "uh um hmm"},
      {"empty custom word is skipped", "Pi is 3.5, yes.", en, Custom{{""}}, "Pi is 3.5, yes."},
      {"blank custom word is skipped", "Pi is 3.5, yes.", en, Custom{{" \t"}}, "Pi is 3.5, yes."},
      {"custom word matched literally", "a.b axb", en, Custom{{"a.b"}}, "axb"},
      // German
      {"German with region tag", "Äh, das ist gut.", RunLanguage::tagged("de_AT"), std::nullopt, "Das ist gut."},
      {"German umlaut capitalised", "Ähm. über Nacht", RunLanguage::tagged("de-DE"), std::nullopt, "Über Nacht"},
      {"sharp s becomes SS", "Uh, ß ist ein Buchstabe.", none, std::nullopt, "SS ist ein Buchstabe."},
      {"French list", "Euh, oui.", RunLanguage::tagged("fr_CA"), std::nullopt, "Oui."},
      // Cyrillic
      {"Cyrillic base filler", "Хм, да.", none, std::nullopt, "Да."},
      {"Cyrillic base filler inside", "ну ммм нет", none, std::nullopt, "ну нет"},
      // Han
      {"filler glued to Han stays", "我觉得uh可以", en, std::nullopt, "我觉得uh可以"},
      {"filler between Han words goes", "我觉得 uh 可以", en, std::nullopt, "我觉得 可以"},
      // Japanese
      {"Japanese custom filler", "えーと 今日は晴れ", none, Custom{{"えーと"}}, "今日は晴れ"},
      // Thai
      {"Thai custom filler", "เอ่อ ผมคิดว่าดี", none, Custom{{"เอ่อ"}}, "ผมคิดว่าดี"},
      {"Thai filler glued to a word stays", "เอ่อผมคิด", none, Custom{{"เอ่อ"}}, "เอ่อผมคิด"},
      {"combining marks belong to the word", "เอ่อ ครับ", none, Custom{{"เอ"}}, "เอ่อ ครับ"},
      {"Devanagari vowel sign belongs to the word", "हम्म ठीक", none, Custom{{"हम"}}, "हम्म ठीक"},
  };
  for (const Row& row : rows) {
    // The row name identifies a failing case, since the loop goes on after a mismatch.
    EXPECT_EQ(finish(row.text, row.language, row.custom), row.expected) << row.name;
  }
}

TEST(Fillers, FeatureOffReturnsTextUnchanged) {
  const std::string text = "  Um, hi  hi hi \n";
  // With the feature off even the outer white space is returned as it came.
  EXPECT_EQ(remove_filler_words(text, RunLanguage::tagged("en"), std::nullopt, false), text);
  // The collapse step doesn't depend on that switch: it still trims, normalises spaces and reduces
  // three "hi" to one.
  EXPECT_EQ(collapse_repeated_words(remove_filler_words(text, RunLanguage::tagged("en"), std::nullopt, false)),
            "Um, hi");
}

TEST(Fillers, CollapseTable) {
  // Three equal words in a row are the least that collapse, so "the the" stays. Case is ignored in
  // the comparison, also for Cyrillic and umlauts, and the first spelling is kept. Words with a
  // comma attached and words of digits don't collapse.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"I I I think", "I think"},
      {"Yes yes YES indeed", "Yes indeed"},
      {"go go go go now", "go now"},
      {"the the end", "the the end"},
      {"no, no, no", "no, no, no"},
      {"1 1 1 go", "1 1 1 go"},
      {"Да да ДА конечно", "Да конечно"},
      {"Über über ÜBER alles", "Über alles"},
      {"好 好 好", "好"},
      {"はい はい はい", "はい"},
      {"ครับ ครับ ครับ", "ครับ"},
      {"  a \n\t b\u3000 ", "a b"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(collapse_repeated_words(in), out) << in;
}

TEST(Fillers, Patterns) {
  // Thirteen patterns apply without a language. English adds three and German two. The key must
  // match exactly, so "EN" and "eng" add none.
  EXPECT_EQ(builtin_filler_patterns(std::nullopt).size(), 13u);
  EXPECT_EQ(builtin_filler_patterns("en").size(), 16u);
  EXPECT_EQ(builtin_filler_patterns("de").size(), 15u);
  EXPECT_EQ(builtin_filler_patterns("EN").size(), 13u);
  EXPECT_EQ(builtin_filler_patterns("eng").size(), 13u);
  const std::string uh = filler_pattern("uh").source();
  // The pattern starts with the case-insensitive flag and ends with one optional comma or stop,
  // which is how a filler takes its own mark along.
  EXPECT_EQ(uh.substr(0, 4), "(?i)");
  EXPECT_EQ(uh.substr(uh.size() - 5), "[,.]?");
  // The filler stands between two groups that check its neighbours, which keeps "uh" from matching
  // inside a longer word.
  EXPECT_NE(uh.find(")uh(?"), std::string::npos);
  // Language patterns follow the base ones, so the last pattern for English belongs to its own
  // list.
  EXPECT_NE(builtin_filler_patterns("en").back().source().find(")eh(?"), std::string::npos);
  // The dot is escaped; unescaped it would match any character, and "a.b" would also remove "axb".
  EXPECT_NE(custom_filler_pattern("a.b")->source().find(")a\\.b(?"), std::string::npos);
  EXPECT_FALSE(custom_filler_pattern("").has_value());
  EXPECT_FALSE(custom_filler_pattern("   ").has_value());
}

// The key is the part before the first hyphen or underscore. A translated run gets "en", and an
// unknown language has no key at all, which leaves only the base fillers.
TEST(Fillers, LanguageKey) {
  EXPECT_EQ(RunLanguage::tagged("de-DE").key(), "de");
  EXPECT_EQ(RunLanguage::tagged("fr_CA").key(), "fr");
  EXPECT_EQ(RunLanguage::tagged("en").key(), "en");
  EXPECT_EQ(RunLanguage::translated_to_english().key(), "en");
  EXPECT_EQ(RunLanguage::unknown().key(), std::nullopt);
}

// The flag asks for the next letter to be capitalised. A segment without letters passes it on
// still set; the first letter uses it up, here turning one sharp s into two capitals, and later
// segments are appended unchanged.
TEST(Fillers, AppendSegmentCarriesTheFlag) {
  std::string out;
  bool flag = true;
  append_segment(out, " ... ", flag);
  EXPECT_TRUE(flag);
  append_segment(out, "ßa", flag);
  EXPECT_FALSE(flag);
  append_segment(out, " b", flag);
  EXPECT_EQ(out, " ... SSa b");
}

}  // namespace
}  // namespace velto::text
