/*
 * Checks texts against length bounds and the form of a language code, handing back the refusal
 * text as the error. The language check runs the length check first, so an overlong code gets the
 * length refusal whatever its form.
 */
#include "settings/bounds.hpp"

#include <algorithm>

namespace velto::settings {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t char_count(std::string_view text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte "é" counts
  // once.
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::expected<void, std::string> check_text(std::string_view text, std::size_t max_chars, std::string_view refusal) {
  // A text of at most max_chars bytes has at most max_chars characters.
  if (text.size() > max_chars && char_count(text) > max_chars) return std::unexpected(std::string(refusal));
  return {};
}

std::expected<void, std::string> check_language_code(std::string_view text) {
  if (auto ok = check_text(text, kMaxLanguageCodeChars, kLanguageCodeTooLong); !ok) return ok;
  bool first = true;
  std::string_view rest = text;
  // Each pass checks one part. A doubled or trailing separator leaves an empty part, which is
  // refused: "en-" passes "en", then fails on "".
  for (;;) {
    const auto cut = rest.find_first_of("-_");
    const std::string_view part = rest.substr(0, cut);
    const bool fits = first ? part.size() >= 2 && part.size() <= 8 && std::all_of(part.begin(), part.end(), is_ascii_letter)
                            : !part.empty() && part.size() <= 8 &&
                                  std::all_of(part.begin(), part.end(),
                                              [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); });
    if (!fits) return std::unexpected(std::string(kNotALanguageCode));
    if (cut == std::string_view::npos) return {};
    rest = rest.substr(cut + 1);
    first = false;
  }
}

}  // namespace velto::settings
