#pragma once
// Byte-level string helpers.

#include <cstddef>
#include <string_view>

namespace velto::utils {

// The ASCII white space of the C locale: space, tab, line feed, carriage
// return, vertical tab and form feed.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";

// `s` without leading and trailing ASCII white space (a view into `s`). For
// Unicode white space see text_util::trim.
constexpr std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kAsciiSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kAsciiSpace) - b + 1);
}

// Equal when compared with ASCII letters folded to lower case (other bytes
// must match exactly).
constexpr bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  constexpr auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace velto::utils
