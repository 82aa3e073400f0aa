/*
 * Turns a transcript and the run's candidate tags into a two-letter language code, or nothing.
 * Each tag is cut to its primary subtag and mapped to the three-letter code the identifier uses,
 * and the codes that survive restrict detection. The detected code is mapped back only after it
 * passes the confidence limit.
 */
#include "audio_toolkit/text/language_guess.hpp"

#include <vector>

#include "audio_toolkit/text/iso639.hpp"
#include "audio_toolkit/text/unicode.hpp"
#include "text/text_util.hpp"
#include "utils/strings.hpp"

namespace velto::text {

namespace {

// Cuts at the first hyphen or underscore: "ZH_tw" gives "zh". Without a separator, cut is npos and
// substr keeps the whole tag.
std::string primary_subtag(std::string_view tag) {
  tag = text_util::trim(tag);
  const std::size_t cut = tag.find_first_of("-_");
  return utils::to_lower_ascii(tag.substr(0, cut));
}

}  // namespace

std::optional<std::string> detector_language_for_tag(std::string_view tag,
                                                     const TextLanguageIdentifier& identifier) {
  const std::string part = primary_subtag(unicode::to_valid_utf8(tag));
  std::string code;
  if (part == "zh") {
    code = std::string(kMandarin);
  } else if (part.size() == 2) {
    const auto a3 = iso639::alpha3_for_alpha2(part);
    if (!a3) return std::nullopt;
    code = std::string(*a3);
  } else if (part.size() == 3) {
    if (!iso639::has_alpha3(part)) return std::nullopt;
    code = part;
  } else {
    return std::nullopt;
  }
  if (!identifier.knows(code)) return std::nullopt;
  return code;
}

std::optional<std::string> guess_language_from_text(std::string_view text,
                                                    std::span<const std::string> candidate_tags,
                                                    const TextLanguageIdentifier& identifier) {
  std::vector<std::string> allowed;
  for (const std::string& tag : candidate_tags) {
    if (auto lang = detector_language_for_tag(tag, identifier)) allowed.push_back(std::move(*lang));
  }
  // The identifier reads an empty set as no restriction, so a list whose tags were all dropped
  // must stop here.
  if (!candidate_tags.empty() && allowed.empty()) return std::nullopt;
  const std::string valid = unicode::to_valid_utf8(text);
  const std::optional<IdentifiedLanguage> found = identifier.detect(valid, allowed);
  // The negated comparison turns away a confidence of exactly 0.9, and NaN too.
  if (!found || !(found->confidence > kLanguageConfidenceLimit)) return std::nullopt;
  if (found->language == kMandarin) return std::string("zh");
  const auto a2 = iso639::alpha2_for_alpha3(found->language);
  if (!a2) return std::nullopt;
  return std::string(*a2);
}

}  // namespace velto::text
