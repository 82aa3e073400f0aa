#pragma once
// UTF-8 checking, decoding with replacement, and encoding: the one set of
// byte-level helpers every module uses for text that arrives from outside
// (files, environment, child processes).
//
// Ill-formed input reads as U+FFFD, one replacement per maximal ill-formed
// subpart (as ICU and the WHATWG decoder do).

#include <cstddef>
#include <string>
#include <string_view>

namespace velto::utils {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Length (1 to 4) of the well-formed sequence that starts at `p`, given
// `avail` readable bytes (at least 1), or 0 when it is ill-formed.
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes the scalar value at byte `pos` of `s` and advances `pos` past it
// (past the ill-formed subpart for invalid input, which gives U+FFFD).
// Requires pos < s.size().
char32_t decode_utf8_at(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of `c`; surrogates and values above U+10FFFF are
// written as U+FFFD.
void append_utf8(std::string& out, char32_t c);

// `s` itself when it is valid UTF-8, else a copy with every ill-formed
// subpart replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace velto::utils
