#pragma once
// Splitting text into words at Unicode White_Space (internal helper of the
// text-finishing module).

#include <string_view>
#include <vector>

namespace velto::text {

// Maximal runs of non-White_Space characters of `text` (valid UTF-8), in
// order, as views into `text`.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace velto::text
