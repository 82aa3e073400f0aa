#pragma once
// Unicode helpers of the text-finishing module: UTF-8 decoding with
// replacement, the character properties the finishing steps test (ICU), and
// full case mapping in the root locale, one character at a time.
//
// Invalid UTF-8 never stops a finishing step: every ill-formed sequence reads
// as U+FFFD (one replacement per maximal ill-formed subpart, as ICU and the
// WHATWG decoder do), so each step works on, and returns, valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/utf8.hpp"

namespace velto::text::unicode {

inline constexpr char32_t kReplacement = utils::kReplacementChar;

// Decodes the scalar value at byte `pos` of `s` and advances `pos` past it
// (past the ill-formed subpart for invalid input, which gives U+FFFD).
// Requires pos < s.size().
inline char32_t decode_next(std::string_view s, std::size_t& pos) {
  return utils::decode_utf8_at(s, pos);
}
using utils::append_utf8;
using utils::is_valid_utf8;
using utils::to_valid_utf8;

// Unicode White_Space property.
bool is_white_space(char32_t c);
// Unicode Alphabetic property.
bool is_alphabetic(char32_t c);
// General category Nd, Nl or No.
bool is_numeric(char32_t c);
// Alphabetic or numeric (ASCII letters and digits included).
bool is_alphanumeric(char32_t c);
// Unicode Uppercase property.
bool is_uppercase(char32_t c);
// ASCII letter or Alphabetic.
inline bool is_letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_alphabetic(c);
}

// Appends the full lowercase (uppercase) mapping of `c` in the root locale;
// one character may map to several ("ß" upper-cases to "SS").
void append_lower(std::string& out, char32_t c);
void append_upper(std::string& out, char32_t c);

// The first character of the full uppercase mapping of `c` ("ß" gives 'S').
char32_t first_of_upper(char32_t c);

}  // namespace velto::text::unicode
