#pragma once
// The window title as the program keeps it: UTF-8 with invalid bytes read as
// U+FFFD, cut before the character that would take it past 511 UTF-16 units
// (the longest title the program reads).

#include <cstddef>
#include <string>
#include <string_view>

namespace velto::platform::input {

inline constexpr std::size_t kMaxTitleUnits = 511;
std::string cap_title_utf16(std::string_view utf8, std::size_t max_units = kMaxTitleUnits);

}  // namespace velto::platform::input
