// Hex text: two digits a byte, small letters unless asked for capitals, read
// back in either case, anything else refused.
#include "utils/hex.hpp"

#include <gtest/gtest.h>

#include <array>

namespace velto::utils {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Hex, WritesTwoDigitsAByte) {
  const std::array<std::uint8_t, 5> bytes{0x00, 0x0F, 0xA5, 0x10, 0xFF};
  EXPECT_EQ(to_hex(bytes), "000fa510ff");
  EXPECT_EQ(to_hex(bytes, HexCase::Upper), "000FA510FF");
  EXPECT_EQ(to_hex({}), "");
  std::string out = "dpapi:";
  append_hex(out, bytes);
  EXPECT_EQ(out, "dpapi:000fa510ff");
}

TEST(Hex, ReadsEitherCaseAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    std::optional<Bytes> bytes;
  };
  const Case cases[] = {
      {"000fa510ff", Bytes{0x00, 0x0F, 0xA5, 0x10, 0xFF}},
      {"000FA510FF", Bytes{0x00, 0x0F, 0xA5, 0x10, 0xFF}},
      {"aB", Bytes{0xAB}},
      {"", Bytes{}},
      {"abc", std::nullopt},   // odd length
      {"0g", std::nullopt},    // not a digit
      {"0 ", std::nullopt},
      {"-1", std::nullopt},
      {"\xC3\xA4", std::nullopt},
      {"/0", std::nullopt},  // the bytes just beside each range of digits
      {"9:", std::nullopt},
      {"@0", std::nullopt},
      {"G0", std::nullopt},
      {"`0", std::nullopt},
      {"g0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(from_hex(c.text), c.bytes) << '"' << c.text << '"';
}

}  // namespace
}  // namespace velto::utils
