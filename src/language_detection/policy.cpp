/*
 * Decides in stages which language a transcription uses. The spoken languages are first narrowed
 * to those the model supports, the outcome is then turned into a plan (a fixed language, the
 * model's own detection or a separate detector), and the plan into a status that can be written as
 * JSON. The functions keep no state between calls, so the status step calls the earlier ones again
 * with the same inputs instead of remembering their results. The order of the spoken languages
 * matters throughout, because the first match becomes the fallback.
 */
#include "language_detection/policy.hpp"

#include "catalog/listing.hpp"
#include "json/json.hpp"
#include "utils/strings.hpp"

namespace velto::language_detection::policy {

namespace {

// The model lists at most one language, or all of them share one primary code.
bool single_primary(std::span<const std::string> languages) {
  // An empty list counts as single too, which also keeps front() below from being called on an
  // empty span.
  if (languages.size() <= 1) return true;
  const std::string first = catalog::primary_language_code(languages.front());
  for (const auto& l : languages) {
    if (catalog::primary_language_code(l) != first) return false;
  }
  return true;
}

std::string auto_language(std::span<const std::string> spoken, const ModelLanguageInfo& model) {
  return catalog::resolve_model_language("auto", spoken, model.supported_languages, false);
}

}  // namespace

std::optional<std::string> find_ignoring_case(std::span<const std::string> list, std::string_view code) {
  for (const auto& entry : list) {
    if (utils::equal_ascii_nocase(entry, code)) return entry;
  }
  return std::nullopt;
}

CandidateLanguages candidate_languages(const ModelLanguageInfo& model, std::span<const std::string> spoken,
                                       std::span<const std::string> detector_languages) {
  CandidateLanguages out;
  // A model that detects by itself ends the search before the spoken languages are looked at;
  // resolve_language clears this flag on a copy to get past this point.
  if (model.supports_language_detection) {
    out.kind = CandidateLanguages::Kind::ModelDetects;
    return out;
  }
  if (single_primary(model.supported_languages)) {
    out.kind = CandidateLanguages::Kind::One;
    out.language = auto_language(spoken, model);
    return out;
  }
  std::vector<std::string> candidates;
  for (const auto& s : spoken) {
    auto match = catalog::matching_language_prefix(s, model.supported_languages);
    if (!match) continue;
    const std::string primary = catalog::primary_language_code(*match);
    // Two spoken languages whose matches share a primary code count once, and the earlier match is
    // kept. Without this, two variants of one language would look like a choice that needs a
    // detector.
    bool duplicate = false;
    for (const auto& c : candidates) {
      if (catalog::primary_language_code(c) == primary) duplicate = true;
    }
    if (!duplicate) candidates.push_back(*match);
  }
  if (candidates.empty()) {
    out.kind = CandidateLanguages::Kind::NoMatch;
    return out;
  }
  if (candidates.size() == 1) {
    out.kind = CandidateLanguages::Kind::One;
    out.language = candidates.front();
    return out;
  }
  // Codes are kept in the detector's own spelling. With candidates de and en and a detector list
  // holding only DE, codes becomes [DE] and missing becomes [en], so the result is Undetectable.
  std::vector<std::string> codes;
  std::vector<std::string> missing;
  for (const auto& c : candidates) {
    if (auto found = find_ignoring_case(detector_languages, c)) {
      codes.push_back(*found);
    } else {
      missing.push_back(c);
    }
  }
  out.candidates = std::move(candidates);
  // One missing candidate is enough to rule the detector out. In the other case each candidate has
  // a code, so detector_codes has the same length and order as candidates.
  if (!missing.empty()) {
    out.kind = CandidateLanguages::Kind::Undetectable;
    out.missing = std::move(missing);
  } else {
    out.kind = CandidateLanguages::Kind::Several;
    out.detector_codes = std::move(codes);
  }
  return out;
}

LanguagePlan resolve_language(std::string_view selected, std::span<const std::string> spoken,
                              const ModelLanguageInfo& model, bool always,
                              std::span<const std::string> detector_languages) {
  // This has to come first: single_primary is true for an empty list, so candidate_languages could
  // answer One for a model that names no languages. The selected code is passed on unchanged, as
  // there is nothing to match it against.
  if (model.supported_languages.empty()) {
    if (selected == "auto") return LanguagePlan::automatic();
    return LanguagePlan::fixed(std::string(selected), LanguageSource::Selected);
  }
  // A selection the model does not support falls through and is handled as if it were auto.
  if (selected != "auto") {
    if (auto match = catalog::matching_language_prefix(selected, model.supported_languages)) {
      return LanguagePlan::fixed(*match, LanguageSource::Selected);
    }
  }
  const CandidateLanguages c = candidate_languages(model, spoken, detector_languages);
  switch (c.kind) {
    case CandidateLanguages::Kind::ModelDetects: {
      if (!always || model.supports_streaming) return LanguagePlan::automatic();
      // With the flag cleared on the copy, the second call cannot answer ModelDetects again and
      // has to weigh the spoken languages.
      ModelLanguageInfo without = model;
      without.supports_language_detection = false;
      const CandidateLanguages again = candidate_languages(without, spoken, detector_languages);
      if (again.kind == CandidateLanguages::Kind::One) {
        return LanguagePlan::fixed(again.language, LanguageSource::Selected);
      }
      if (again.kind == CandidateLanguages::Kind::Several) {
        // The true tells language_status that the model can detect by itself, so a detector that
        // is not downloaded is not reported as missing.
        return LanguagePlan::detect(again.candidates, again.detector_codes, true);
      }
      // NoMatch and Undetectable leave the detection to the model.
      return LanguagePlan::automatic();
    }
    case CandidateLanguages::Kind::One:
      // One arises in two ways: the model has a single primary language (Model), or just one
      // spoken language matched (Selected).
      return LanguagePlan::fixed(c.language, single_primary(model.supported_languages)
                                                 ? LanguageSource::Model
                                                 : LanguageSource::Selected);
    case CandidateLanguages::Kind::Several:
      return LanguagePlan::detect(c.candidates, c.detector_codes, false);
    case CandidateLanguages::Kind::Undetectable:
      // Undetectable is set only with two or more candidates, so front() exists; it is the first
      // spoken language that matched.
      return LanguagePlan::fixed(c.candidates.front(), LanguageSource::Fallback);
    case CandidateLanguages::Kind::NoMatch:
      break;
  }
  return LanguagePlan::fixed(auto_language(spoken, model), LanguageSource::Fallback);
}

LanguageStatus language_status(std::string_view selected, std::span<const std::string> spoken,
                               const ModelLanguageInfo& model, bool always,
                               std::span<const std::string> detector_languages, bool detector_downloaded) {
  LanguageStatus st;
  if (!model.supported_languages.empty() && selected != "auto" &&
      catalog::matching_language_prefix(selected, model.supported_languages)) {
    const LanguagePlan plan = resolve_language(selected, spoken, model, always, detector_languages);
    st.kind = LanguageStatus::Kind::Selected;
    st.language = plan.language;
    return st;
  }
  // Past this point the selection is auto, or a code that the model's non-empty list does not
  // match.
  if (model.supported_languages.empty() && selected != "auto") {
    st.kind = LanguageStatus::Kind::Selected;
    st.language = std::string(selected);
    return st;
  }
  const LanguagePlan plan = resolve_language(selected, spoken, model, always, detector_languages);
  switch (plan.kind) {
    case LanguagePlan::Kind::Auto:
      st.kind = LanguageStatus::Kind::Auto;
      return st;
    case LanguagePlan::Kind::Detect:
      if (!detector_downloaded && !plan.model_can_detect) {
        st.kind = LanguageStatus::Kind::DetectorMissing;
        st.fallback = plan.candidates.empty() ? std::string() : plan.candidates.front();
      } else {
        st.kind = LanguageStatus::Kind::Auto;
      }
      return st;
    case LanguagePlan::Kind::Fixed:
      break;
  }
  st.kind = LanguageStatus::Kind::AutoUnavailable;
  st.language = plan.language;
  // The plan does not say why it is fixed, so the candidates are worked out again to find the
  // reason.
  const CandidateLanguages c = candidate_languages(model, spoken, detector_languages);
  if (c.kind == CandidateLanguages::Kind::Undetectable) {
    st.reason.kind = AutoUnavailableReason::Kind::Undetectable;
    st.reason.languages = c.missing;
  } else if (c.kind == CandidateLanguages::Kind::NoMatch) {
    st.reason.kind = AutoUnavailableReason::Kind::NoMatch;
  } else {
    // ModelDetects also lands here, when resolve_language narrowed the choice to one language
    // although the model can detect.
    st.reason.kind = AutoUnavailableReason::Kind::OneLanguage;
  }
  return st;
}

// The kind decides which keys are written, so fields belonging to other kinds are left out even if
// set. For example, an unavailable auto with language de and en missing gives a reason of kind
// undetectable with languages [en].
std::string LanguageStatus::to_json() const {
  json::Writer w(json::Form::Compact);
  w.begin_object();
  w.key("kind");
  switch (kind) {
    case Kind::Selected:
      w.write_string("selected");
      w.key("language");
      w.write_string(language);
      break;
    case Kind::Auto:
      w.write_string("auto");
      break;
    case Kind::DetectorMissing:
      w.write_string("detector_missing");
      w.key("fallback");
      w.write_string(fallback);
      break;
    case Kind::AutoUnavailable:
      w.write_string("auto_unavailable");
      w.key("language");
      w.write_string(language);
      w.key("reason");
      w.begin_object();
      w.key("kind");
      switch (reason.kind) {
        case AutoUnavailableReason::Kind::OneLanguage:
          w.write_string("one_language");
          break;
        case AutoUnavailableReason::Kind::Undetectable:
          w.write_string("undetectable");
          w.key("languages");
          w.begin_array();
          for (const auto& l : reason.languages) w.write_string(l);
          w.end_array();
          break;
        case AutoUnavailableReason::Kind::NoMatch:
          w.write_string("no_match");
          break;
      }
      w.end_object();
      break;
  }
  w.end_object();
  return w.take();
}

}  // namespace velto::language_detection::policy
