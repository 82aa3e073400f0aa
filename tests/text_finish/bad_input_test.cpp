// Hostile input: invalid UTF-8, a megabyte of text, regular-expression syntax
// in the user's lists, empty lists.

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio_toolkit/text/custom_words.hpp"
#include "audio_toolkit/text/fillers.hpp"
#include "audio_toolkit/text/language_guess.hpp"
#include "audio_toolkit/text/unicode.hpp"

namespace velto::text {
namespace {

// UTF-8 bytes of U+FFFD, the character that stands in for bytes that do not decode. One copy is
// expected for each rejected run of bytes, so the number of copies in an expected string shows how
// the decoder split the bad input.
const std::string kFffd = "\xEF\xBF\xBD";

// Two levels of check: every input goes through four transformations whose results need only be
// valid UTF-8, then a few inputs have their exact result pinned.
TEST(BadInput, InvalidUtf8IsReplaced) {
  // Covers a byte that can't start a sequence, sequences cut off after one, two and three bytes,
  // an encoded surrogate, an overlong form and a value above U+10FFFF. The last entry gives its
  // length, 3 + 1 + 6 = 10, because a string built from a plain literal would end at the NUL.
  const std::vector<std::string> inputs{
      "kubernetes \xFF\xFE ok", "uh \xC3", "\xE2\x82", "\xF0\x9F\x98", "\xED\xA0\x80 surrogate",
      "\xC0\xAF overlong", "ok \xF5\x80\x80\x80", std::string("nul\0inside", 10),
  };
  // The word list carries a bad byte of its own, so invalid data reaches the matcher from both
  // arguments.
  const std::vector<std::string> words{"Kubernetes", "bad\xFF"};
  for (const std::string& in : inputs) {
    const std::string a = apply_custom_words(in, words, 0.18);
    const std::string b = remove_filler_words(in, RunLanguage::tagged("en"), std::nullopt, true);
    const std::string c = collapse_repeated_words(in);
    // Here the filler list holds a lone bad byte. With no language and a custom list set, no
    // built-in filler takes part.
    const std::string d = remove_filler_words(in, RunLanguage::unknown(), std::vector<std::string>{"\xFF", "ok"}, true);
    for (const std::string* out : {&a, &b, &c, &d}) EXPECT_TRUE(unicode::is_valid_utf8(*out)) << in;
    (void)guess_language_from_text(in, {});
  }
  // The replacement characters form a word without letters, which the
  // two-word window takes as its suffix.
  EXPECT_EQ(apply_custom_words("kubernetes \xFF\xFE ok", words, 0.18), "Kubernetes" + kFffd + kFffd + " ok");
  // "\xFF," has an empty match form, so the one-word and two-word windows both compare
  // "kubernetes" and both score 0. The larger window wins the tie, which is why the space
  // disappears and the suffix, comma included, lands directly behind the replacement.
  EXPECT_EQ(apply_custom_words("kubernetes \xFF, ok", words, 0.18), "Kubernetes" + kFffd + ", ok");
  // A cut-off sequence becomes one U+FFFD however many of its bytes were present: two bytes here,
  // three in the next case.
  EXPECT_EQ(collapse_repeated_words("a\xE2\x82 b"), "a" + kFffd + " b");
  EXPECT_EQ(unicode::to_valid_utf8("\xF0\x9F\x98!"), kFffd + "!");
  // A0 can't follow ED, so the sequence fails at its first byte and each of the three bytes is
  // replaced separately.
  EXPECT_EQ(unicode::to_valid_utf8("\xED\xA0\x80"), kFffd + kFffd + kFffd);
  // A U+FFFD already in the text is valid and passes through unchanged.
  EXPECT_EQ(unicode::to_valid_utf8("ok " + kFffd), "ok " + kFffd);
}

TEST(BadInput, RandomBytesNeverBreakTheOutput) {
  // With a fixed seed and plain modulo on the raw generator output, the same inputs are built on
  // every platform.
  std::mt19937 rng(5);
  // Whole characters are mixed with fragments that can also join up: "\xC3" followed by "\xA4"
  // makes a valid letter, while either one alone is invalid.
  const std::string pieces[] = {"a", "B", " ", ",", ".", "uh", "\xC3", "\xA4", "\xE2\x82", "\xF0\x9F", "\xFF",
                                "\xED\xA0\x80", "\xE6\xBC\xA2", "\xC3\x9F", "\n", "&"};
  for (int round = 0; round < 2000; ++round) {
    std::string in;
    // Between 0 and 23 pieces, so the empty string can come up too.
    const int n = static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) in += pieces[rng() % std::size(pieces)];
    // The input doubles as a custom word and, further down, as a filler, so the same broken bytes
    // are searched for and searched in. The loose threshold of 0.5 lets more replacements happen.
    const std::vector<std::string> words{in, "ab", "R&D"};
    EXPECT_TRUE(unicode::is_valid_utf8(apply_custom_words(in, words, 0.5)));
    EXPECT_TRUE(unicode::is_valid_utf8(remove_filler_words(in, RunLanguage::tagged("de"), std::nullopt, true)));
    EXPECT_TRUE(unicode::is_valid_utf8(remove_filler_words(in, RunLanguage::unknown(), words, true)));
    EXPECT_TRUE(unicode::is_valid_utf8(collapse_repeated_words(in)));
    (void)custom_word_forms(in, 0);
    (void)split_affixes(in);
  }
}

TEST(BadInput, MegabyteOfText) {
  // The trailing space keeps repeated copies apart. One copy exercises a filler at the sentence
  // start, a correction, a filler in the middle and a word said three times.
  const std::string sentence = "Um, so we deploy kubernetes on the cluster, uh, every every every day. ";
  std::string big;
  while (big.size() < (1u << 20)) big += sentence;
  // The text grows by whole sentences until it reaches 1 MiB, so this division leaves no
  // remainder.
  const std::size_t sentences = big.size() / sentence.size();
  const std::string corrected = apply_custom_words(big, {"Kubernetes"}, 0.18);
  const std::string cleaned =
      collapse_repeated_words(remove_filler_words(corrected, RunLanguage::tagged("en"), std::nullopt, true));
  std::size_t count = 0;
  // The phrase needs the capital S, the corrected word, no fillers and a single "every", so it is
  // found only where every step worked on that copy. Advancing by one position can't skip an
  // occurrence.
  for (std::size_t p = cleaned.find("So we deploy Kubernetes on the cluster, every day."); p != std::string::npos;
       p = cleaned.find("So we deploy Kubernetes on the cluster, every day.", p + 1)) {
    ++count;
  }
  EXPECT_EQ(count, sentences);
  EXPECT_TRUE(guess_language_from_text(big, {}).has_value());
}

TEST(BadInput, RegexSyntaxInUserLists) {
  const std::vector<std::string> syntax{".*", "(", ")", "[", "\\", "a+b", "c++", "?", "|", "$", "^", "{2}", "\\d"};
  // Each entry must yield a usable pattern; an unescaped "(" or "[" would not compile.
  for (const std::string& w : syntax) EXPECT_TRUE(custom_filler_pattern(w).has_value()) << w;
  // As patterns these would match almost everything; as literals nothing here.
  const std::string text = "ab aab abbb 5 d xy done (x)";
  EXPECT_EQ(remove_filler_words(text, RunLanguage::unknown(), syntax, true), text);
  // Removal leaves the spaces on both sides of the filler. Joining them is the work of
  // collapse_repeated_words, which is not called here.
  EXPECT_EQ(remove_filler_words("see a+b now", RunLanguage::unknown(), std::vector<std::string>{"a+b"}, true),
            "see  now");
  // A filler made only of punctuation goes when letters touch it on both sides. The "(" and ")" in
  // the text above have a space or the end of the text on their outer side and stay.
  EXPECT_EQ(remove_filler_words("x|y", RunLanguage::unknown(), std::vector<std::string>{"|"}, true), "xy");
  // Custom words are never patterns: ".*" has no form, "a+b" is "ab".
  EXPECT_EQ(apply_custom_words("x ab y", syntax, 0.18), "x a+b y");
}

TEST(BadInput, EmptyLists) {
  const std::string text = " uh  kubernetes ";
  // An empty list returns the text untouched, double spaces included, whereas a list with entries
  // normalises spacing.
  EXPECT_EQ(apply_custom_words(text, {}, 0.18), text);
  // A list that is set but empty replaces the built-in fillers with nothing, so even "uh" stays.
  // On the next line nullopt selects the built-ins.
  EXPECT_EQ(remove_filler_words(text, RunLanguage::tagged("en"), std::vector<std::string>{}, true), text);
  EXPECT_EQ(remove_filler_words("", RunLanguage::tagged("en"), std::nullopt, true), "");
  // The list is not empty here, but its one word has no form to compare with.
  EXPECT_EQ(apply_custom_words("kubernetes", {""}, 0.18), "kubernetes");
}

// A word is replaced only if its score is below the threshold. An exact match scores 0, which is
// not below -1, and any comparison with NaN is false.
TEST(BadInput, OddThresholds) {
  const std::vector<std::string> words{"Kubernetes"};
  EXPECT_EQ(apply_custom_words("kubernetes", words, -1.0), "kubernetes");
  EXPECT_EQ(apply_custom_words("kubernetes", words, std::numeric_limits<double>::quiet_NaN()), "kubernetes");
  EXPECT_EQ(apply_custom_words("kubernetes", words, std::numeric_limits<double>::infinity()), "Kubernetes");
  // An infinite threshold does not lift the length limit: 1 against 10 characters differs by 9,
  // and at most max(0.25 * 10, 2) = 2.5 is allowed.
  EXPECT_EQ(apply_custom_words("x", words, std::numeric_limits<double>::infinity()), "x");
}

}  // namespace
}  // namespace velto::text
