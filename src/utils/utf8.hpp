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
