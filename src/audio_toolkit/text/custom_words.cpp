/*
 * Finds short runs of words that nearly match an entry of a custom list and rebuilds the text with
 * those entries in place. apply_custom_words cuts the repaired UTF-8 text into Word records, fills
 * one Matcher from the list, then walks left to right, asking best_for about windows of shrinking
 * size at each position and jumping past whatever it replaced. A hit comes back as an index into
 * the same list the Matcher was built from. Length buckets, symbol masks and distance limits
 * reject poor candidates before or during the distance loop.
 */
#include "audio_toolkit/text/custom_words.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "audio_toolkit/text/unicode.hpp"
#include "audio_toolkit/text/words.hpp"
#include "text/text_util.hpp"

namespace velto::text {

namespace {

constexpr std::size_t kMaxWindow = 3;
// Limit in bytes on a joined window; the check runs after the ASCII test, so bytes and characters
// are the same there.
constexpr std::size_t kMaxWindowForm = 50;
constexpr std::size_t kMinCandidateForm = 2;
constexpr double kPhoneticFactor = 0.3;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool all_ascii_alnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_ascii_alnum);
}

bool all_ascii_letters(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Bit per symbol of a lowercase ASCII alphanumeric form: a lower bound on the
// edit distance of two forms is the number of symbols one has and the other
// lacks.
std::uint64_t symbol_mask(std::string_view form) {
  // Uses 36 of the 64 bits. A repeated symbol sets its bit once, so "aab" and "ab" share a mask;
  // the mask can rule a pair out but never prove it equal.
  std::uint64_t m = 0;
  for (char c : form) {
    if (c >= 'a' && c <= 'z') {
      m |= std::uint64_t{1} << (c - 'a');
    } else if (c >= '0' && c <= '9') {
      m |= std::uint64_t{1} << (26 + (c - '0'));
    }
  }
  return m;
}

// Bits set in `x` (inline: the generic build has no popcount instruction and
// the library call dominates the candidate filter).
inline int bit_count(std::uint64_t x) {
  // Adds neighbouring bits into 2-bit counts, then 4-bit, then one count per byte; the
  // multiplication sums the bytes into the top one, which the shift brings down.
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

// Edit distance of two byte strings, or `limit + 1` once it is certain to
// exceed `limit`. One row of working storage.
std::size_t bounded_distance(std::string_view a, std::string_view b, std::size_t limit,
                             std::vector<std::size_t>& row) {
  // Distance is symmetric, so the shorter string can supply the columns, which keeps the row
  // small.
  if (a.size() < b.size()) std::swap(a, b);
  const std::size_t n = b.size();
  row.resize(n + 1);
  for (std::size_t j = 0; j <= n; ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // diag is the previous row's cell one column to the left. It has to be saved before row[j] is
    // overwritten, because the row holds old and new values at once.
    std::size_t diag = row[0];
    row[0] = i;
    std::size_t row_min = row[0];
    for (std::size_t j = 1; j <= n; ++j) {
      const std::size_t up = row[j];
      const std::size_t cost = (a[i - 1] == b[j - 1]) ? 0 : 1;
      row[j] = std::min({up + 1, row[j - 1] + 1, diag + cost});
      diag = up;
      row_min = std::min(row_min, row[j]);
    }
    // Later rows build on this one by adding zero or more, so the result cannot drop below
    // row_min. "cat" against "dog" with limit 1 has a minimum of 1 after the first row and 2 after
    // the second, so 2 is returned without a third row.
    if (row_min > limit) return limit + 1;
  }
  return std::min(row[n], limit + 1);
}

// The largest distance that can still score below `cutoff` for a pair whose
// longer form has `m` characters and whose score is multiplied by `factor`,
// plus one as a margin for rounding; at most `m`.
std::size_t distance_limit(double cutoff, double m, double factor) {
  // With cutoff 0.18 and m 8, factor 1 gives 1.44 and so a limit of 2, while factor 0.3 gives 4.8
  // and a limit of 5. A limit can let a losing distance through (2/8 is 0.25), so the caller still
  // has to test the score.
  const double raw = cutoff * m / factor;
  if (!(raw < m)) return static_cast<std::size_t>(m);
  return static_cast<std::size_t>(std::floor(raw)) + 1;
}

// One form of a custom word with its comparison data computed ahead. key is filled only when
// letters_only is set.
struct Candidate {
  std::string form;
  std::size_t word_index = 0;
  std::size_t order = 0;  // position in the candidate list
  bool letters_only = false;
  std::string key;
  std::uint64_t mask = 0;
};

// The views point into the text given to make_word, so that buffer must outlive the Word; form
// owns its bytes.
struct Word {
  std::string_view text;
  std::string_view prefix;
  std::string_view suffix;
  std::string form;      // match form
  bool form_ok = false;  // form made only of ASCII letters and digits
};

// Collects form and affix positions in a single pass: "(Don't," gives prefix "(", form "dont" and
// suffix ",". Punctuation between alphanumerics vanishes from the form but belongs to neither
// affix.
Word make_word(std::string_view w) {
  Word word;
  word.text = w;
  std::size_t first_alnum = std::string_view::npos;
  std::size_t after_last_alnum = 0;
  bool ascii = true;
  std::size_t pos = 0;
  while (pos < w.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::decode_next(w, pos);
    if (unicode::is_alphanumeric(c)) {
      if (first_alnum == std::string_view::npos) first_alnum = start;
      after_last_alnum = pos;
      const std::size_t before = word.form.size();
      unicode::append_lower(word.form, c);
      // Tests the bytes append_lower wrote rather than c, since one character may lower-case to
      // several and the form is what gets compared.
      for (std::size_t k = before; k < word.form.size(); ++k) {
        if (!is_ascii_alnum(word.form[k])) ascii = false;
      }
    }
  }
  if (first_alnum == std::string_view::npos) {
    // A word without alphanumerics has a non-empty suffix this way, which stops a window from
    // running on past it.
    word.prefix = w;
    word.suffix = w;
  } else {
    word.prefix = w.substr(0, first_alnum);
    word.suffix = w.substr(after_last_alnum);
  }
  word.form_ok = ascii;
  return word;
}

// The stored word with its case following the first word of the window.
std::string cased_replacement(std::string_view stored, std::string_view first_word) {
  // Each character of the word counts, affixes included: "GPT" selects full upper case, while
  // "GPT," holds a comma and goes on to the first-letter case.
  bool all_upper = true;
  bool first_upper = false;
  bool first = true;
  std::size_t pos = 0;
  while (pos < first_word.size()) {
    const char32_t c = unicode::decode_next(first_word, pos);
    const bool up = unicode::is_uppercase(c);
    if (first) first_upper = up;
    first = false;
    if (!up) all_upper = false;
  }
  std::string out;
  if (all_upper) {
    for (char32_t c : text_util::to_char_list(stored)) unicode::append_upper(out, c);
    return out;
  }
  if (first_upper && !stored.empty()) {
    std::vector<char32_t> chars = text_util::to_char_list(stored);
    // Changes the first character alone, so stored "iPhone" becomes "IPhone" when the window
    // starts with a capital; for a lowercase start it stays "iPhone".
    chars.front() = unicode::first_of_upper(chars.front());
    text_util::collect_chars(out, std::move(chars));
    return out;
  }
  return std::string(stored);
}

// Result of a search; word_index means something only when found is true.
struct Best {
  double score = std::numeric_limits<double>::max();
  std::size_t order = std::numeric_limits<std::size_t>::max();
  std::size_t word_index = 0;
  bool found = false;
};

// Holds the candidates in buckets by form length. best_for writes to the shared scratch row_, so
// one instance must not be queried from two threads at once.
class Matcher {
 public:
  Matcher(const std::vector<std::string>& custom_words, double threshold) : threshold_(threshold) {
    std::size_t order = 0;
    for (std::size_t i = 0; i < custom_words.size(); ++i) {
      for (CustomWordForm& f : custom_word_forms(custom_words[i], i)) {
        Candidate c;
        c.letters_only = all_ascii_letters(f.form);
        if (c.letters_only) c.key = phonetic_key(f.form);
        c.mask = symbol_mask(f.form);
        // The move comes after the key and mask are computed, because both read f.form.
        c.form = std::move(f.form);
        c.word_index = f.index;
        // Counts forms in list order, so an earlier custom word has a lower order than a later
        // one.
        c.order = order++;
        const std::size_t len = c.form.size();
        if (by_length_.size() <= len) by_length_.resize(len + 1);
        by_length_[len].push_back(std::move(c));
      }
    }
  }

  // The best candidate for window form `w` whose score is strictly below
  // both the threshold and `beat` (the best score of a larger window).
  Best best_for(std::string_view w, double beat) {
    Best best;
    // Scores are never negative, so nothing lies strictly below a zero or negative threshold; the
    // negated test also catches NaN. An empty by_length_ must leave here, or size() - 1 below
    // would wrap around.
    if (!(threshold_ > 0.0) || by_length_.empty()) return best;
    const std::size_t lw = w.size();
    const bool w_letters = all_ascii_letters(w);
    std::string w_key;
    if (w_letters) w_key = phonetic_key(w);
    const std::uint64_t w_mask = symbol_mask(w);
    // Lengths within the tolerance max(0.25 * max, 2) of lw.
    const std::size_t lo = lw > 2 ? static_cast<std::size_t>(std::floor(lw * 0.75)) - 1 : 0;
    // lo and hi are only a rough range, and the diff test in the loop makes the exact choice. For
    // lw 12 they are 8 and 19, of which lengths 9 to 16 pass: 9 differs by 3 of 12, 16 by 4 of 16,
    // while 17 differs by 5 and is allowed 4.25.
    const std::size_t hi = std::min(by_length_.size() - 1, lw + lw / 3 + 3);
    for (std::size_t lc = std::max<std::size_t>(lo, 1); lc <= hi; ++lc) {
      const double m = static_cast<double>(std::max(lw, lc));
      const double diff = lw > lc ? static_cast<double>(lw - lc) : static_cast<double>(lc - lw);
      if (diff > std::max(0.25 * m, 2.0)) continue;
      const std::size_t len_gap = static_cast<std::size_t>(diff);
      // Distance bounds for this length, with the bound of a sound-alike
      // pair (the loosest) and of any other pair; they shrink when a better
      // candidate turns up.
      std::size_t loose = 0;
      std::size_t strict = 0;
      auto set_limits = [&] {
        double cutoff = std::min(threshold_, beat);
        if (best.found) cutoff = std::min(cutoff, best.score);
        loose = distance_limit(cutoff, m, kPhoneticFactor);
        strict = distance_limit(cutoff, m, 1.0);
      };
      // Must run before the bucket is scanned, and again after each improvement so that the
      // remaining candidates face the tighter limits.
      set_limits();
      for (const Candidate& c : by_length_[lc]) {
        // The length gap and the symbols one form lacks are both lower
        // bounds of the distance.
        if (len_gap > loose) break;
        // A substitution can remove one surplus symbol and supply one absent symbol in a single
        // edit, so the bound is the larger of the two counts, not their sum.
        const std::size_t missing = static_cast<std::size_t>(
            std::max(bit_count(w_mask & ~c.mask), bit_count(c.mask & ~w_mask)));
        if (missing > loose) continue;
        // "helo" and "hello" share the key "h400", so their distance of 1 over length 5 scores
        // 0.06 instead of 0.2 and passes a threshold of 0.18.
        const bool alike = w_letters && c.letters_only && c.key == w_key;
        const std::size_t limit = alike ? loose : strict;
        if (len_gap > limit || missing > limit) continue;
        const std::size_t dist = bounded_distance(w, c.form, limit, row_);
        if (dist > limit) continue;
        double score = static_cast<double>(dist) / m;
        if (alike) score *= kPhoneticFactor;
        if (!(score < threshold_) || !(score < beat)) continue;
        // Buckets are visited by length rather than list position, so equal scores need order to
        // let the earlier entry win.
        if (!best.found || score < best.score || (score == best.score && c.order < best.order)) {
          best.found = true;
          best.score = score;
          best.order = c.order;
          best.word_index = c.word_index;
          set_limits();
        }
      }
    }
    return best;
  }

 private:
  double threshold_;
  std::vector<std::vector<Candidate>> by_length_;
  std::vector<std::size_t> row_;
};

}  // namespace

std::string match_form(std::string_view s) { return text_util::chain_to_string(s); }

std::string phonetic_key(std::string_view form) {
  std::string letters;
  for (char c : form) {
    if (c >= 'a' && c <= 'z') letters.push_back(c);
  }
  if (letters.empty()) return {};
  auto code = [](char c) -> char {
    switch (c) {
      case 'b': case 'f': case 'p': case 'v': return '1';
      case 'c': case 'g': case 'j': case 'k': case 'q': case 's': case 'x': case 'z': return '2';
      case 'd': case 't': return '3';
      case 'l': return '4';
      case 'm': case 'n': return '5';
      case 'r': return '6';
      case 'h': case 'w': return '9';
      default: return '0';  // a e i o u y
    }
  };
  std::string digits;
  // Starts at the second letter, and the first letter's code is never stored, so a second letter
  // of the same code still counts: "pfister" gives "p1236".
  for (std::size_t i = 1; i < letters.size(); ++i) {
    const char d = code(letters[i]);
    // Skipped before the neighbour test, so equal codes on both sides of h or w merge: in
    // "ashcraft" s and c give a single 2, and the key is "a2613".
    if (d == '9') continue;
    if (!digits.empty() && digits.back() == d) continue;
    digits.push_back(d);
  }
  std::string key(1, letters[0]);
  for (char d : digits) {
    // Zeros stay until now because they keep equal codes apart: "banana" codes to 05050 and gives
    // "b550", where dropping vowels earlier would give "b500".
    if (d != '0') key.push_back(d);
  }
  while (key.size() < 4) key.push_back('0');
  return key;
}

std::size_t levenshtein(std::string_view a, std::string_view b) {
  // Decoding first makes an accented letter count as one edit rather than one per UTF-8 byte.
  std::vector<char32_t> x, y;
  for (std::size_t p = 0; p < a.size();) x.push_back(unicode::decode_next(a, p));
  for (std::size_t p = 0; p < b.size();) y.push_back(unicode::decode_next(b, p));
  if (x.size() < y.size()) std::swap(x, y);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({up + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[y.size()];
}

std::vector<CustomWordForm> custom_word_forms(std::string_view word, std::size_t index) {
  std::vector<CustomWordForm> out;
  const std::string valid = unicode::to_valid_utf8(word);
  const std::string a = match_form(valid);
  // all_ascii_alnum is true for an empty string, hence the separate test.
  const bool a_ok = !a.empty() && all_ascii_alnum(a);
  if (a_ok && a.size() >= kMinCandidateForm) out.push_back({a, index});
  // "R&D" yields "rd" and then "randd", so both ways of saying it can match. This form is judged
  // on its own and may qualify when the plain one was too short.
  if (valid.find('&') != std::string::npos) {
    std::vector<char32_t> chars;
    for (char32_t c : text_util::to_char_list(valid)) {
      if (c == U'&') {
        chars.insert(chars.end(), {U' ', U'a', U'n', U'd', U' '});
      } else {
        chars.push_back(c);
      }
    }
    std::string replaced;
    text_util::collect_chars(replaced, std::move(chars));
    std::string b = match_form(replaced);
    if (!b.empty() && all_ascii_alnum(b) && b != a && b.size() >= kMinCandidateForm) {
      out.push_back({std::move(b), index});
    }
  }
  return out;
}

Affixes split_affixes(std::string_view word) {
  const std::string valid = unicode::to_valid_utf8(word);
  const Word w = make_word(valid);
  // The affixes are copied because the views in w point into the local valid.
  return Affixes{std::string(w.prefix), std::string(w.suffix)};
}

std::string apply_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                               double threshold) {
  const std::string valid = unicode::to_valid_utf8(text);
  if (custom_words.empty()) return valid;

  std::vector<Word> words;
  for (std::string_view w : split_words(valid)) words.push_back(make_word(w));
  // With a non-empty list, text holding no words comes back as an empty string, not as its white
  // space.
  if (words.empty()) return {};

  Matcher matcher(custom_words, threshold);
  std::string out;
  out.reserve(valid.size() + 16);
  std::string window;
  std::size_t pos = 0;
  while (pos < words.size()) {
    Best pos_best;
    std::size_t best_size = 0;
    // size is unsigned, so the loop has to end at 1 rather than count below zero.
    for (std::size_t size = kMaxWindow; size >= 1; --size) {
      if (words.size() - pos < size) continue;
      bool ok = true;
      // Punctuation after any word but the last ends the window, so "chat, gpt" is not joined.
      for (std::size_t k = 0; k + 1 < size && ok; ++k) {
        if (!words[pos + k].suffix.empty()) ok = false;
      }
      if (!ok) continue;
      window.clear();
      for (std::size_t k = 0; k < size && ok; ++k) {
        if (!words[pos + k].form_ok) ok = false;
        // Forms are joined without a separator, which lets "chat gpt" match the form "chatgpt" of
        // "ChatGPT".
        window += words[pos + k].form;
      }
      if (!ok || window.empty() || window.size() > kMaxWindowForm) continue;
      // A smaller window must score strictly better than a larger one, so on a tie the larger
      // stretch is replaced.
      const double beat = pos_best.found ? pos_best.score : std::numeric_limits<double>::infinity();
      const Best b = matcher.best_for(window, beat);
      if (b.found && (!pos_best.found || b.score < pos_best.score)) {
        pos_best = b;
        best_size = size;
      }
    }
    if (!out.empty()) out.push_back(' ');
    if (pos_best.found) {
      const Word& first = words[pos];
      // "(chat gpt)," takes "(" from its first word and ")," from its last and becomes
      // "(ChatGPT),".
      const Word& last = words[pos + best_size - 1];
      out.append(first.prefix);
      out += cased_replacement(unicode::to_valid_utf8(custom_words[pos_best.word_index]), first.text);
      out.append(last.suffix);
      // Jumps over the whole stretch, so replaced words are not matched a second time.
      pos += best_size;
    } else {
      out.append(words[pos].text);
      ++pos;
    }
  }
  return out;
}

}  // namespace velto::text
