/*
 * Finds spans of a text that sound like a custom word but are spelt differently. The text is split
 * into characters and their pinyin keys are worked out once; each word is then slid along the text
 * and compared position by position.
 */
#include "quib_sync/hints.hpp"

#include <algorithm>

#include "auto_learn/phonetic.hpp"
#include "text/text_util.hpp"

namespace velto::quib_context {

namespace {

std::vector<std::string> keys_of(char32_t c) {
  // Other characters get no keys, so they can never match by sound.
  if (!auto_learn::is_cjk(c)) return {};
  return auto_learn::phonetic::pinyin_keys(c);
}

bool share_key(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& k : a)
    if (std::find(b.begin(), b.end(), k) != b.end()) return true;
  return false;
}

std::string text_of(const std::vector<char32_t>& cps, std::size_t from, std::size_t n) {
  std::string out;
  for (std::size_t i = from; i < from + n; ++i) text_util::push_char(out, cps[i]);
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> select_hints(std::string_view text,
                                                              const std::vector<std::string>& words) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::vector<char32_t> t = text_util::to_char_list(text);
  const std::size_t n = t.size();
  std::vector<std::vector<std::string>> tkeys;
  tkeys.reserve(n);
  for (char32_t c : t) tkeys.push_back(keys_of(c));

  for (const auto& raw : words) {
    const std::vector<char32_t> w = text_util::to_char_list(text_util::trim(raw));
    const std::size_t m = w.size();
    if (m < 2 || m > n) continue;
    if (!std::all_of(w.begin(), w.end(), auto_learn::is_cjk)) continue;
    std::vector<std::vector<std::string>> wkeys;
    for (char32_t c : w) wkeys.push_back(keys_of(c));
    const std::string word(text_util::trim(raw));
    // The bound keeps the span inside the text: with 5 characters and a word of 2, s runs from 0
    // to 3.
    for (std::size_t s = 0; s + m <= n; ++s) {
      if (std::equal(w.begin(), w.end(), t.begin() + static_cast<std::ptrdiff_t>(s))) continue;
      bool all = true;
      for (std::size_t j = 0; j < m && all; ++j) {
        // An identical character matches even when it has no keys; differing ones need a key in
        // common.
        all = t[s + j] == w[j] ||
              (!tkeys[s + j].empty() && !wkeys[j].empty() && share_key(tkeys[s + j], wkeys[j]));
      }
      if (!all) continue;
      std::pair<std::string, std::string> hint{text_of(t, s, m), word};
      if (std::find(out.begin(), out.end(), hint) != out.end()) continue;
      out.push_back(std::move(hint));
      // Words early in the list can use up the limit, and later ones are then not looked at.
      if (out.size() == kMaxHints) return out;
    }
  }
  return out;
}

}  // namespace velto::quib_context
