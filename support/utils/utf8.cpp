/*
 * Checks, decodes and encodes UTF-8. decode_utf8_at() moves the caller's position on by at least
 * one byte per call, so a loop over a text always ends. to_valid_utf8() checks the whole text
 * first and, only when that fails, rebuilds it by passing each decoded value to append_utf8().
 */
#include "utils/utf8.hpp"

namespace velto::utils {

namespace {

// Bounds of the second byte of a sequence led by `lead` (the well-formed
// UTF-8 byte sequences of the Unicode standard, table 3-7).
bool second_byte_ok(unsigned char lead, unsigned char b) {
  switch (lead) {
    // E0 and F0 have a raised lower bound to shut out overlong forms; ED and F4 have a lowered
    // upper bound to shut out surrogates and values above U+10FFFF.
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

bool is_cont(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t len = utf8_sequence_length(p + pos, n - pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

char32_t decode_utf8_at(std::string_view s, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int need;
  char32_t cp;
  // C0 and C1 could only begin overlong forms, so they take the last branch, as do stray
  // continuation bytes and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
  } else {
    ++pos;
    return kReplacementChar;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (i >= n) {
      // The text ended inside a sequence: the lead and the good bytes after it count as one
      // subpart, so a final E2 82 gives a single U+FFFD.
      pos = i;
      return kReplacementChar;
    }
    const unsigned char b = p[i];
    const bool ok = (k == 0) ? second_byte_ok(b0, b) : is_cont(b);
    if (!ok) {
      // The offending byte is left for the next call: E2 41 gives U+FFFD, then 'A'.
      pos = i;  // the ill-formed subpart ends before this byte
      return kReplacementChar;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // U+FFFD takes three bytes, so a text with many bad bytes can outgrow this reserve; the string
  // then reallocates.
  out.reserve(s.size() + 16);
  std::size_t pos = 0;
  while (pos < s.size()) append_utf8(out, decode_utf8_at(s, pos));
  return out;
}

}  // namespace velto::utils
