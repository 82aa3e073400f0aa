#pragma once
// Full Unicode lower-casing of a whole text with the mapping's context rules
// (a capital sigma that ends a word becomes the final sigma), as the custom
// words' merge compares them. Root locale; invalid UTF-8 reads as U+FFFD.

#include <string>
#include <string_view>

namespace velto::quib_sync {

std::string lower_text(std::string_view text);

}  // namespace velto::quib_sync
