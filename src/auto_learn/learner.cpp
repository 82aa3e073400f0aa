/*
 * Finds the replacements between a pasted text and its edited form. extract_corrections aligns the
 * two character by character with a cost matrix, traces the cheapest path back and then walks it
 * forward, joining neighbouring edits into regions. A region with text on both sides goes to
 * cjk_candidate if either side holds a CJK character, otherwise to latin_candidate, and these
 * reject what does not look like a misheard word. Positions count code points, not bytes. No state
 * is kept between calls.
 */
#include "auto_learn/learner.hpp"

#include <algorithm>
#include <cstdint>

#include "auto_learn/phonetic.hpp"
#include "text/text_util.hpp"

namespace velto::auto_learn {

namespace session {
// The key identifies a correction when duplicates are removed: "Kernal" to "Kernel" and "kernal"
// to "kernel" count as one. Other corrections keep their case, so mixed text must match exactly.
std::string correction_key(const ObservedCorrection& c) {
  if (c.latin) return text_util::to_lower(c.wrong) + "\u2192" + text_util::to_lower(c.right);
  return c.wrong + "\u2192" + c.right;
}
}  // namespace session

namespace learner {

// Compared with the whole lower-cased replacement, so entries must be lower case and "the kernel"
// is not caught by "the". Words under three letters need no entry, since the alphanumeric minimum
// rejects them first. The size must match the list: too few words would leave empty entries at the
// end.
const std::array<std::string_view, 126> STOP_WORDS = {
    "the", "and", "for", "not", "with", "you", "this", "but", "his", "from", "they", "say", "her",
    "she", "will", "one", "all", "would", "there", "their", "what", "out", "about", "who", "get",
    "which", "when", "make", "can", "like", "time", "just", "him", "know", "take", "into", "year",
    "your", "good", "some", "could", "them", "see", "other", "than", "then", "now", "look", "only",
    "come", "over", "think", "also", "back", "after", "use", "two", "how", "our", "work", "first",
    "well", "way", "even", "new", "want", "because", "any", "these", "give", "day", "most", "are",
    "was", "were", "been", "has", "had", "did", "does", "said", "went", "made", "got", "came",
    "took", "saw", "knew", "thought", "where", "why", "here", "very", "much", "many", "still", "too",
    "again", "off", "down", "never", "every", "own", "same", "another", "both", "each", "few", "more",
    "less", "last", "next", "while", "before", "through", "under", "between", "should", "might",
    "must", "being", "have", "that", "its", "yes", "okay"};

// Two characters are confusable only within one group: 在 and 再 are, 在 and 的 are not.
const std::array<std::u32string_view, 12> CONFUSABLE_GROUPS = {
    U"的地得", U"在再", U"他她它牠祂", U"做作", U"那哪", U"嗎麼嘛",
    U"己已", U"妳你", U"裡里", U"著着", U"了啦", U"吧把"};

namespace {

// Leaving CJK out stops the widening where Latin letters touch Chinese text without a space.
bool is_word_char(char32_t c) { return text_util::is_alphanumeric(c) && !is_cjk(c); }

bool any_alnum(const std::vector<char32_t>& v) {
  return std::any_of(v.begin(), v.end(), [](char32_t c) { return text_util::is_alphanumeric(c); });
}

bool any_cjk(const std::vector<char32_t>& v) {
  return std::any_of(v.begin(), v.end(), [](char32_t c) { return is_cjk(c); });
}

std::vector<char32_t> slice(const std::vector<char32_t>& v, std::size_t a, std::size_t b) {
  return {v.begin() + static_cast<std::ptrdiff_t>(a), v.begin() + static_cast<std::ptrdiff_t>(b)};
}

std::size_t count_words(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  for (char32_t c : text_util::to_char_list(s)) {
    bool space = text_util::is_white_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::size_t count_alnum(std::string_view s) {
  auto chars = text_util::to_char_list(s);
  return static_cast<std::size_t>(
      std::count_if(chars.begin(), chars.end(), [](char32_t c) { return text_util::is_alphanumeric(c); }));
}

bool confusable(char32_t a, char32_t b) {
  for (auto group : CONFUSABLE_GROUPS) {
    if (group.find(a) != std::u32string_view::npos && group.find(b) != std::u32string_view::npos) return true;
  }
  return false;
}

std::optional<ObservedCorrection> latin_candidate(const std::vector<char32_t>& a, std::size_t a0,
                                                  std::size_t a1, const std::vector<char32_t>& b,
                                                  std::size_t b0, std::size_t b1) {
  // An edit often touches only part of a word: changing "kernal" to "kernel" replaces one letter,
  // and both sides are widened to the full word before they are judged.
  auto [wa0, wa1] = expand_to_word(a, a0, a1);
  auto [wb0, wb1] = expand_to_word(b, b0, b1);
  std::string wrong = chars_to_trimmed_string(slice(a, wa0, wa1));
  std::string right = chars_to_trimmed_string(slice(b, wb0, wb1));
  if (wrong.empty() || right.empty()) return std::nullopt;
  if (count_words(right) > kLatinMaxWords) return std::nullopt;
  std::string wrong_lower = text_util::to_lower(wrong);
  std::string right_lower = text_util::to_lower(right);
  if (wrong_lower == right_lower) return std::nullopt;
  if (count_alnum(right) < kLatinMinAlnum) return std::nullopt;
  if (std::find(STOP_WORDS.begin(), STOP_WORDS.end(), right_lower) != STOP_WORDS.end()) return std::nullopt;
  if (phonetic::normalized_levenshtein(wrong_lower, right_lower) > kLatinMaxDistance) return std::nullopt;
  return ObservedCorrection{std::move(wrong), std::move(right), "", "", true};
}

// kDel uses up a pasted character, kIns an edited one, and the other two use one of each.
enum class Op : std::uint8_t { kMatch, kSub, kDel, kIns };

}  // namespace

std::pair<std::size_t, std::size_t> expand_to_word(const std::vector<char32_t>& chars, std::size_t start,
                                                   std::size_t end) {
  while (start > 0 && is_word_char(chars[start - 1])) --start;
  while (end < chars.size() && is_word_char(chars[end])) ++end;
  return {start, end};
}

std::string chars_to_trimmed_string(const std::vector<char32_t>& chars) {
  std::string s;
  for (char32_t c : chars) text_util::push_char(s, c);
  return std::string(text_util::trim(s));
}

std::optional<ObservedCorrection> cjk_candidate(const std::vector<char32_t>& edited,
                                                const std::vector<char32_t>& wrong_span,
                                                const std::vector<char32_t>& right_span,
                                                std::size_t right_start, std::size_t right_end) {
  std::string wrong = chars_to_trimmed_string(wrong_span);
  std::string right = chars_to_trimmed_string(right_span);
  if (wrong.empty() || right.empty() || wrong == right) return std::nullopt;
  auto wc = text_util::to_char_list(wrong);
  auto rc = text_util::to_char_list(right);
  bool pure = std::all_of(wc.begin(), wc.end(), is_cjk) && std::all_of(rc.begin(), rc.end(), is_cjk);
  if (pure) {
    if (wc.size() > kCjkPureMaxChars || rc.size() > kCjkPureMaxChars) return std::nullopt;
    std::size_t diff = wc.size() > rc.size() ? wc.size() - rc.size() : rc.size() - wc.size();
    if (diff > kCjkPureMaxLengthDiff) return std::nullopt;
  } else if (wc.size() > kCjkMixedMaxChars || rc.size() > kCjkMixedMaxChars) {
    return std::nullopt;
  }
  if (wc.size() == 1 && rc.size() == 1 && confusable(wc[0], rc[0])) return std::nullopt;
  double d = phonetic::phonetic_distance(wrong, right);
  if (d > (pure ? kCjkPureMaxDistance : kCjkMixedMaxDistance)) return std::nullopt;

  std::vector<char32_t> left;
  // Walks left from the region and stops at the first character that is not CJK, so the characters
  // arrive in reverse: before position 5 of "好,我們用" it gathers 用, 們, 我, turned round to "我們用".
  for (std::size_t k = right_start; k > 0 && left.size() < kContextChars && is_cjk(edited[k - 1]); --k) {
    left.push_back(edited[k - 1]);
  }
  std::reverse(left.begin(), left.end());
  std::string left_context, right_context;
  for (char32_t c : left) text_util::push_char(left_context, c);
  for (std::size_t k = right_end, n = 0; k < edited.size() && n < kContextChars && is_cjk(edited[k]); ++k, ++n) {
    text_util::push_char(right_context, edited[k]);
  }
  return ObservedCorrection{std::move(wrong), std::move(right), std::move(left_context),
                            std::move(right_context), false};
}

std::vector<ObservedCorrection> extract_corrections(std::string_view pasted, std::string_view edited) {
  std::vector<ObservedCorrection> result;
  std::string_view trimmed = text_util::trim(pasted);
  const auto a = text_util::to_char_list(trimmed);
  const auto b = text_util::to_char_list(edited);
  if (a.empty() || b.empty()) return result;
  // The pasted text still stands unchanged in the field, so whatever was typed around it is no
  // correction.
  if (edited.find(trimmed) != std::string_view::npos) return result;
  const std::size_t n = a.size(), m = b.size();
  // Bounds time and memory: 2000 by 3000 characters is just allowed, at about 24 MB for the
  // matrix.
  if (n * m > kMaxAlignmentCells) return result;

  // The field holds much more than the paste: for 20 pasted characters, from 35 on. Row 0 then
  // costs nothing, so the paste may begin at any column, and it may also end at any.
  const bool semi = m > n + n / 2 + 4;
  const std::size_t w = m + 1;
  std::vector<std::uint32_t> d((n + 1) * w, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return d[i * w + j]; };
  for (std::size_t i = 0; i <= n; ++i) at(i, 0) = static_cast<std::uint32_t>(i);
  for (std::size_t j = 0; j <= m; ++j) at(0, j) = semi ? 0 : static_cast<std::uint32_t>(j);
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      // A substitution costs as much as a deletion plus an insertion, so between fixed ends the
      // cheapest path is one with the most characters matched.
      std::uint32_t diag = at(i - 1, j - 1) + (a[i - 1] == b[j - 1] ? 0 : 2);
      at(i, j) = std::min({diag, at(i - 1, j) + 1, at(i, j - 1) + 1});
    }
  }

  std::size_t end = m;
  if (semi) {
    end = 0;
    for (std::size_t j = 0; j <= m; ++j) {
      // On equal cost the later column wins.
      if (at(n, j) <= at(n, end)) end = j;
    }
  }

  std::vector<Op> ops;
  std::size_t i = n, j = end;
  // Each cell is explained by one of its neighbours, so the last branch needs no test of its own.
  // Ties prefer a substitution to a deletion and an insertion, and in semi mode the walk ends at
  // row 0, whatever the column.
  while (!(i == 0 && (j == 0 || semi))) {
    if (i > 0 && j > 0 && a[i - 1] == b[j - 1] && at(i, j) == at(i - 1, j - 1)) {
      ops.push_back(Op::kMatch);
      --i, --j;
    } else if (i > 0 && j > 0 && a[i - 1] != b[j - 1] && at(i, j) == at(i - 1, j - 1) + 2) {
      ops.push_back(Op::kSub);
      --i, --j;
    } else if (i > 0 && at(i, j) == at(i - 1, j) + 1) {
      ops.push_back(Op::kDel);
      --i;
    } else {
      ops.push_back(Op::kIns);
      --j;
    }
  }
  const std::size_t start_column = j;
  std::reverse(ops.begin(), ops.end());
  d.clear();
  d.shrink_to_fit();

  // Insertions are left out, since they change nothing of what was pasted. With 10 pasted
  // characters, 5 edits pass and 6 end the search.
  std::size_t edits = static_cast<std::size_t>(
      std::count_if(ops.begin(), ops.end(), [](Op o) { return o == Op::kSub || o == Op::kDel; }));
  if (static_cast<double>(edits) > kMaxEditShare * static_cast<double>(n)) return result;

  std::size_t pa = 0, pb = start_column;
  std::size_t k = 0;
  while (k < ops.size()) {
    if (ops[k] == Op::kMatch) {
      ++pa, ++pb, ++k;
      continue;
    }
    const std::size_t a0 = pa, b0 = pb;
    // Joins neighbouring edits into one region; a substitution moves both positions, so kSub then
    // kIns spans 1 pasted and 2 edited characters.
    while (k < ops.size() && ops[k] != Op::kMatch) {
      if (ops[k] != Op::kIns) ++pa;
      if (ops[k] != Op::kDel) ++pb;
      ++k;
    }
    const std::size_t a1 = pa, b1 = pb;
    if (a0 == a1 || b0 == b1) continue;
    auto as = slice(a, a0, a1), bs = slice(b, b0, b1);
    // A side with only punctuation or spaces holds no word to learn.
    if (!any_alnum(as) || !any_alnum(bs)) continue;
    std::optional<ObservedCorrection> c = any_cjk(as) || any_cjk(bs)
                                              ? cjk_candidate(b, as, bs, b0, b1)
                                              : latin_candidate(a, a0, a1, b, b0, b1);
    if (!c) continue;
    std::string key = session::correction_key(*c);
    // The first occurrence stays, so a word fixed twice in one text yields one correction.
    bool dup = std::any_of(result.begin(), result.end(),
                           [&](const ObservedCorrection& r) { return session::correction_key(r) == key; });
    if (!dup) result.push_back(std::move(*c));
  }
  return result;
}

}  // namespace learner
}  // namespace velto::auto_learn
