#pragma once
// Filler-word removal and the stutter clean-up.
//
// A filler is removed as a whole word (Unicode word boundaries), matched
// case-insensitively (simple case folding), together with at most one comma
// or full stop directly after it. When a removed filler started a sentence
// and was capitalised, the next alphanumeric character is upper-cased. The
// patterns are PCRE2 expressions compiled with UTF and UCP, so case folding
// follows Unicode ("Äh," is removed for German, "Хм" in Russian). The word
// boundary is written out as look-arounds over the Unicode word characters
// (Alphabetic, marks, digits, connector punctuation, joiners) because
// PCRE2's "\b" does not count combining marks as word characters and would
// cut Thai words apart.
//
// The built-in lists are the base list plus one list for the run's language
// key ("en", "de" or "fr", exact lowercase). A custom list replaces them;
// each custom word is matched literally (every metacharacter escaped). An
// empty or blank custom word is skipped: its pattern would match at every
// word boundary and strip every comma and full stop after a word.
//
// Pure functions: no state, no log, never fail. Invalid UTF-8 reads as
// U+FFFD.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::text {

// The language of a run as filler removal sees it: a language tag ("en",
// "de-DE", "fr_CA"), a run translated into English, or no known language.
class RunLanguage {
 public:
  static RunLanguage tagged(std::string tag) { return RunLanguage(Kind::Tagged, std::move(tag)); }
  static RunLanguage translated_to_english() { return RunLanguage(Kind::TranslatedToEnglish, {}); }
  static RunLanguage unknown() { return RunLanguage(Kind::Unknown, {}); }

  // The tag's part before its first '-' or '_'; "en" for a translated run;
  // nothing for an unknown language.
  std::optional<std::string> key() const;

 private:
  enum class Kind { Tagged, TranslatedToEnglish, Unknown };
  RunLanguage(Kind kind, std::string tag) : kind_(kind), tag_(std::move(tag)) {}
  Kind kind_;
  std::string tag_;
};

// One compiled filler pattern.
class FillerPattern {
 public:
  // The expression text: "(?i)" + boundary + escaped word + boundary +
  // "[,.]?".
  const std::string& source() const { return source_; }

  struct Impl;
  FillerPattern(std::string source, std::shared_ptr<const Impl> impl)
      : source_(std::move(source)), impl_(std::move(impl)) {}
  const Impl& impl() const { return *impl_; }

 private:
  std::string source_;
  std::shared_ptr<const Impl> impl_;
};

// The base list, in order.
const std::vector<std::string_view>& base_filler_words();
// The list of a language key ("en", "de", "fr"); empty for any other key.
const std::vector<std::string_view>& language_filler_words(std::string_view key);

// Patterns of the base list followed by those of the key's list.
std::vector<FillerPattern> builtin_filler_patterns(std::optional<std::string_view> language_key);
// The pattern of a built-in word (always compiles).
FillerPattern filler_pattern(std::string_view word);
// The pattern of a custom word, or nothing when it does not compile or the
// word is empty or blank.
std::optional<FillerPattern> custom_filler_pattern(std::string_view word);

// Removes the fillers from `text`. With `enabled` false the text comes back
// unchanged. A set custom list (even an empty one) replaces the built-in
// lists.
std::string remove_filler_words(std::string_view text, const RunLanguage& language,
                                const std::optional<std::vector<std::string>>& custom_fillers,
                                bool enabled);

// Appends `segment` to `out`; while `capitalize` is set, the first
// alphanumeric character of the segment is replaced by its full uppercase
// mapping and the flag is cleared.
void append_segment(std::string& out, std::string_view segment, bool& capitalize);

// Collapses a run of three or more equal words (compared by their full
// lowercase mapping, letters only) to its first word, and joins the words
// with single spaces.
std::string collapse_repeated_words(std::string_view text);

}  // namespace velto::text
