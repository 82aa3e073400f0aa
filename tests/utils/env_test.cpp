/*
 * Checks which values of an environment variable switch a flag on, and which byte sequences pass
 * as UTF-8.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "utils/env.hpp"

using velto::utils::env_flag_enabled;

TEST(EnvFlag, ValuesTable) {
  struct Case {
    // Unset and empty are separate cases, since setenv with "" still leaves a variable that
    // exists.
    const char* value;  // nullptr = unset
    bool enabled;
  } cases[] = {
      {nullptr, false}, {"", false},       {"   ", false},   {"0", false},    {"no", false},
      {"off", false},   {" Off ", false},  {"FALSE", false}, {"\tNo\n", false}, {"1", true},
      {"true", true},   {"TRUE", true},    {"yes", true},    {"on", true},     {"2", true},
      {"x", true},      {"0 0", true},     {"\xC2\xA0off\xC2\xA0", false},
      {"\xff", false},  {"on\xc3", false},
  };
  // Case and surrounding white space do not matter, a UTF-8 no-break space included, so "\tNo\n"
  // is off. Inner space does: "0 0" is on. Malformed UTF-8 is off, even in "on\xc3".
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("VELTO_TEST_FLAG", c.value, 1);
    else
      ::unsetenv("VELTO_TEST_FLAG");
    EXPECT_EQ(env_flag_enabled("VELTO_TEST_FLAG"), c.enabled) << (c.value ? c.value : "<unset>");
  }
  ::unsetenv("VELTO_TEST_FLAG");
}

TEST(Utf8, Validity) {
  using velto::utils::is_valid_utf8;
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  // A three-byte character, U+5E33, followed by a four-byte one, U+1F600.
  EXPECT_TRUE(is_valid_utf8("\xE5\xB8\xB3\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  // These bytes would decode to U+110000, one past the last code point.
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE5\xB8"));          // truncated
}
