#pragma once
// Custom-word correction: replaces stretches of one to three transcript words
// that come close to one of the user's custom words by that word, spelled as
// stored, keeping the punctuation around the stretch and following the case
// of the spoken position.
//
// How close: a window of words is reduced to its match form (alphanumeric
// characters only, full lowercase mapping) and compared with each custom
// word's match forms. The score is the Levenshtein edit distance counted in
// Unicode scalar values, divided by the longer length; when both forms are
// ASCII letters only and share their phonetic key (a Soundex variant that is
// not cut to four symbols) the score is multiplied by 0.3. A candidate counts
// when its score is strictly below the threshold. Only forms made of ASCII
// letters and digits take part, so words with accented, Cyrillic, CJK or Thai
// letters are never replaced and never replace anything.
//
// Forms shorter than two characters are not used as candidates: a custom
// word such as "A+" (form "a") would otherwise turn every article "a" into
// that word.
//
// Cost: the candidates are built once per call and grouped by length; each
// window is compared only with candidates whose length is within the
// tolerance, a character-set lower bound skips most of those, and the edit
// distance stops once the score can no longer win. The work is linear in the
// number of transcript words.
//
// Pure functions: no state, no log, never fail. Invalid UTF-8 reads as
// U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velto::text {

// One match candidate: a match form and the index of its custom word.
struct CustomWordForm {
  std::string form;
  std::size_t index = 0;
  friend bool operator==(const CustomWordForm&, const CustomWordForm&) = default;
};

struct Affixes {
  std::string prefix;
  std::string suffix;
  friend bool operator==(const Affixes&, const Affixes&) = default;
};

// The default threshold of the settings (word_correction_threshold).
inline constexpr double kDefaultWordCorrectionThreshold = 0.18;

// Corrects `text` against `custom_words`. An empty list returns the text
// unchanged; otherwise the result is rebuilt from the words, joined by single
// spaces.
std::string apply_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                               double threshold);

// The candidates of one custom word, in order: its match form, then its "&"
// form ("&" read as " and ") when that differs. Forms holding anything but
// ASCII letters and digits, and forms shorter than two characters, are left
// out.
std::vector<CustomWordForm> custom_word_forms(std::string_view word, std::size_t index);

// The non-alphanumeric run before the first and after the last alphanumeric
// character of `word`; a word without any has itself as both.
Affixes split_affixes(std::string_view word);

// Match form: alphanumeric characters only, each replaced by its full
// lowercase mapping.
std::string match_form(std::string_view s);

// The phonetic key of a form of lowercase ASCII letters (other characters are
// ignored): first letter kept, the rest coded b f p v=1, c g j k q s x z=2,
// d t=3, l=4, m n=5, r=6, vowels and y=0, h w dropped; equal neighbours
// merged, zeros dropped, padded with '0' to four symbols, never cut.
std::string phonetic_key(std::string_view form);

// Levenshtein distance counted in Unicode scalar values.
std::size_t levenshtein(std::string_view a, std::string_view b);

}  // namespace velto::text
