// Text language guess through the identifier interface, with a scripted
// identifier.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio_toolkit/text/language_guess.hpp"

namespace velto::text {
namespace {

// Returns the scripted answer whatever the text or the allowed list, and records how it was
// called. Tests can therefore tell what guess_language_from_text does itself from what the
// identifier decides.
class FakeIdentifier final : public TextLanguageIdentifier {
 public:
  // The transparent comparator lets find take a string_view without building a string. "ceb" is
  // included as a language that has no two-letter code.
  std::set<std::string, std::less<>> known{"eng", "deu", "fra", "cmn", "ceb"};
  std::optional<IdentifiedLanguage> answer;
  // Mutable because detect is const in the interface but has to record its calls.
  mutable int calls = 0;
  mutable std::vector<std::string> last_allowed;

  bool knows(std::string_view code) const override { return known.find(code) != known.end(); }
  std::optional<IdentifiedLanguage> detect(std::string_view, std::span<const std::string> allowed) const override {
    ++calls;
    // Copied because a span only refers to the caller's storage, which may be gone when the test
    // looks at the list.
    last_allowed.assign(allowed.begin(), allowed.end());
    return answer;
  }
};

TEST(LanguageGuess, TagToIdentifierLanguage) {
  FakeIdentifier id;
  struct Row {
    std::string tag;
    std::optional<std::string> expected;
  };
  // Outer spaces and case are ignored, and anything from the separator on is dropped. Two-letter
  // codes are mapped to three-letter ones, while "fra" and "DEU" already are such codes. "it" is a
  // real language code but fails because this identifier doesn't know Italian.
  const std::vector<Row> rows{
      {"en-US", "eng"}, {" de_CH ", "deu"}, {"ZH-hant", "cmn"}, {"zh", "cmn"}, {"fra", "fra"},
      {"DEU", "deu"},   {"yue", std::nullopt}, {"x", std::nullopt}, {"english", std::nullopt},
      {"qq", std::nullopt}, {"", std::nullopt}, {"it", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(detector_language_for_tag(row.tag, id), row.expected) << row.tag;
}

TEST(LanguageGuess, CandidatesRestrictTheIdentifier) {
  FakeIdentifier id;
  id.answer = IdentifiedLanguage{"deu", 0.97};
  const std::vector<std::string> tags{"en-US", "de_CH", "yue"};
  EXPECT_EQ(guess_language_from_text("Das ist ein Satz.", tags, id), "de");
  // The unknown tag is dropped without discarding the others, and the order of the tags is kept.
  EXPECT_EQ(id.last_allowed, (std::vector<std::string>{"eng", "deu"}));
}

// The identifier works with "cmn", but callers get "zh", so the mapping has to work in both
// directions.
TEST(LanguageGuess, MandarinAnswersZh) {
  FakeIdentifier id;
  id.answer = IdentifiedLanguage{"cmn", 0.99};
  const std::vector<std::string> tags{"ZH-hant"};
  EXPECT_EQ(guess_language_from_text("我们今天去公园散步", tags, id), "zh");
  EXPECT_EQ(id.last_allowed, (std::vector<std::string>{"cmn"}));
}

// If every tag is dropped, passing on the empty list would mean no restriction and could return a
// language the caller did not ask for. The call count shows that the identifier isn't run at all.
TEST(LanguageGuess, OnlyUnknownTagsAnswerNothingWithoutRunning) {
  FakeIdentifier id;
  id.answer = IdentifiedLanguage{"eng", 1.0};
  const std::vector<std::string> tags{"yue", "x"};
  EXPECT_EQ(guess_language_from_text("This is clearly English text.", tags, id), std::nullopt);
  EXPECT_EQ(id.calls, 0);
}

TEST(LanguageGuess, EmptyCandidateListIsUnrestricted) {
  FakeIdentifier id;
  id.answer = IdentifiedLanguage{"fra", 0.95};
  EXPECT_EQ(guess_language_from_text("Bonjour tout le monde", {}, id), "fr");
  EXPECT_EQ(id.calls, 1);
  // The identifier sees an empty list as well, so empty has the same meaning on both sides of the
  // interface.
  EXPECT_TRUE(id.last_allowed.empty());
}

TEST(LanguageGuess, ConfidenceMustExceedTheLimit) {
  FakeIdentifier id;
  struct Row {
    double confidence;
    std::optional<std::string> expected;
  };
  // The limit itself is excluded: 0.9 gives nothing, while 0.9000001 is enough.
  for (const Row& row : std::vector<Row>{{0.9, std::nullopt}, {0.5, std::nullopt}, {0.9000001, "en"}, {1.0, "en"}}) {
    id.answer = IdentifiedLanguage{"eng", row.confidence};
    EXPECT_EQ(guess_language_from_text("text", {}, id), row.expected) << row.confidence;
  }
  id.answer = std::nullopt;
  EXPECT_EQ(guess_language_from_text("text", {}, id), std::nullopt);
}

// Even a confident answer is withheld when it can't be given as a two-letter code.
TEST(LanguageGuess, LanguageWithoutTwoLetterCodeAnswersNothing) {
  FakeIdentifier id;
  id.answer = IdentifiedLanguage{"ceb", 0.99};
  EXPECT_EQ(guess_language_from_text("Maayong buntag", {}, id), std::nullopt);
}

}  // namespace
}  // namespace velto::text
