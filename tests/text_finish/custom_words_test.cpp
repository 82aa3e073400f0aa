// Custom-word correction: the cases that define the behaviour, with rows in
// German, Cyrillic, Han, Japanese and Thai text beside English.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_toolkit/text/custom_words.hpp"

namespace velto::text {
namespace {

struct Row {
  const char* name;
  std::string text;
  std::vector<std::string> words;
  std::string expected;
  // Last in the struct so that a row can leave it out and run with the default threshold.
  double threshold = kDefaultWordCorrectionThreshold;
};

TEST(CustomWords, Table) {
  const std::vector<std::string> k8s{"Kubernetes"};
  // Some rows rest on arithmetic. "smit" is 1 edit of 5 from "smith", 0.2, and equal sound keys
  // lower that to 0.06. "kubernetis" and "kubernetas" are both one edit of 10 away with the same
  // key, so list order decides. "go" and "gogogo" both score 0, so window size decides.
  // "kübernetes" is also one edit of 10 away, yet must stay, because a letter outside ASCII keeps
  // a word from being compared.
  const std::vector<Row> rows{
      // English
      {"exact match keeps the full stop", "we use kubernetes.", k8s, "we use Kubernetes."},
      {"all caps gives the upper form", "KUBERNETES rocks", k8s, "KUBERNETES rocks"},
      {"sound-alike lowers the score", "smit said", {"Smith"}, "Smith said"},
      {"two-word window", "talk to jon smyth", {"Jon Smith"}, "talk to Jon Smith"},
      {"ampersand form", "the R and D team", {"R&D"}, "the R&D team"},
      {"window never spans a suffix", "Open A.I. released", {"OpenAI"}, "OpenAI. released"},
      {"comma blocks joining", "jon, smyth", {"Jon Smith"}, "jon, smyth"},
      {"no match normalises spacing", "a  b\nc", {"zzzzzz"}, "a b c"},
      {"threshold 0 replaces nothing", "we use kubernetes", k8s, "we use kubernetes", 0.0},
      {"capital first letter", "Smyth said", {"smith"}, "Smith said"},
      {"stored case kept", "buy an iphone", {"iPhone"}, "buy an iPhone"},
      {"earlier word wins a tie", "kubernetes", {"kubernetis", "kubernetas"}, "kubernetis"},
      {"larger window wins a tie", "go go go", {"go", "gogogo"}, "gogogo"},
      {"lone ampersand", "rock and roll And more", {"&"}, "rock & roll & more"},
      {"one-character forms are not candidates", "I got a grade A today", {"A+"}, "I got a grade A today"},
      {"empty and punctuation-only words", "hello  world", {"", "!!!"}, "hello world"},
      {"50-character window is compared", std::string(50, 'q'), {std::string(50, 'q') + "!"},
       std::string(50, 'q') + "!"},
      {"51-character window is not", std::string(51, 'q'), {std::string(51, 'q') + "!"}, std::string(51, 'q')},
      // German
      {"umlaut inside a word blocks", "wir nutzen kübernetes", k8s, "wir nutzen kübernetes"},
      {"accented custom word never used", "grüße aus zürich", {"Zürich"}, "grüße aus zürich"},
      {"German sentence", "Ärger mit kubernetes.", k8s, "Ärger mit Kubernetes."},
      // Cyrillic
      {"Cyrillic sentence", "мы используем kubernetes.", k8s, "мы используем Kubernetes."},
      {"Cyrillic look-alike letter blocks", "ask smіth", {"Smith"}, "ask smіth"},
      {"Cyrillic custom word never used", "кубернетес  тут", {"Кубернетес"}, "кубернетес тут"},
      // Han
      {"Latin glued to Han is not corrected", "用kubernetes部署", k8s, "用kubernetes部署"},
      {"Han sentence with spaces", "在 kubernetes 上部署", k8s, "在 Kubernetes 上部署"},
      // Japanese
      {"ideographic space separates words", "kubernetes\u3000を使う", k8s, "Kubernetes を使う"},
      {"Latin glued to kana is not corrected", "kubernetesを使う", k8s, "kubernetesを使う"},
      // Thai
      {"Thai sentence", "ใช้ kubernetes ครับ", k8s, "ใช้ Kubernetes ครับ"},
      {"Latin glued to Thai is not corrected", "ใช้kubernetes", k8s, "ใช้kubernetes"},
      // Unicode white space
      {"no-break space separates words", "talk to jon\u00A0smyth", {"Jon Smith"}, "talk to Jon Smith"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(apply_custom_words(row.text, row.words, row.threshold), row.expected) << row.name;
  }
}

// Tabs, line breaks and outer spaces survive only because the empty list skips the splitting and
// joining that any other list brings.
TEST(CustomWords, EmptyListReturnsTextByteForByte) {
  const std::string text = "  keep \t this\n  spacing ";
  EXPECT_EQ(apply_custom_words(text, {}, 0.18), text);
}

// With a custom word present the result is built from the words found, so white space alone, the
// ideographic space included, leaves an empty string.
TEST(CustomWords, TextWithoutWordsGivesEmpty) {
  EXPECT_EQ(apply_custom_words(" \n\t\u3000", {"Kubernetes"}, 0.18), "");
  EXPECT_EQ(apply_custom_words("", {"Kubernetes"}, 0.18), "");
}

TEST(CustomWords, Forms) {
  using F = std::vector<CustomWordForm>;
  // An ampersand gives two forms, one without it and one with it spoken as "and". The second
  // argument comes back unchanged as the index of each form.
  EXPECT_EQ(custom_word_forms("R&D", 3), (F{{"rd", 3}, {"randd", 3}}));
  EXPECT_EQ(custom_word_forms("Open AI", 0), (F{{"openai", 0}}));
  // Dropping the ampersand leaves nothing here, so only the spoken form remains.
  EXPECT_EQ(custom_word_forms("&", 1), (F{{"and", 1}}));
  EXPECT_EQ(custom_word_forms("&&", 2), (F{{"andand", 2}}));
  EXPECT_EQ(custom_word_forms("AT&T", 0), (F{{"att", 0}, {"atandt", 0}}));
  // A letter outside ASCII leaves the word without any form. The custom word is then skipped, not
  // compared by its remaining letters.
  EXPECT_EQ(custom_word_forms("Zürich", 0), F{});
  EXPECT_EQ(custom_word_forms("Кубернетес", 0), F{});
  EXPECT_EQ(custom_word_forms("", 0), F{});
  EXPECT_EQ(custom_word_forms("!!!", 0), F{});
  // Without the plus only "a" is left, and a form of one character is dropped. Otherwise any
  // single "a" in a text would match it exactly.
  EXPECT_EQ(custom_word_forms("A+", 0), F{});
  EXPECT_EQ(custom_word_forms("K8s", 5), (F{{"k8s", 5}}));
}

TEST(CustomWords, Affixes) {
  EXPECT_EQ(split_affixes("«Hallo»,"), (Affixes{"«", "»,"}));
  // The accented letter counts as part of the word, so the suffix is only the question mark.
  EXPECT_EQ(split_affixes("¿Qué?"), (Affixes{"¿", "?"}));
  // A word without letters or digits is reported whole as both prefix and suffix. The non-empty
  // suffix keeps it from being joined to the word after it.
  EXPECT_EQ(split_affixes("..."), (Affixes{"...", "..."}));
  EXPECT_EQ(split_affixes("word"), (Affixes{"", ""}));
  EXPECT_EQ(split_affixes("「東京」"), (Affixes{"「", "」"}));
}

TEST(CustomWords, PhoneticKeyIsNotCutToFour) {
  // The letters b, r, n, t and s give 1, 6, 5, 3 and 2, and vowels give nothing. Classic Soundex
  // would stop at "k165", where long words differing only near the end look equal.
  EXPECT_EQ(phonetic_key("kubernetes"), "k16532");
  // Short keys are padded with zeros to four characters. The h adds no digit, so "smith" and
  // "smit" share a key.
  EXPECT_EQ(phonetic_key("smith"), "s530");
  EXPECT_EQ(phonetic_key("smit"), "s530");
  // S and c have the same code and only an h between them, so they count once: 2, then 6, 1 and 3
  // for r, f and t.
  EXPECT_EQ(phonetic_key("ashcraft"), "a2613");
  EXPECT_EQ(phonetic_key("jonsmith"), phonetic_key("jonsmyth"));
  EXPECT_EQ(phonetic_key("a"), "a000");
}

TEST(CustomWords, DistanceCountsScalarValues) {
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3u);
  // The added character is three bytes long but counts as one edit. A distance in bytes would give
  // 3.
  EXPECT_EQ(levenshtein("日本", "日本語"), 1u);
  EXPECT_EQ(levenshtein("", "abc"), 3u);
  EXPECT_EQ(match_form("Open-AI’s 42!"), "openais42");
  // One character becomes two in lower case, an i and a combining dot, so a match form can be
  // longer than its word.
  EXPECT_EQ(match_form("İ"), "i\u0307");
}

}  // namespace
}  // namespace velto::text
