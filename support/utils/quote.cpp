/*
 * Cuts long text by stepping through it one decoded character at a time, stopping at the limit.
 */
#include "utils/quote.hpp"

#include "utils/utf8.hpp"

namespace velto::utils {

std::string quote_bounded(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < text.size(); ++chars) {
    // Reached only while text remains, so exactly `limit` characters come back without an
    // ellipsis.
    if (chars == limit) return std::string(text.substr(0, pos)).append(kEllipsis);
    (void)decode_utf8_at(text, pos);
  }
  return std::string(text);
}

}  // namespace velto::utils
