#pragma once
// The ISO 639-3 code table (three-letter codes, with the two-letter ISO 639-1
// code of the languages that have one). Codes are lowercase ASCII.

#include <optional>
#include <string_view>

namespace velto::text::iso639 {

// True when `code` is a three-letter ISO 639-3 code of the table.
bool has_alpha3(std::string_view code);

// The ISO 639-3 code of the language whose ISO 639-1 code is `code`.
std::optional<std::string_view> alpha3_for_alpha2(std::string_view code);

// The ISO 639-1 code of the language whose ISO 639-3 code is `code`, or
// nothing when that language has no two-letter code.
std::optional<std::string_view> alpha2_for_alpha3(std::string_view code);

}  // namespace velto::text::iso639
