// The byte-level string helpers: only ASCII letters change case, every other
// byte (UTF-8 sequences too) stays as it is.
#include "utils/strings.hpp"

#include <gtest/gtest.h>

namespace velto::utils {
namespace {

TEST(Strings, AsciiCaseFolding) {
  struct Case {
    std::string_view a, b;
    std::string_view a_lower;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Type", "content-type", "content-type", true},
      {"ALLOW", "allow", "allow", true},
      {"azAZ09@[`{", "AZaz09@[`{", "azaz09@[`{", true},  // the bytes beside the letters stay
      {"\xC3\x84rger", "\xC3\xA4rger", "\xC3\x84rger", false},  // U+00C4 is not U+00E4 here
      {"deny", "denY ", "deny", false},
      {"", "", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower_ascii(c.a), c.a_lower) << c.a;
    EXPECT_EQ(equal_ascii_nocase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equal_ascii_nocase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  static_assert(to_lower_ascii('Q') == 'q' && to_lower_ascii('\xC3') == '\xC3');
}

TEST(Strings, TrimTakesTheWhiteSpaceItIsGiven) {
  struct Case {
    std::string_view in, space, out;
  };
  const Case cases[] = {
      {" \t\r\n x y \v\f", kAsciiSpace, "x y"},
      {" \t bytes=0-1 \t", " \t", "bytes=0-1"},
      {"\r\n 5 \r\n", " \t", "\r\n 5 \r\n"},  // header white space: no line ends
      {"  42  ", " ", "42"},
      {" \t ", " \t", ""},
      {"", kAsciiSpace, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in, c.space), c.out) << '"' << c.in << '"';
  EXPECT_EQ(trim("\t x \n"), "x");
}

}  // namespace
}  // namespace velto::utils
