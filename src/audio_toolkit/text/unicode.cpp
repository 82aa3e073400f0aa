/*
 * Answers character-property and case-mapping questions one code point at a time. ASCII is decided
 * inline by range checks, and other characters go to text_util or ICU. The case mappers append
 * UTF-8 to the caller's string, because one character can become several.
 */
#include "audio_toolkit/text/unicode.hpp"

#include <unicode/uchar.h>

#include "text/text_util.hpp"

namespace velto::text::unicode {

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return text_util::is_white_space(c);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return text_util::is_alphabetic(c);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return text_util::is_numeric(c);
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

void append_lower(std::string& out, char32_t c) {
  if (c < 0x80) {
    // Upper and lower case ASCII letters lie 32 apart: 'A' is 65 and 'a' is 97.
    out.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c));
    return;
  }
  out += text_util::to_lower_full(c);
}

void append_upper(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c));
    return;
  }
  out += text_util::to_upper_full(c);
}

char32_t first_of_upper(char32_t c) {
  std::string tmp;
  append_upper(tmp, c);
  // decode_next needs at least one byte, so an empty mapping falls back to the character itself.
  if (tmp.empty()) return c;
  std::size_t pos = 0;
  return decode_next(tmp, pos);
}

}  // namespace velto::text::unicode
