#pragma once
// Text language guess: names the language of a transcript from its text,
// restricted to the languages the run could be in, and answers only when the
// identifier is confident (confidence strictly above 0.9).
//
// Identifier languages are named by their ISO 639-3 code; Mandarin Chinese is
// "cmn". The tag "zh" (any region or script) means Mandarin, and a Mandarin
// result answers "zh"; every other result answers its ISO 639-1 code, or
// nothing when the language has none.
//
// The identifier behind the interface is CLD2 (Debian libcld2, its default
// tables). CLD2 reports up to three languages with the percentage of the
// text's bytes it gives each, and whether it finds the result reliable. The
// confidence is derived from that:
//   - unrestricted: the first reported language; its percentage / 100;
//   - restricted: the reported languages outside the allowed set are
//     dropped (CLD2 cannot be told to choose among a set, so the set filters
//     its answer); the allowed language with the largest percentage wins
//     (CLD2's "zh" and "zh-Hant" both count as Mandarin, their percentages
//     added); its percentage / 100. No allowed language among the three: no
//     result;
//   - when CLD2 calls its answer unreliable (short or mixed text), the
//     confidence is halved, so such a guess never passes the 0.9 limit.
// So a sentence that CLD2 gives wholly to one language answers; a text split
// between languages, or too short to judge, does not.
//
// Pure functions: no state, no log, never fail. Invalid UTF-8 reads as
// U+FFFD.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velto::text {

inline constexpr double kLanguageConfidenceLimit = 0.9;
inline constexpr std::string_view kMandarin = "cmn";

struct IdentifiedLanguage {
  std::string language;  // ISO 639-3 code
  double confidence = 0.0;
};

// A text language identifier. Implementations are used from any thread.
class TextLanguageIdentifier {
 public:
  virtual ~TextLanguageIdentifier() = default;
  // Whether the identifier can name the language with this ISO 639-3 code.
  virtual bool knows(std::string_view iso639_3) const = 0;
  // The language of `text` (valid UTF-8) with a confidence in [0, 1], chosen
  // among `allowed` (ISO 639-3 codes) when it is not empty; nothing when no
  // language is found.
  virtual std::optional<IdentifiedLanguage> detect(std::string_view text,
                                                   std::span<const std::string> allowed) const = 0;
};

// The CLD2 identifier (process-wide, immutable).
const TextLanguageIdentifier& default_language_identifier();

// The identifier language of a tag: "zh..." gives Mandarin; otherwise a
// two-letter ISO 639-1 or three-letter ISO 639-3 primary subtag that the
// table has and the identifier knows.
std::optional<std::string> detector_language_for_tag(
    std::string_view tag, const TextLanguageIdentifier& identifier = default_language_identifier());

// A two-letter language code for `text`, or nothing. Candidate tags restrict
// the identifier; tags it does not know are dropped, and when none is left of
// a non-empty list the answer is nothing.
std::optional<std::string> guess_language_from_text(
    std::string_view text, std::span<const std::string> candidate_tags,
    const TextLanguageIdentifier& identifier = default_language_identifier());

}  // namespace velto::text
