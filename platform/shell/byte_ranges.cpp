/*
 * Parses a Range header by cutting it at the unit and the dash, then fits the two numbers to the
 * file's size. Syntax is judged before size: a malformed header ends in whole(), and only a
 * well-formed one can reach unsatisfiable(). The file itself is not touched; the result is an
 * offset, a length and header text.
 */
#include "platform/shell/byte_ranges.hpp"

#include <charconv>

#include "utils/strings.hpp"

namespace velto::platform::shell {

namespace {

// The optional white space around the parts of a header value.
std::string_view trim(std::string_view s) { return utils::trim(s, " \t"); }

// Digits only, fitting in 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A parse that stops early, as at the "x" of "12x", is refused, and so is a value over 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

RangeAnswer whole(std::uint64_t size) { return {.status = 200, .offset = 0, .length = size, .content_range = {}}; }

RangeAnswer unsatisfiable(std::uint64_t size) {
  return {.status = 416, .offset = 0, .length = 0, .content_range = "bytes */" + std::to_string(size)};
}

}  // namespace

RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header) return whole(size);
  std::string_view spec = trim(*header);
  // The unit is compared without regard to case.
  constexpr std::string_view kUnit = "bytes=";
  if (!utils::equal_ascii_nocase(spec.substr(0, kUnit.size()), kUnit)) return whole(size);
  spec = trim(spec.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return whole(size);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole(size);
  const std::string_view first_text = trim(spec.substr(0, dash)), last_text = trim(spec.substr(dash + 1));

  std::uint64_t first = 0, last = 0;
  if (first_text.empty()) {
    // The last `count` bytes.
    const auto count = number(last_text);
    if (!count) return whole(size);
    if (*count == 0 || size == 0) return unsatisfiable(size);
    // With size 1000, "-200" gives first 800 and last 999; "-5000" asks for more than there is and
    // starts at 0.
    first = *count >= size ? 0 : size - *count;
    last = size - 1;
  } else {
    const auto f = number(first_text);
    if (!f) return whole(size);
    std::optional<std::uint64_t> l;
    if (!last_text.empty()) {
      l = number(last_text);
      if (!l || *l < *f) return whole(size);
    }
    // This also catches an empty file, so size - 1 below cannot wrap around.
    if (*f >= size) return unsatisfiable(size);
    first = *f;
    // With size 1000, "0-4999" ends at 999.
    last = l && *l < size ? *l : size - 1;
  }
  // Both ends are included, hence the + 1: 0 to 99 is 100 bytes.
  return {.status = 206,
          .offset = first,
          .length = last - first + 1,
          .content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)};
}

}  // namespace velto::platform::shell
