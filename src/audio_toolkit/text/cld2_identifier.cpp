// The CLD2 text language identifier (see language_guess.hpp for how its
// answer becomes a confidence).

#include <cstdio>  // compact_lang_det.h uses FILE without including it

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "audio_toolkit/text/iso639.hpp"
#include "audio_toolkit/text/language_guess.hpp"

namespace velto::text {

namespace {

// ISO 639-3 code of a CLD2 language code ("en", "zh-Hant", "haw"), or empty.
std::string iso_for_cld2_code(std::string_view code) {
  // Both Chinese codes share one result, so this must come before the hyphen test, which would
  // reject "zh-Hant".
  if (code == "zh" || code == "zh-Hant") return std::string(kMandarin);
  const std::size_t cut = code.find('-');
  if (cut != std::string_view::npos) return {};  // regional or script variants
  if (code.size() == 2) {
    const auto a3 = iso639::alpha3_for_alpha2(code);
    return a3 ? std::string(*a3) : std::string();
  }
  if (code.size() == 3 && iso639::has_alpha3(code)) return std::string(code);
  return {};
}

// Builds its tables once in the constructor and only reads them afterwards: iso_of_ translates
// CLD2's answers in detect, and known_ holds the same codes for lookup in knows.
class Cld2Identifier final : public TextLanguageIdentifier {
 public:
  Cld2Identifier() {
    for (int i = 0; i < CLD2::NUM_LANGUAGES; ++i) {
      const auto lang = static_cast<CLD2::Language>(i);
      if (lang == CLD2::UNKNOWN_LANGUAGE || lang == CLD2::TG_UNKNOWN_LANGUAGE) continue;
      const char* code = CLD2::LanguageCode(lang);
      if (code == nullptr) continue;
      std::string iso = iso_for_cld2_code(code);
      if (!iso.empty()) iso_of_[i] = std::move(iso);
    }
    for (const auto& [_, iso] : iso_of_) known_.push_back(iso);
    // knows searches by bisection, which needs sorted order, and unique only drops neighbours.
    // Duplicates arise because several CLD2 languages can map to one code, as the two Chinese ones
    // do.
    std::sort(known_.begin(), known_.end());
    known_.erase(std::unique(known_.begin(), known_.end()), known_.end());
  }

  bool knows(std::string_view iso639_3) const override {
    return std::binary_search(known_.begin(), known_.end(), iso639_3);
  }

  std::optional<IdentifiedLanguage> detect(std::string_view text,
                                           std::span<const std::string> allowed) const override {
    // CLD2 takes the length as an int, so longer text is cut before the cast below.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) text = text.substr(0, INT_MAX);
    CLD2::Language language3[3] = {CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE};
    int percent3[3] = {0, 0, 0};
    int text_bytes = 0;
    bool reliable = false;
    // The `true` marks the input as plain text, so it is not parsed as HTML. Up to three languages
    // come back with their percentages.
    CLD2::DetectLanguageSummary(text.data(), static_cast<int>(text.size()), true, language3, percent3,
                                &text_bytes, &reliable);
    // Percent per ISO code, in CLD2's order.
    std::vector<std::pair<std::string, int>> reported;
    for (int k = 0; k < 3; ++k) {
      if (language3[k] == CLD2::UNKNOWN_LANGUAGE || percent3[k] <= 0) continue;
      const auto it = iso_of_.find(static_cast<int>(language3[k]));
      // A language without an ISO 639-3 code keeps an empty name: it can
      // still be the top answer, which then names nothing.
      const std::string iso = it == iso_of_.end() ? std::string() : it->second;
      auto same = std::find_if(reported.begin(), reported.end(),
                               [&](const auto& r) { return r.first == iso; });
      if (same != reported.end()) {
        // Shares of one code add up: 40 for "zh" and 30 for "zh-Hant" become 70, kept at the place
        // of the first.
        same->second += percent3[k];
      } else {
        reported.emplace_back(iso, percent3[k]);
      }
    }
    // Points into `reported`, which must not grow from here on.
    const std::pair<std::string, int>* chosen = nullptr;
    for (const auto& r : reported) {
      if (!allowed.empty() && (r.first.empty() || std::find(allowed.begin(), allowed.end(), r.first) == allowed.end())) continue;
      // With an allowed list the largest share wins, and the earlier entry stays on a tie.
      if (chosen == nullptr || r.second > chosen->second) chosen = &r;
      if (allowed.empty()) break;  // unrestricted: CLD2's first language
    }
    // An unnamed top language gives no answer; the next one is not used in its place.
    if (chosen == nullptr || chosen->first.empty()) return std::nullopt;
    double confidence = std::min(chosen->second, 100) / 100.0;
    // A share of 90 gives 0.9, or 0.45 when CLD2 calls its result unreliable.
    if (!reliable) confidence *= 0.5;
    return IdentifiedLanguage{chosen->first, confidence};
  }

 private:
  std::map<int, std::string> iso_of_;
  std::vector<std::string> known_;
};

}  // namespace

// The tables are built on the first call, and the reference stays valid until static objects are
// destroyed at exit.
const TextLanguageIdentifier& default_language_identifier() {
  static const Cld2Identifier identifier;
  return identifier;
}

}  // namespace velto::text
