// The tidy hints: spans of a Chinese text that sound like a custom word.
#include <gtest/gtest.h>

#include "quib_sync/hints.hpp"

using namespace velto;
using Hints = std::vector<std::pair<std::string, std::string>>;

// Feeds select_hints a text and custom words and checks the pairs it returns, each a span of the
// text followed by the word it sounds like. A word is passed over if it has a single character,
// contains anything but Chinese characters, or is longer than the text.
TEST(TidyHints, SelectionTable) {
  const struct {
    const char* name;
    const char* text;
    std::vector<std::string> words;
    Hints expected;
  } cases[] = {
      {"homophone span", "我跟林智玲吃飯", {"林志玲"}, {{"林智玲", "林志玲"}}},
      {"one-character word", "智", {"志"}, {}},
      {"word with a Latin letter", "林智玲A", {"林志A"}, {}},
      {"word with a digit", "林智2", {"林志2"}, {}},
      {"word with kana", "林智の", {"林志の"}, {}},
      {"written correctly and nowhere else", "我跟林志玲吃飯", {"林志玲"}, {}},
      {"word longer than the text", "林智", {"林志玲"}, {}},
      {"same span twice gives one hint", "林智玲和林智玲", {"林志玲"}, {{"林智玲", "林志玲"}}},
      {"a character with no shared reading", "林志山", {"林志玲"}, {}},
      {"words in list order", "智明與林智玲", {"林志玲", "志明"}, {{"林智玲", "林志玲"}, {"智明", "志明"}}},
      {"trimmed word", "林智玲", {"  林志玲 "}, {{"林智玲", "林志玲"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(quib_context::select_hints(c.text, c.words), c.expected) << c.name;
}

TEST(TidyHints, StopsAtTenLeftmostHintsOfTheEarliestWords) {
  // Twelve different spans that all sound like 志明 (zhi ming).
  const std::string text = "智明治明制明致明置明至明紙明之明知明直明";
  // 志明 takes all ten places, so 智明, later in the list, gets none.
  const auto hints = quib_context::select_hints(text, {"志明", "智明"});
  ASSERT_EQ(hints.size(), 10u);
  // Tones don't matter: 紙, 之, 知 and 直 differ from 志 in tone and still match.
  const char* first[] = {"智明", "治明", "制明", "致明", "置明", "至明", "紙明", "之明", "知明", "直明"};
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(hints[i].first, first[i]);
    EXPECT_EQ(hints[i].second, "志明");
  }
}
