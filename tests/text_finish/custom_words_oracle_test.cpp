// The pruned matcher against a plain scan of every candidate with the full
// edit distance, on random text over a small alphabet (many near matches).

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "audio_toolkit/text/custom_words.hpp"

namespace velto::text {
namespace {

// Reference result for the matcher. It walks the words from left to right, scores windows of
// three, two and one words against every form, writes the best replacement and continues behind
// it. Lengths are bytes and case is ASCII, which is enough for the text generated below but not
// for other scripts.
std::string plain_scan(const std::string& text, const std::vector<std::string>& custom, double threshold) {
  std::vector<CustomWordForm> cands;
  for (std::size_t i = 0; i < custom.size(); ++i) {
    // One custom word can give several forms. Each carries the index of its word, which leads back
    // to the stored spelling after a match.
    for (auto& f : custom_word_forms(custom[i], i)) cands.push_back(f);
  }
  std::vector<std::string> words;
  std::string cur;
  // The added space flushes the last word. Empty pieces are skipped, so runs of spaces collapse.
  for (char c : text + " ") {
    if (c == ' ') {
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The sound comparison applies only when both sides consist of a to z; a digit, for instance,
  // rules it out.
  auto letters = [](const std::string& s) {
    for (char c : s) {
      if (c < 'a' || c > 'z') return false;
    }
    return true;
  };
  std::string out;
  std::size_t pos = 0;
  while (pos < words.size()) {
    double pos_score = 0;
    std::size_t pos_size = 0, pos_index = 0;
    // Larger windows come first, which decides ties further down. The unsigned counter stops at 0,
    // before it could wrap.
    for (std::size_t size = 3; size >= 1; --size) {
      if (words.size() - pos < size) continue;
      bool ok = true;
      // Every word but the last must end without punctuation: "jon, smith" can't be joined, while
      // "jon smith," can.
      for (std::size_t k = 0; k + 1 < size; ++k) ok = ok && split_affixes(words[pos + k]).suffix.empty();
      if (!ok) continue;
      std::string w;
      for (std::size_t k = 0; k < size; ++k) w += match_form(words[pos + k]);
      // A window of exactly 50 bytes is still compared. An empty one, made of punctuation alone,
      // is not.
      if (w.empty() || w.size() > 50) continue;
      double best = std::numeric_limits<double>::max();
      std::size_t best_index = 0;
      bool found = false;
      for (const auto& c : cands) {
        const double m = static_cast<double>(std::max(w.size(), c.form.size()));
        const double diff = std::abs(static_cast<double>(w.size()) - static_cast<double>(c.form.size()));
        // The length difference may be a quarter of the longer side, but at least 2. Lengths 7 and
        // 10 differ by 3, above 2.5, and are skipped; 1 and 3 differ by 2 and are compared.
        if (diff > std::max(0.25 * m, 2.0)) continue;
        double score = static_cast<double>(levenshtein(w, c.form)) / m;
        // For "smit" and "smith" the distance is 1 of 5, or 0.2. Their keys are equal, so the
        // score falls to 0.06 and passes a threshold of 0.18 that 0.2 would miss.
        if (letters(w) && letters(c.form) && phonetic_key(w) == phonetic_key(c.form)) score *= 0.3;
        // Both comparisons are strict: a score equal to the threshold is no match, and among equal
        // scores the earlier form stays.
        if (score < threshold && score < best) {
          best = score;
          best_index = c.index;
          found = true;
        }
      }
      // Strict again, so a smaller window must score better than a larger one to replace it. A
      // pos_size of 0 means nothing has matched yet.
      if (found && (pos_size == 0 || best < pos_score)) {
        pos_score = best;
        pos_size = size;
        pos_index = best_index;
      }
    }
    if (!out.empty()) out += ' ';
    if (pos_size > 0) {
      std::string stored = custom[pos_index];
      const std::string& first = words[pos];
      bool all_upper = true;
      // Only the first word of the window sets the case. A bracket or comma in it makes this
      // false, and a single capital letter counts as all caps.
      for (char c : first) all_upper = all_upper && c >= 'A' && c <= 'Z';
      if (all_upper) {
        for (char& c : stored) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      } else if (first[0] >= 'A' && first[0] <= 'Z') {
        stored[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(stored[0])));
      }
      // Punctuation survives only at the outer edges: the prefix of the first word and the suffix
      // of the last. A prefix on an inner word is lost.
      out += split_affixes(words[pos]).prefix + stored + split_affixes(words[pos + pos_size - 1]).suffix;
      pos += pos_size;
    } else {
      out += words[pos];
      ++pos;
    }
  }
  return out;
}

TEST(CustomWordsOracle, PrunedMatcherAgreesWithPlainScan) {
  std::mt19937 rng(20240611);
  // A and e appear twice and are drawn more often. So few letters make near matches and equal
  // sound keys frequent.
  const std::string alphabet = "aabcdeeinorst";
  auto word = [&](int lo, int hi) {
    std::string w;
    // The standard doesn't fix how this distribution maps the generator's output, so the rounds
    // can differ between standard libraries. The text in the failure message identifies the case.
    const int n = std::uniform_int_distribution<int>(lo, hi)(rng);
    for (int i = 0; i < n; ++i) w.push_back(alphabet[rng() % alphabet.size()]);
    return w;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> custom;
    const int nc = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < nc; ++i) {
      std::string c = word(1, 9);
      // About a quarter of the entries get a second word, which exercises the windows of several
      // words.
      if (rng() % 4 == 0) c += " " + word(1, 5);
      if (rng() % 6 == 0) c[0] = static_cast<char>(c[0] - 32);
      custom.push_back(c);
    }
    std::string text;
    const int nw = std::uniform_int_distribution<int>(1, 40)(rng);
    for (int i = 0; i < nw; ++i) {
      std::string w = word(1, 8);
      // Four of the ten values change the word: a trailing comma blocks joining, a leading bracket
      // becomes a prefix, and the two capital variants select the case rules.
      const unsigned r = rng() % 10;
      if (r == 0) w += ",";
      if (r == 1) w = "(" + w;
      if (r == 2) w[0] = static_cast<char>(w[0] - 32);
      if (r == 3) {
        for (char& ch : w) ch = static_cast<char>(ch - 32);
      }
      if (!text.empty()) text += ' ';
      text += w;
    }
    // At 1.0 any pair within the length limit matches unless its score reaches 1, so pruning has
    // the least room to discard candidates there.
    for (double threshold : {0.18, 0.3, 0.5, 1.0}) {
      ASSERT_EQ(apply_custom_words(text, custom, threshold), plain_scan(text, custom, threshold))
          << "text: " << text << " threshold " << threshold;
    }
  }
}

}  // namespace
}  // namespace velto::text
