// Text helpers: filters, conversions and word helpers (ICU for character
// properties and case mappings).
#include "text/text_util.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include "utils/utf8.hpp"

namespace velto::text_util {
namespace {

// Stands in for malformed UTF-8 in decode() and for unpaired surrogates in push_utf16(), so bad
// input turns into a visible character and no error has to be reported.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at text[i]; advances i. Invalid bytes give U+FFFD
// (one byte consumed). With allow_surrogates, three-byte encodings of
// U+D800..U+DFFF are accepted.
char32_t decode(std::string_view text, std::size_t& i, bool allow_surrogates = false) {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
  // fail every range check below. The caller must ensure i < text.size(), since the first byte is
  // read unchecked.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t avail = text.size() - i;
  auto cont = [&](std::size_t k) { return k < text.size() && (b(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80 in an
  // overlong form. Example: C3 BC gives (0x03 << 6) | 0x3C = 0xFC.
  if (c >= 0xC2 && c <= 0xDF && avail >= 2 && cont(i + 1)) {
    char32_t cp = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    i += 2;
    return cp;
  }
  if (c >= 0xE0 && c <= 0xEF && avail >= 3 && cont(i + 1) && cont(i + 2)) {
    char32_t cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    // Values below 0x800 are overlong in three bytes and fall through to the replacement, as do
    // surrogates unless the caller allows them.
    if (cp >= 0x800 && (!surrogate || allow_surrogates)) {
      i += 3;
      return cp;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && avail >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t cp = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu);
    // The lead byte range alone is not enough: F0 can still start an overlong form and F4 a value
    // above U+10FFFF.
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      i += 4;
      return cp;
    }
  }
  // Only the lead byte is consumed, so the bytes after it are tried again as possible starts. A
  // sequence cut off after E2 82 therefore yields two U+FFFD. Advancing on this path too is what
  // lets the callers' loops end.
  ++i;
  return kReplacement;
}

// Calls f with each decoded character and the source bytes it came from, until f returns false.
// For malformed input the two differ: the character is U+FFFD while the slice still holds the
// original byte.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = decode(text, i);
    if (!f(c, text.substr(start, i - start))) return;
  }
}

// Full case mapping of one code point in the root locale.
enum class Case { Lower, Upper };
// ASCII is mapped directly; everything else goes through ICU as UTF-16, because one character may
// map to several. A character that ICU cannot take or map is appended unchanged, so the output
// never loses a character.
void append_case_mapped(std::string& out, char32_t c, Case which) {
  if (c < 0x80) {
    char ch = static_cast<char>(c);
    if (which == Case::Lower && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (which == Case::Upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    out.push_back(ch);
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  UBool err = false;
  // Writes one unit, or two for characters above U+FFFF; err is set for values beyond U+10FFFF,
  // which have no UTF-16 form.
  U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), err);
  if (err) {
    utils::append_utf8(out, c);
    return;
  }
  UChar dst[16];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root locale, so results do not depend on the machine's
  // language settings.
  int32_t n = which == Case::Lower ? u_strToLower(dst, 16, src, src_len, "", &status)
                                   : u_strToUpper(dst, 16, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 16) {
    utils::append_utf8(out, c);
    return;
  }
  int32_t k = 0;
  // Joins surrogate pairs again before writing UTF-8. Uppercasing U+00DF gives n = 2 and the loop
  // appends "S" twice.
  while (k < n) {
    UChar32 cp;
    U16_NEXT(dst, k, n, cp);
    utils::append_utf8(out, static_cast<char32_t>(cp));
  }
}

bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Only kept characters count toward the limit: keeping letters from "a1b2c" with limit 2 gives
// "ab".
template <class Keep>
std::string keep_limited(std::string_view text, std::size_t limit, Keep keep) {
  std::string out;
  // The limit is tested after a character has been appended, so without this exit a limit of 0
  // would still let one through.
  if (limit == 0) return out;
  std::size_t kept = 0;
  for_each_char(text, [&](char32_t c, std::string_view bytes) {
    if (!keep(c)) return true;
    out.append(bytes);
    return ++kept < limit;
  });
  return out;
}

}  // namespace

std::string keep_letters_and_hyphens(std::string_view text, std::size_t limit) {
  return keep_limited(text, limit, [](char32_t c) { return c == '-' || is_ascii_letter(c); });
}

std::string keep_token_chars(std::string_view text, std::size_t limit) {
  return keep_limited(text, limit, [](char32_t c) {
    if (is_ascii_letter(c) || is_ascii_digit(c)) return true;
    switch (c) {
      case ' ': case '_': case '.': case ':': case '+': case '(': case ')': case '-': return true;
      default: return false;
    }
  });
}

std::string take_chars(std::string_view text, std::size_t limit) {
  std::string out;
  if (limit == 0) return out;
  std::size_t taken = 0;
  for_each_char(text, [&](char32_t c, std::string_view) {
    // Re-encodes the character instead of copying its bytes, so the result is valid UTF-8 even
    // where the input was not.
    utils::append_utf8(out, c);
    return ++taken < limit;
  });
  return out;
}

std::string chain_to_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](char32_t c, std::string_view) {
    // The test looks at the source character, not at its mapping, so a combining mark produced by
    // lowercasing stays in the result. Malformed bytes drop out, because U+FFFD is neither
    // alphabetic nor numeric.
    if (is_alphanumeric(c)) append_case_mapped(out, c, Case::Lower);
    return true;
  });
  return out;
}

bool has_non_token_char(std::string_view text) {
  // Working on bytes is enough here: every byte of a non-ASCII character is 0x80 or above and so
  // fails the test.
  for (unsigned char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
    if (!ok) return true;
  }
  return false;
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return is_ascii_digit(c);
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_white_space(char32_t c) {
  // The range 0x09 to 0x0D covers tab, line feed, vertical tab, form feed and carriage return.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string to_lower_full(char32_t c) {
  std::string s;
  append_case_mapped(s, c, Case::Lower);
  return s;
}

std::string to_upper_full(char32_t c) {
  std::string s;
  append_case_mapped(s, c, Case::Upper);
  return s;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](char32_t c, std::string_view) {
    append_case_mapped(out, c, Case::Lower);
    return true;
  });
  return out;
}

// The result is a view into the caller's text and is valid only as long as that text. Malformed
// bytes count as non-space and are kept.
std::string_view trim(std::string_view text) {
  // Leading.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    char32_t c = decode(text, next);
    if (!is_white_space(c)) break;
    i = next;
  }
  text.remove_prefix(i);
  // Trailing: walk forward remembering the end of the last non-space char.
  std::size_t end = 0;
  std::size_t k = 0;
  while (k < text.size()) {
    char32_t c = decode(text, k);
    // For "ab c " end goes 1, 2, stays 2 at the inner space, becomes 4 after "c" and stays there,
    // giving "ab c". Blank text never moves end from 0, so the result is empty.
    if (!is_white_space(c)) end = k;
  }
  return text.substr(0, end);
}

std::vector<char32_t> to_char_list(std::string_view text) {
  std::vector<char32_t> out;
  // A character takes at most four bytes, so this is a lower bound; ASCII text makes the vector
  // grow further.
  out.reserve(std::max<std::size_t>(4, text.size() / 4));
  for_each_char(text, [&](char32_t c, std::string_view) {
    out.push_back(c);
    return true;
  });
  return out;
}

std::vector<char32_t> to_reversed_char_list(std::string_view text) {
  std::vector<char32_t> out = to_char_list(text);
  std::reverse(out.begin(), out.end());
  return out;
}

void collect_chars(std::string& text, std::vector<char32_t>&& chars) {
  for (char32_t c : chars) utils::append_utf8(text, c);
  // Swapping with a temporary empties the caller's list and also releases its memory, which
  // clear() would not do.
  std::vector<char32_t>().swap(chars);
}

void push_char(std::string& text, char32_t c) { utils::append_utf8(text, c); }

namespace {
std::vector<std::uint16_t> utf16_of(std::string_view text, std::optional<std::uint16_t> final_unit,
                                    bool allow_surrogates) {
  std::vector<std::uint16_t> out;
  out.reserve(std::max<std::size_t>(4, text.size() / (allow_surrogates ? 4 : 3) + 2));
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = decode(text, i, allow_surrogates);
    if (c < 0x10000) {
      out.push_back(static_cast<std::uint16_t>(c));
    } else {
      // U+1F600 less 0x10000 is 0xF600; its upper bits give 0xD83D and the low ten bits 0xDE00.
      // The low unit needs no subtraction, as 0x10000 has no bits in the low ten.
      out.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    }
  }
  // Tests whether a unit was given, not its value, so a final unit of 0 is appended.
  if (final_unit) out.push_back(*final_unit);
  return out;
}
}  // namespace

std::vector<std::uint16_t> to_utf16(std::string_view text, std::optional<std::uint16_t> final_unit) {
  return utf16_of(text, final_unit, false);
}

// Allowing surrogates lets the bytes ED A0 80 come out as the single unit 0xD800; to_utf16() would
// give three U+FFFD for them.
std::vector<std::uint16_t> to_wide_nul(std::string_view platform_string, std::optional<std::uint16_t> final_unit) {
  return utf16_of(platform_string, final_unit, true);
}

// Nothing is remembered between calls, so a surrogate pair split across two calls becomes two
// U+FFFD. Pass whole pairs.
void push_utf16(std::string& text, std::span<const std::uint16_t> units) {
  std::size_t i = 0;
  while (i < units.size()) {
    std::uint16_t u = units[i];
    if (u < 0xD800 || u > 0xDFFF) {
      utils::append_utf8(text, u);
      ++i;
    } else if (u <= 0xDBFF) {
      if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        // Reverses the split in utf16_of(): 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
        utils::append_utf8(text, 0x10000 + ((static_cast<char32_t>(u) & 0x3FF) << 10) + (units[i + 1] & 0x3FF));
        i += 2;
      } else {
        utils::append_utf8(text, kReplacement);
        // Steps over the high surrogate only, so an ordinary character after it is not swallowed.
        ++i;
      }
    } else {
      utils::append_utf8(text, kReplacement);
      ++i;
    }
  }
}

std::vector<std::string> lowercase_words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  for_each_char(text, [&](char32_t c, std::string_view) {
    if (is_alphanumeric(c)) {
      append_case_mapped(cur, c, Case::Lower);
      in_word = true;
    } else if (in_word) {
      out.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is cleared before the next word is
      // collected.
      cur.clear();
      in_word = false;
    }
    return true;
  });
  // Text that ends inside a word has no separator to trigger the push above.
  if (in_word) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> capitalize_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = decode(text, i);
    // decode() has already moved i past the space, so continuing makes progress.
    if (is_white_space(c)) continue;
    // A word starts at `start`.
    std::string word;
    append_case_mapped(word, c, Case::Upper);
    std::size_t rest = i;
    std::size_t end = i;
    while (end < text.size()) {
      std::size_t next = end;
      char32_t d = decode(text, next);
      if (is_white_space(d)) break;
      end = next;
    }
    // The rest is copied as raw bytes, keeping its case and any malformed bytes: "hELLO" becomes
    // "HELLO".
    word.append(text.substr(rest, end - rest));
    out.push_back(std::move(word));
    i = end;
    (void)start;
  }
  return out;
}

std::vector<std::string> collect_key_names(std::string_view shortcut) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    // Searching for the byte is safe in UTF-8, since "+" cannot occur inside a multi-byte
    // character. "Ctrl + A" gives "ctrl" and "a"; an empty text gives one empty name.
    std::size_t plus = shortcut.find('+', start);
    std::string_view piece = shortcut.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    out.push_back(to_lower(trim(piece)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return out;
}

// The views point into the strings of the input, which must outlive the result and stay
// unmodified.
std::vector<std::string_view> trimmed_non_blank(std::span<const std::string> entries) {
  std::vector<std::string_view> out;
  for (const auto& e : entries) {
    std::string_view t = trim(e);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

std::vector<std::string_view> trimmed_non_blank(std::span<const std::string_view> entries) {
  std::vector<std::string_view> out;
  for (const auto& e : entries) {
    std::string_view t = trim(e);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

}  // namespace velto::text_util

namespace velto::iteration {

// The steps run in order on the same key, each seeing the result of the one before. "zheng"
// becomes "zeng", then "zen"; "nv" becomes "nu", then "lu", the same key as for "lü". Only
// lowercase letters are matched, and other bytes pass through unchanged.
std::string pinyin_key(std::string_view reading) {
  // 1. "v" and U+00FC become "u".
  std::string key;
  key.reserve(reading.size());
  for (std::size_t i = 0; i < reading.size(); ++i) {
    if (reading[i] == 'v') {
      key.push_back('u');
    } else if (static_cast<unsigned char>(reading[i]) == 0xC3 && i + 1 < reading.size() &&
               static_cast<unsigned char>(reading[i + 1]) == 0xBC) {
      key.push_back('u');
      // Skips the second byte of U+00FC, which would otherwise be copied as a stray byte.
      ++i;
    } else {
      key.push_back(reading[i]);
    }
  }
  // 2. Retroflex initials.
  if (key.size() >= 2 && (key.starts_with("zh") || key.starts_with("ch") || key.starts_with("sh"))) {
    key.erase(1, 1);
  }
  // 3. "n" -> "l".
  if (key.size() > 1 && key[0] == 'n') key[0] = 'l';
  // 4. Back nasal finals.
  if (key.size() > 2 && (key.ends_with("ing") || key.ends_with("eng"))) key.pop_back();
  return key;
}

std::vector<std::string> collect_pinyin_keys(std::span<const std::string> readings) {
  std::vector<std::string> out;
  out.reserve(readings.size());
  // Equal keys are not merged, so the key at an index belongs to the reading at that index.
  for (const auto& r : readings) out.push_back(pinyin_key(r));
  return out;
}

}  // namespace velto::iteration
