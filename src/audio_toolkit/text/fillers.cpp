/*
 * Deletes hesitation words from a text with PCRE2 and, as a separate service, shortens runs of a
 * repeated word. remove_filler_words repairs the UTF-8, picks either the custom or the built-in
 * patterns, and feeds the text through apply_pattern once per pattern, each pass working on the
 * result of the one before. append_segment copies the text between matches and carries a pending
 * capital across them. The UTF-8 repair has to come first, because matching runs with PCRE2's own
 * validity check switched off.
 */
#include "audio_toolkit/text/fillers.hpp"

// Must be defined before pcre2.h is included; it maps the generic pcre2_ names to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>

#include "audio_toolkit/text/unicode.hpp"
#include "audio_toolkit/text/words.hpp"
#include "text/text_util.hpp"

namespace velto::text {

// Owns the compiled code. Copies of a FillerPattern share one Impl, so the code is freed once,
// when the last copy goes.
struct FillerPattern::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code != nullptr) pcre2_code_free(code);
  }
};

namespace {

bool is_ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every ASCII character other than a letter, digit or underscore is escaped;
// a backslash before such a character always stands for the character itself.
std::string escape_literal(std::string_view word) {
  std::string out;
  out.reserve(word.size() * 2);
  for (char c : word) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unescaped so that UTF-8 sequences stay whole. Letters and digits
    // must not be escaped either, since a backslash would turn them into classes or assertions
    // such as \d or \b.
    if (b < 0x80 && !is_ascii_word_char(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A Unicode word boundary. PCRE2's own "\b" (10.42, with UCP) leaves
// combining marks out of the word characters, so it would find a boundary
// inside Thai or Devanagari words ("เอ" inside "เอ่อ"); this one uses the
// Unicode word characters: Alphabetic, marks, decimal digits, connector
// punctuation and the joiners.
constexpr std::string_view kWordChar = "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}]";

std::string word_boundary() {
  const std::string w(kWordChar);
  // Matches where a word character stands on exactly one side. The negative look-arounds also
  // succeed at the ends of the text, so a filler there is found, while "um" in "umbrella" is not.
  return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

std::optional<FillerPattern> compile(std::string_view word) {
  static const std::string boundary = word_boundary();
  // The optional mark follows the closing boundary and is taken once, so removing "um" from
  // "um..." leaves "..".
  std::string source = "(?i)" + boundary + escape_literal(word) + boundary + "[,.]?";
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr);
  if (code == nullptr) return std::nullopt;
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter serves when JIT is unavailable
  auto impl = std::make_shared<FillerPattern::Impl>();
  impl->code = code;
  return FillerPattern(std::move(source), std::move(impl));
}

bool is_sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

// The last character of `s` that is not white space, or 0 when there is none.
char32_t last_non_space(std::string_view s) {
  // Walks backwards one character at a time: bytes of the form 10xxxxxx are UTF-8 continuation
  // bytes, so start moves left until it meets a lead byte.
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t pos = start;
    const char32_t c = unicode::decode_next(s.substr(0, end), pos);
    if (!unicode::is_white_space(c)) return c;
    end = start;
  }
  return 0;
}

std::size_t char_len_at(std::string_view s, std::size_t pos) {
  std::size_t p = pos;
  unicode::decode_next(s, p);
  return p - pos;
}

// Builds a new string from the stretches between matches; copy marks where the text not yet
// written begins. text must be valid UTF-8.
std::string apply_pattern(const std::string& text, const FillerPattern& pattern) {
  pcre2_code* code = pattern.impl().code;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  // Without memory for the match data the text is returned as it came.
  if (md == nullptr) return text;
  std::string out;
  out.reserve(text.size());
  bool capitalize = false;
  std::size_t copy = 0;
  std::size_t start = 0;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  while (start <= text.size()) {
    const int rc = pcre2_match(code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, md, nullptr);
    // No match and a matching error both end the search; the rest of the text is still appended
    // after the loop.
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const std::size_t ms = ov[0];
    const std::size_t me = ov[1];
    // Has to run before the sentence test below, which looks at the end of out to see what
    // precedes the filler.
    append_segment(out, std::string_view(text).substr(copy, ms - copy), capitalize);
    if (me > ms) {
      std::size_t p = ms;
      const char32_t first = unicode::decode_next(text, p);
      if (unicode::is_uppercase(first)) {
        const char32_t last = last_non_space(out);
        if (last == 0 || is_sentence_end(last)) capitalize = true;
      }
    }
    copy = me;
    if (me == ms) {
      if (me >= text.size()) break;
      // After an empty match the search moves on by a whole character, since an offset inside a
      // UTF-8 sequence is not allowed. copy stays behind, so that character is still written.
      start = me + char_len_at(text, me);
    } else {
      start = me;
    }
  }
  append_segment(out, std::string_view(text).substr(copy), capitalize);
  pcre2_match_data_free(md);
  return out;
}

}  // namespace

std::optional<std::string> RunLanguage::key() const {
  switch (kind_) {
    case Kind::Tagged: {
      const std::size_t cut = tag_.find_first_of("-_");
      return cut == std::string::npos ? tag_ : tag_.substr(0, cut);
    }
    case Kind::TranslatedToEnglish:
      return std::string("en");
    case Kind::Unknown:
      break;
  }
  return std::nullopt;
}

const std::vector<std::string_view>& base_filler_words() {
  static const std::vector<std::string_view> words{
      "uh", "uhm", "umm", "uhh", "uhhh", "ehh", "ehm", "ahm", "hmm", "hm", "mmm", "\u0445\u043c", "\u043c\u043c\u043c"};
  return words;
}

const std::vector<std::string_view>& language_filler_words(std::string_view key) {
  // "um" is an ordinary German word, so moving it to the base list would delete it from German
  // text.
  static const std::vector<std::string_view> en{"um", "ah", "eh"};
  static const std::vector<std::string_view> de{"\u00e4h", "\u00e4hm"};
  static const std::vector<std::string_view> fr{"euh"};
  static const std::vector<std::string_view> none;
  if (key == "en") return en;
  if (key == "de") return de;
  if (key == "fr") return fr;
  return none;
}

// Ends the process when the word does not compile, so user input belongs in custom_filler_pattern
// instead.
FillerPattern filler_pattern(std::string_view word) {
  std::optional<FillerPattern> p = compile(word);
  if (!p) {
    // The built-in words are fixed; failing here is a broken build.
    std::abort();
  }
  return std::move(*p);
}

std::optional<FillerPattern> custom_filler_pattern(std::string_view word) {
  const std::string valid = unicode::to_valid_utf8(word);
  // Trimming serves only the blank test; spaces around a custom word stay part of its pattern.
  if (text_util::trim(valid).empty()) return std::nullopt;
  return compile(valid);
}

std::vector<FillerPattern> builtin_filler_patterns(std::optional<std::string_view> language_key) {
  std::vector<FillerPattern> out;
  for (std::string_view w : base_filler_words()) out.push_back(filler_pattern(w));
  if (language_key) {
    for (std::string_view w : language_filler_words(*language_key)) out.push_back(filler_pattern(w));
  }
  return out;
}

std::string remove_filler_words(std::string_view text, const RunLanguage& language,
                                const std::optional<std::vector<std::string>>& custom_fillers,
                                bool enabled) {
  std::string current = unicode::to_valid_utf8(text);
  // Even when disabled, the text has had its invalid UTF-8 replaced.
  if (!enabled) return current;
  std::vector<FillerPattern> patterns;
  if (custom_fillers) {
    for (const std::string& w : *custom_fillers) {
      if (std::optional<FillerPattern> p = custom_filler_pattern(w)) patterns.push_back(std::move(*p));
    }
  } else {
    // The string is kept in a named variable because the view passed on the next line points into
    // it.
    const std::optional<std::string> key = language.key();
    patterns = builtin_filler_patterns(key ? std::optional<std::string_view>(*key) : std::nullopt);
  }
  // Capitals survive from pass to pass: in "Uh, um, so" removing "Uh," turns "um" into "Um", and
  // removing that in turn gives "So". The spaces around removed words remain.
  for (const FillerPattern& p : patterns) current = apply_pattern(current, p);
  return current;
}

void append_segment(std::string& out, std::string_view segment, bool& capitalize) {
  if (!capitalize) {
    out.append(segment);
    return;
  }
  std::size_t pos = 0;
  while (pos < segment.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::decode_next(segment, pos);
    // A digit also uses up the flag: after a removed "Um," the text " 3 cats" keeps its lowercase
    // "cats". A segment without alphanumerics leaves the flag set for the next one.
    if (unicode::is_alphanumeric(c)) {
      out.append(segment.substr(0, start));
      unicode::append_upper(out, c);
      out.append(segment.substr(pos));
      capitalize = false;
      return;
    }
  }
  out.append(segment);
}

std::string collapse_repeated_words(std::string_view text) {
  const std::string valid = unicode::to_valid_utf8(text);
  const std::vector<std::string_view> words = split_words(valid);
  std::vector<std::string> lower;
  lower.reserve(words.size());
  for (std::string_view w : words) lower.push_back(text_util::to_lower(w));
  // Attached punctuation or digits exclude a word, so "no, no, no" and "1 1 1" are kept in full.
  auto letters_only = [](std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
      if (!unicode::is_letter(unicode::decode_next(s, pos))) return false;
    }
    return true;
  };
  std::string out;
  out.reserve(valid.size());
  std::size_t i = 0;
  while (i < words.size()) {
    std::size_t next = i + 1;
    if (letters_only(lower[i])) {
      std::size_t j = i + 1;
      while (j < words.size() && lower[j] == lower[i]) ++j;
      // A pair is left alone, as in "very very"; only from three on does next skip the run.
      if (j - i >= 3) next = j;
    }
    if (!out.empty()) out.push_back(' ');
    // Writes the original spelling, so "No no NO" becomes "No".
    out.append(words[i]);
    i = next;
  }
  return out;
}

}  // namespace velto::text
