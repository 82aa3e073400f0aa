// Comparing recognised speech with what was said: the words of a text
// (lower-cased runs of letters and digits, so case and punctuation do not
// count), the word edit distance and the word error rate.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace velto::test {

inline std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else if (!cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Insertions, deletions and substitutions that turn `a` into `b`.
inline std::size_t edit_distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Word errors of `heard` per word of `said` (1 when nothing was said).
inline double word_error_rate(const std::string& said, const std::string& heard) {
  const auto ref = words_of(said);
  if (ref.empty()) return 1.0;
  return static_cast<double>(edit_distance(ref, words_of(heard))) / static_cast<double>(ref.size());
}

}  // namespace velto::test
