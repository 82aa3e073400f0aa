#pragma once
// Bytes as hexadecimal text and back: two digits a byte, high nibble first.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::utils {

enum class HexCase { Lower, Upper };

// The value (0 to 15) of a hexadecimal digit of either case; -1 for any
// other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends two digits per byte ("00ff10"; "00FF10" with HexCase::Upper).
void append_hex(std::string& out, std::span<const std::uint8_t> bytes, HexCase letters = HexCase::Lower);
std::string to_hex(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::Lower);

// The bytes of a text of hexadecimal digits (either case, two a byte); none
// for an odd length or any other character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace velto::utils
