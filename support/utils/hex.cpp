/*
 * Writes each byte as two digits picked from a sixteen-character table, and reads text back a pair
 * at a time, giving up on the whole text at the first bad digit.
 */
#include "utils/hex.hpp"

namespace velto::utils {

void append_hex(std::string& out, std::span<const std::uint8_t> bytes, HexCase letters) {
  const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out.reserve(out.size() + bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
}

std::string to_hex(std::span<const std::uint8_t> bytes, HexCase letters) {
  std::string out;
  append_hex(out, bytes, letters);
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // Empty text passes and yields an empty vector, which is distinct from nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // '3' and 'f' give 3 << 4 | 15 = 63; neither value exceeds 15, so the result fits a byte.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace velto::utils
