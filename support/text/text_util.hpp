// Small text helpers shared by several modules. All text is UTF-8; a
// "character" is one Unicode scalar value (code point) and every limit counts
// characters, never bytes. Unicode properties (Alphabetic, White_Space, the
// numeric categories Nd/Nl/No) and the full case mappings (root locale, each
// character on its own, no context rules such as final sigma) come from ICU.
// No operation fails: bytes that are not valid UTF-8 are read as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::text_util {

// ---------------------------------------------------------------------------
// Filters

// Keeps "-" and the ASCII letters, at most `limit` kept characters.
std::string keep_letters_and_hyphens(std::string_view text, std::size_t limit);
// Keeps ASCII letters, digits and " _.:+()-", at most `limit` kept characters.
std::string keep_token_chars(std::string_view text, std::size_t limit);
// The first `limit` characters (never splits a character).
std::string take_chars(std::string_view text, std::size_t limit);
// The alphabetic and numeric characters, each replaced by its full lowercase
// mapping ("Hello, World 42!" -> "helloworld42"; U+0130 -> U+0069 U+0307).
std::string chain_to_string(std::string_view text);
// True at the first byte that is not an ASCII letter, digit, "-" or "_"
// (false for the empty text).
bool has_non_token_char(std::string_view text);

// ---------------------------------------------------------------------------
// Character properties and case mapping of one code point

bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);        // general category Nd, Nl or No
bool is_alphanumeric(char32_t c);   // is_alphabetic || is_numeric
bool is_white_space(char32_t c);    // Unicode White_Space
// Full mappings (may give up to three characters); UTF-8 result.
std::string to_lower_full(char32_t c);
std::string to_upper_full(char32_t c);
// Full lowercase mapping of every character of a text, each on its own.
std::string to_lower(std::string_view text);
// Trims Unicode white space from both ends.
std::string_view trim(std::string_view text);

// ---------------------------------------------------------------------------
// Conversions

// Code points of the text, first to last / last to first.
std::vector<char32_t> to_char_list(std::string_view text);
std::vector<char32_t> to_reversed_char_list(std::string_view text);
// Appends the characters as UTF-8 to `text` (the list is consumed).
void collect_chars(std::string& text, std::vector<char32_t>&& chars);
// Appends one code point as UTF-8 (surrogates and values above U+10FFFF are
// written as U+FFFD).
void push_char(std::string& text, char32_t c);

// UTF-16 units of a text, then `final_unit` when given (callers pass 0 to get
// a NUL-terminated wide string; an embedded U+0000 stays a 0 unit).
std::vector<std::uint16_t> to_utf16(std::string_view text, std::optional<std::uint16_t> final_unit);
// The same for a platform string: UTF-8 that may also encode unpaired
// surrogates (as three-byte sequences ED A0..BF xx); each such surrogate is
// emitted as its single unit.
std::vector<std::uint16_t> to_wide_nul(std::string_view platform_string,
                                       std::optional<std::uint16_t> final_unit);
// Decodes UTF-16 units and appends them to `text`; an unpaired surrogate
// becomes U+FFFD (a high surrogate not followed by a low one: the next unit
// is read again on its own).
void push_utf16(std::string& text, std::span<const std::uint16_t> units);

// ---------------------------------------------------------------------------
// Word helpers

// Splits at every character that is not alphanumeric, drops empty pieces and
// lowercases each piece (full mapping).
std::vector<std::string> lowercase_words(std::string_view text);
// Splits at runs of white space; in each word the first character is replaced
// by its full uppercase mapping (U+00DF -> "SS"), the rest is unchanged.
std::vector<std::string> capitalize_words(std::string_view text);
// The key names of a shortcut text: split at every "+" (empty pieces kept),
// each piece trimmed of white space and lowercased (full mapping).
std::vector<std::string> collect_key_names(std::string_view shortcut);
// Each entry trimmed of white space; empty results dropped; views into the
// input entries, in input order.
std::vector<std::string_view> trimmed_non_blank(std::span<const std::string> entries);
std::vector<std::string_view> trimmed_non_blank(std::span<const std::string_view> entries);

}  // namespace velto::text_util

namespace velto::iteration {

// One fuzzy key per pinyin reading (tone-less, letters a-z, "v" or U+00FC),
// in the given order (primary reading first): "v"/"ü" -> "u"; a leading
// "zh"/"ch"/"sh" -> "z"/"c"/"s"; a leading "n" (keys longer than one byte)
// -> "l"; a trailing "ing"/"eng" (keys longer than two bytes) -> "in"/"en".
std::vector<std::string> collect_pinyin_keys(std::span<const std::string> readings);
std::string pinyin_key(std::string_view reading);

}  // namespace velto::iteration
