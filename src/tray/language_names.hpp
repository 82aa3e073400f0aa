#pragma once
// English names of language codes for the tray's language menu.

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velto::tray {

// The normalised code's name: six fixed overrides ("el" Greek, "ht" Haitian
// Creole, "nb" Norwegian, "pa" Punjabi, "ps" Pashto, "yue" Cantonese), else
// the ISO 639-1 (two letters) or ISO 639-3 (three letters) name, else the
// normalised code itself.
std::string language_display_name(std::string_view code);

using LabelPair = std::pair<std::string, std::string>;
// Equal length and every pair equal byte for byte, in order.
bool label_pairs_equal(std::span<const LabelPair> a, std::span<const LabelPair> b);

}  // namespace velto::tray
