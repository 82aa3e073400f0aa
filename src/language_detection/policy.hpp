#pragma once
// The language policy: which language the speech model is told to use for a
// transcription, decided from the settings, the model's language
// capabilities and the language detector's list. Pure functions; the record
// LanguageStatus describes the decision for the settings page.
//
// Language codes are compared as the catalog helpers do
// (catalog::matching_language_prefix, catalog::primary_language_code);
// detector codes are matched ignoring the case of the letters A to Z only.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/wire_enums.hpp"

namespace velto::language_detection::policy {

// The model's side of the decision.
struct ModelLanguageInfo {
  std::vector<std::string> supported_languages;
  bool supports_language_detection = false;
  bool supports_streaming = false;
};

struct CandidateLanguages {
  enum class Kind { ModelDetects, One, Several, Undetectable, NoMatch };
  Kind kind = Kind::NoMatch;
  std::string language;                     // One
  std::vector<std::string> candidates;      // Several, Undetectable
  std::vector<std::string> detector_codes;  // Several
  std::vector<std::string> missing;         // Undetectable
  friend bool operator==(const CandidateLanguages&, const CandidateLanguages&) = default;
};

struct LanguagePlan {
  enum class Kind { Fixed, Auto, Detect };
  Kind kind = Kind::Auto;
  std::string language;                      // Fixed
  LanguageSource source = LanguageSource::Model;  // Fixed
  std::vector<std::string> candidates;       // Detect
  std::vector<std::string> detector_codes;   // Detect
  bool model_can_detect = false;             // Detect

  static LanguagePlan fixed(std::string language, LanguageSource source) {
    LanguagePlan p;
    p.kind = Kind::Fixed;
    p.language = std::move(language);
    p.source = source;
    return p;
  }
  static LanguagePlan automatic() { return {}; }
  static LanguagePlan detect(std::vector<std::string> candidates, std::vector<std::string> codes,
                             bool model_can_detect) {
    LanguagePlan p;
    p.kind = Kind::Detect;
    p.candidates = std::move(candidates);
    p.detector_codes = std::move(codes);
    p.model_can_detect = model_can_detect;
    return p;
  }
  friend bool operator==(const LanguagePlan&, const LanguagePlan&) = default;
};

struct AutoUnavailableReason {
  enum class Kind { OneLanguage, Undetectable, NoMatch };
  Kind kind = Kind::OneLanguage;
  std::vector<std::string> languages;  // Undetectable
  friend bool operator==(const AutoUnavailableReason&, const AutoUnavailableReason&) = default;
};

struct LanguageStatus {
  enum class Kind { Selected, Auto, DetectorMissing, AutoUnavailable };
  Kind kind = Kind::Auto;
  std::string language;  // Selected, AutoUnavailable
  std::string fallback;  // DetectorMissing
  AutoUnavailableReason reason;  // AutoUnavailable

  // Compact JSON: {"kind":"selected","language":"de"}, {"kind":"auto"},
  // {"kind":"detector_missing","fallback":"de"},
  // {"kind":"auto_unavailable","language":"en","reason":{"kind":"no_match"}}.
  std::string to_json() const;
  friend bool operator==(const LanguageStatus&, const LanguageStatus&) = default;
};

// The first entry of `list` equal to `code` when A-Z are lowered on both
// sides (no other folding), as the list writes it.
std::optional<std::string> find_ignoring_case(std::span<const std::string> list, std::string_view code);

CandidateLanguages candidate_languages(const ModelLanguageInfo& model, std::span<const std::string> spoken,
                                       std::span<const std::string> detector_languages);

LanguagePlan resolve_language(std::string_view selected, std::span<const std::string> spoken,
                              const ModelLanguageInfo& model, bool always,
                              std::span<const std::string> detector_languages);

LanguageStatus language_status(std::string_view selected, std::span<const std::string> spoken,
                               const ModelLanguageInfo& model, bool always,
                               std::span<const std::string> detector_languages, bool detector_downloaded);

}  // namespace velto::language_detection::policy
