// The CLD2 identifier on real sentences.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_toolkit/text/language_guess.hpp"

namespace velto::text {
namespace {

// The German and English texts say the same thing, so the tests compare languages rather than
// subjects. Changing the first sentence of either also moves the cut points in the mixed-text
// test.
const std::string kGerman =
    "Gestern Abend sind wir mit den Kindern in den Stadtpark gegangen, weil das Wetter so schön war. "
    "Danach haben wir noch bei meiner Schwester gegessen und über den nächsten Urlaub gesprochen.";
const std::string kEnglish =
    "Yesterday evening we took the children to the city park because the weather was so nice. "
    "Afterwards we had dinner at my sister's house and talked about our next holiday.";

TEST(Cld2Guess, RealSentences) {
  // One tag uses a hyphen and one an underscore, both with a region. Answers come back as the bare
  // two-letter code.
  const std::vector<std::string> en_de{"en-US", "de_CH"};
  EXPECT_EQ(guess_language_from_text(kGerman, en_de), "de");
  EXPECT_EQ(guess_language_from_text(kEnglish, en_de), "en");
  // An empty list means no restriction, not that no language is allowed.
  EXPECT_EQ(guess_language_from_text(kGerman, {}), "de");
  EXPECT_EQ(guess_language_from_text(kEnglish, {}), "en");
  const std::vector<std::string> zh{"zh-Hans"};
  EXPECT_EQ(guess_language_from_text("昨天晚上我们带着孩子去了城市公园，因为天气非常好。之后我们在姐姐家吃了晚饭，聊了下一次的假期。", zh),
            "zh");
}

// With French as the only candidate, German text must give no answer, neither "fr" as the nearest
// allowed language nor "de" from outside the list.
TEST(Cld2Guess, RestrictionExcludesOtherLanguages) {
  const std::vector<std::string> fr{"fr"};
  EXPECT_EQ(guess_language_from_text(kGerman, fr), std::nullopt);
}

TEST(Cld2Guess, ShortOrMixedTextIsNotConfident) {
  EXPECT_EQ(guess_language_from_text("Um, hello", {}), std::nullopt);
  EXPECT_EQ(guess_language_from_text("", {}), std::nullopt);
  // Both counts are bytes. The umlaut takes two, so 96 ends right after "war." without splitting a
  // character; 90 takes the first English sentence and one letter more. The halves are about
  // equal, so neither language dominates.
  EXPECT_EQ(guess_language_from_text(kGerman.substr(0, 96) + " " + kEnglish.substr(0, 90), {}), std::nullopt);
}

// The identifier is asked with three-letter codes. Mandarin is "cmn" while "yue" is unknown to it,
// so the tag "yue" maps to nothing. In "ZH-hant" case is ignored and the script part dropped
// before the mapping.
TEST(Cld2Guess, KnownLanguages) {
  const TextLanguageIdentifier& id = default_language_identifier();
  EXPECT_TRUE(id.knows("eng"));
  EXPECT_TRUE(id.knows("deu"));
  EXPECT_TRUE(id.knows("cmn"));
  EXPECT_FALSE(id.knows("yue"));
  EXPECT_EQ(detector_language_for_tag("yue"), std::nullopt);
  EXPECT_EQ(detector_language_for_tag("ZH-hant"), "cmn");
}

}  // namespace
}  // namespace velto::text
