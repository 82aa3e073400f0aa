/*
 * Splits text into words in one pass over its code points, returning views that are valid only
 * while the caller's text lives.
 */
#include "audio_toolkit/text/words.hpp"

#include "audio_toolkit/text/unicode.hpp"

namespace velto::text {

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const char32_t c = unicode::decode_next(text, pos);
    if (unicode::is_white_space(c)) {
      // For "ab  c", the first space closes bytes 0 to 2; the second finds no open word, so no
      // empty word is added.
      if (start != std::string_view::npos) {
        words.push_back(text.substr(start, here - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

}  // namespace velto::text
