#include "utils/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using velto::utils::append_utf8;
using velto::utils::is_valid_utf8;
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

}  // namespace
