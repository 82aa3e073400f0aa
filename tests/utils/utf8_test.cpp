#include "utils/utf8.hpp"
#include "utils/quote.hpp"

#include <gtest/gtest.h>

namespace {

using velto::utils::append_utf8;
using velto::utils::is_valid_utf8;
using velto::utils::quote_bounded;
using velto::utils::to_valid_utf8;

constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(Utf8, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = kFffd;
  const Case cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                   // overlong lead bytes are never valid
      {"\xED\xA0\x80", r + r + r},           // an encoded surrogate
      {"\xE2\x82", r},                       // cut short: one subpart
      {"a\xE2\x82z", "a" + r + "z"},
      {"\xF4\x90\x80\x80", r + r + r + r},   // above U+10FFFF
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, AppendWritesScalarValuesAndReplacesTheRest) {
  std::string s;
  for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    append_utf8(s, c);
  }
  EXPECT_EQ(s, std::string("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80") + kFffd + kFffd);
}

// Outside text quoted in an answer or a log line: cut after the bound, on a
// character boundary, with an ellipsis; a text within the bound unchanged.
TEST(Utf8, QuotedTextIsCutAfterTheBoundBetweenCharacters) {
  const std::string e = "\xE2\x80\xA6";
  const std::string euro = "\xE2\x82\xAC";
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc" + e},
      {euro + euro + euro, 3, euro + euro + euro},       // three characters, nine bytes
      {euro + euro + euro + "x", 2, euro + euro + e},    // never half a character
      {"a\xFF\xFF" "bc", 3, "a\xFF\xFF" + e},            // ill-formed bytes count, kept as they were
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80" + e},
      {"abc", 0, e},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_bounded(c.in, c.limit), c.out) << c.in << " / " << c.limit;

  // The default bound: a megabyte becomes its first hundred characters.
  const std::string big = "model-" + std::string(1 << 20, 'a');
  const std::string q = quote_bounded(big);
  EXPECT_EQ(q, big.substr(0, velto::utils::kQuoteChars) + e);
  EXPECT_EQ(quote_bounded(std::string(velto::utils::kQuoteChars, 'a')), std::string(velto::utils::kQuoteChars, 'a'));
}

}  // namespace
