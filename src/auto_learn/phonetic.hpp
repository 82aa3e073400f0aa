#pragma once
// Phonetic keys for comparing Chinese text by sound, and the spelling distance
// used for Latin words.
//
// A key is the plain pinyin spelling of one reading, normalised so that
// readings that are easily confused in speech meet: ü/v -> u, zh/ch/sh -> z/c/s,
// initial n -> l, final ing/eng -> in/en. Readings come from the table
// generated from the Unihan data (main reading first). Everything here is a
// pure function; any thread may call it.

#include <string>
#include <string_view>
#include <vector>

namespace velto::auto_learn {

// CJK ideograph ranges used by the learner and the phonetic string:
// U+3400-4DBF, U+4E00-9FFF, U+F900-FAFF, U+20000-2EBEF.
bool is_cjk(char32_t c);

namespace phonetic {

// The plain spellings the table gives for `c`, main reading first; empty
// when the character has none.
std::vector<std::string_view> readings(char32_t c);

// One key per reading, consecutive equal keys reduced to one.
std::vector<std::string> pinyin_keys(char32_t c);
std::string normalize_key(std::string_view plain_spelling);

// Levenshtein distance over characters divided by the longer length; 0 for
// two empty texts.
double normalized_levenshtein(std::string_view a, std::string_view b);

// CJK characters as their first key, other alphanumerics lower-cased, all
// else dropped.
std::string phonetic_string(std::string_view text);

// Position-wise key distance for equal-length all-CJK texts (white space
// ignored), otherwise the normalised Levenshtein distance of the phonetic
// strings. In [0, 1].
double phonetic_distance(std::string_view x, std::string_view y);

}  // namespace phonetic
}  // namespace velto::auto_learn
