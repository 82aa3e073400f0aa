#pragma once
// The correction learner: compares the text that was pasted with a later
// text of the same field and returns the replacements that look like the
// user fixing a misrecognised word.
//
// It aligns the two texts (global, or semi-global when the field holds much
// more than what was pasted), collects the regions that were replaced, and
// keeps a region only when
//   - Latin text: widened to whole words, at most 3 words and at least 3
//     alphanumerics on the right, not a case change, not a common English
//     word, and close in spelling (normalised Levenshtein <= 0.65);
//   - CJK text: short (<= 6 characters, lengths within 2, for pure CJK;
//     <= 20 otherwise), not a swap within a group of commonly confused
//     characters, and close in sound (phonetic distance <= 0.34 / 0.40),
//     with up to four neighbouring CJK characters of context.
// Every function is pure.

#include <array>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::auto_learn {

struct ObservedCorrection {
  std::string wrong;
  std::string right;
  std::string left_context;
  std::string right_context;
  bool latin = false;

  bool operator==(const ObservedCorrection&) const = default;
};

namespace session {
// "wrong→right"; both sides lower-cased (full mapping) for Latin corrections.
std::string correction_key(const ObservedCorrection& c);
}  // namespace session

namespace learner {

inline constexpr std::size_t kMaxAlignmentCells = 6'000'000;
inline constexpr double kMaxEditShare = 0.5;
inline constexpr std::size_t kLatinMaxWords = 3;
inline constexpr std::size_t kLatinMinAlnum = 3;
inline constexpr double kLatinMaxDistance = 0.65;
inline constexpr std::size_t kCjkPureMaxChars = 6;
inline constexpr std::size_t kCjkPureMaxLengthDiff = 2;
inline constexpr std::size_t kCjkMixedMaxChars = 20;
inline constexpr double kCjkPureMaxDistance = 0.34;
inline constexpr double kCjkMixedMaxDistance = 0.40;
inline constexpr std::size_t kContextChars = 4;

extern const std::array<std::string_view, 126> STOP_WORDS;
extern const std::array<std::u32string_view, 12> CONFUSABLE_GROUPS;

std::vector<ObservedCorrection> extract_corrections(std::string_view pasted, std::string_view edited);

// The CJK rule for the pasted span `wrong` and the edited span `right`,
// which lies at [right_start, right_end) of `edited`.
std::optional<ObservedCorrection> cjk_candidate(const std::vector<char32_t>& edited,
                                                const std::vector<char32_t>& wrong,
                                                const std::vector<char32_t>& right,
                                                std::size_t right_start, std::size_t right_end);

// [start, end) widened while the neighbouring characters are word
// characters (alphanumeric and not CJK).
std::pair<std::size_t, std::size_t> expand_to_word(const std::vector<char32_t>& chars, std::size_t start,
                                                   std::size_t end);

std::string chars_to_trimmed_string(const std::vector<char32_t>& chars);

}  // namespace learner
}  // namespace velto::auto_learn
