/*
 * Checks and splits a whole text into steps before the backing's type() sees any of it, so a text
 * refused for bad UTF-8 or a NUL injects nothing.
 */
#include "platform/input/synth/synth.hpp"

#include "utils/utf8.hpp"

namespace velto::platform::input {

std::expected<std::vector<TextStep>, std::string> plan_text(std::string_view s) {
  if (!utils::is_valid_utf8(s)) return std::unexpected(std::string("the text is not valid UTF-8"));
  std::vector<TextStep> steps;
  steps.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Moves i on to the next character, which is why the loop header has no increment.
    const char32_t c = utils::decode_utf8_at(s, i);
    if (c == 0) return std::unexpected(std::string("the text contained a null byte"));
    if (c == U'\t') {
      steps.push_back(TextStep{true, kVkTab, 0});
    } else if (c == U'\n') {
      steps.push_back(TextStep{true, kVkReturn, 0});
    } else {
      steps.push_back(TextStep{false, 0, c});
    }
  }
  return steps;
}

std::vector<std::uint16_t> utf16_units(char32_t c) {
  if (c < 0x10000) return {static_cast<std::uint16_t>(c)};
  // For U+1F600 v is 0xF600: the upper ten bits give 0xD83D, the lower ten 0xDE00.
  const char32_t v = c - 0x10000;
  return {static_cast<std::uint16_t>(0xD800 + (v >> 10)), static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF))};
}

std::expected<void, std::string> InputSimulator::text(std::string_view utf8) {
  auto steps = plan_text(utf8);
  if (!steps) return std::unexpected(steps.error());
  if (steps->empty()) return {};
  return type(*steps);
}

}  // namespace velto::platform::input
