/*
 * Turns characters into pinyin keys and measures how far apart two texts sound. Readings found in
 * the sorted table become keys through normalize_key, and keys are compared by an edit distance
 * scaled by length. phonetic_distance sits on top: it goes character by character where both texts
 * line up, and otherwise flattens each text to one string.
 */
#include "auto_learn/phonetic.hpp"

#include <algorithm>

#include "auto_learn/pinyin_table.hpp"
#include "text/text_util.hpp"

namespace velto::auto_learn {

bool is_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2EBEF);
}

namespace phonetic {

std::vector<std::string_view> readings(char32_t c) {
  using pinyin_data::kEntries;
  const auto* end = kEntries + pinyin_data::kEntryCount;
  // The search relies on the table's code point order. For an absent character it stops at the
  // next larger entry, hence the check of cp below.
  const auto* it = std::lower_bound(kEntries, end, c,
                                    [](const pinyin_data::Entry& e, char32_t v) { return e.cp < v; });
  std::vector<std::string_view> out;
  if (it == end || it->cp != c) return out;
  std::string_view rest(pinyin_data::kPool + it->offset);
  // The pool runs on into the next character's readings, so the view is cut at the ';' first.
  rest = rest.substr(0, rest.find(';'));
  while (!rest.empty()) {
    auto space = rest.find(' ');
    out.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return out;
}

std::string normalize_key(std::string_view plain_spelling) {
  return iteration::pinyin_key(plain_spelling);
}

std::vector<std::string> pinyin_keys(char32_t c) {
  std::vector<std::string> keys;
  for (auto r : readings(c)) {
    std::string k = normalize_key(r);
    // Only the previous key is compared: x, x, y, x comes out as x, y, x.
    if (keys.empty() || keys.back() != k) keys.push_back(std::move(k));
  }
  return keys;
}

namespace {

double levenshtein_chars(const std::vector<char32_t>& a, const std::vector<char32_t>& b) {
  if (a.empty() && b.empty()) return 0.0;
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // A single row replaces the full matrix; diag keeps the previous row's value at j - 1, which
    // row[j - 1] no longer holds. For "lin" and "lan" the last cell is 1, so the result is 1/3.
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return static_cast<double>(row[b.size()]) / static_cast<double>(std::max(a.size(), b.size()));
}

}  // namespace

double normalized_levenshtein(std::string_view a, std::string_view b) {
  return levenshtein_chars(text_util::to_char_list(a), text_util::to_char_list(b));
}

std::string phonetic_string(std::string_view text) {
  std::string out;
  for (char32_t c : text_util::to_char_list(text)) {
    if (is_cjk(c)) {
      auto keys = pinyin_keys(c);
      if (!keys.empty()) out += keys.front();
    } else if (text_util::is_alphanumeric(c)) {
      out += text_util::to_lower_full(c);
    }
  }
  return out;
}

double phonetic_distance(std::string_view x, std::string_view y) {
  auto strip = [](std::string_view t) {
    std::vector<char32_t> out;
    for (char32_t c : text_util::to_char_list(t)) {
      if (!text_util::is_white_space(c)) out.push_back(c);
    }
    return out;
  };
  auto xs = strip(x), ys = strip(y);
  auto all_cjk = [](const std::vector<char32_t>& v) {
    return std::all_of(v.begin(), v.end(), [](char32_t c) { return is_cjk(c); });
  };
  if (!xs.empty() && !ys.empty() && xs.size() == ys.size() && all_cjk(xs) && all_cjk(ys)) {
    double sum = 0.0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (xs[i] == ys[i]) continue;
      auto kx = pinyin_keys(xs[i]), ky = pinyin_keys(ys[i]);
      // Stays at 1.0, the largest distance, when either character has no key; otherwise the
      // closest pair of readings counts.
      double best = 1.0;
      if (!kx.empty() && !ky.empty()) {
        for (const auto& a : kx) {
          for (const auto& b : ky) best = std::min(best, normalized_levenshtein(a, b));
        }
      }
      sum += best;
    }
    // Equal characters add 0, so two-character texts that differ in one place, with closest keys
    // "lin" and "lan", give (0 + 1/3) / 2, about 0.17.
    return sum / static_cast<double>(xs.size());
  }
  return normalized_levenshtein(phonetic_string(x), phonetic_string(y));
}

}  // namespace phonetic
}  // namespace velto::auto_learn
