#pragma once
// Tidy hints: places in a Chinese text that sound like one of the user's
// custom words but are written differently. Each hint is the span as heard
// and the custom word; the cloud tidy request sends them as "hints".
//
// Only custom words of two or more Han characters (U+3400-4DBF, U+4E00-9FFF,
// U+F900-FAFF, U+20000-2EBEF) take part. A span of the same length matches
// when each character is the word's own or shares a fuzzy pinyin key with
// it (the keys of the pinyin table, every reading); a span already equal to
// the word is no hint. Words in list order, positions left to right
// (overlapping), each distinct hint once, at most 10. Pure; any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::quib_context {

inline constexpr std::size_t kMaxHints = 10;

std::vector<std::pair<std::string, std::string>> select_hints(std::string_view text,
                                                              const std::vector<std::string>& words);

}  // namespace velto::quib_context
