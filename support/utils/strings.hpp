#pragma once
// Byte-level string helpers.

#include <cstddef>
#include <string>
#include <string_view>

namespace velto::utils {

// The ASCII white space of the C locale: space, tab, line feed, carriage
// return, vertical tab and form feed.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";

// `s` without leading and trailing ASCII white space, or without the bytes
// of `space` when given (" \t" for the optional white space of HTTP headers);
// a view into `s`. For Unicode white space see text_util::trim.
constexpr std::string_view trim(std::string_view s, std::string_view space = kAsciiSpace) {
  const auto b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

// An ASCII capital letter as its small letter; every other byte unchanged.
constexpr char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A copy of `s` with the ASCII capitals made small; every other byte (UTF-8
// sequences too) unchanged. For the Unicode case mapping see
// text_util::to_lower.
inline std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower_ascii(c);
  return out;
}

// Equal when compared with ASCII letters folded to lower case (other bytes
// must match exactly).
constexpr bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) return false;
  return true;
}

}  // namespace velto::utils
