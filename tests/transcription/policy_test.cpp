// The language policy and the language status table.
#include <gtest/gtest.h>

#include "language_detection/policy.hpp"

namespace velto::language_detection::policy {
namespace {

using V = std::vector<std::string>;

// Builds the model side of a case from its language codes, with detects and streams both off
// unless a row says otherwise.
ModelLanguageInfo model(V langs, bool detects = false, bool streams = false) {
  return {std::move(langs), detects, streams};
}

// One row feeds both resolve_language and language_status. Only the status call receives
// detector_downloaded, so a missing detector may change status_json but not plan: "several" and
// "several, detector missing" expect the same plan.
struct Case {
  const char* name;
  std::string selected;
  V spoken;
  ModelLanguageInfo model;
  // Matters here for a model that detects by itself: true turns the expected plan from automatic
  // to detect, unless the model also streams.
  bool always;
  // Codes as the detector spells them. The plan's second list keeps that spelling, so candidates
  // de and en against DE and EN give {"DE", "EN"}.
  V detector;
  bool detector_downloaded;
  LanguagePlan plan;
  std::string status_json;
};

// Candidates follow the order of the spoken languages, not the model's: fr-CA, de-AT against de,
// en, fr gives fr, de. One candidate the detector does not know rules out detection altogether, so
// with only de known the plan is fixed to fr. pt-BR and pt-PT both map to pt and count once; the
// source is then Selected if the model has other languages, and Model if pt is its only one.
TEST(LanguagePolicy, PlanAndStatusTable) {
  const V known_de_fr{"de", "fr"};
  const std::vector<Case> cases = {
      {"no languages, auto", "auto", {}, model({}), false, {}, true, LanguagePlan::automatic(), R"j({"kind":"auto"})j"},
      {"no languages, fr", "fr", {}, model({}), false, {}, true, LanguagePlan::fixed("fr", LanguageSource::Selected),
       R"j({"kind":"selected","language":"fr"})j"},
      {"selected en against en-US", "en", {}, model({"en-US", "de"}), false, {}, true,
       LanguagePlan::fixed("en-US", LanguageSource::Selected), R"j({"kind":"selected","language":"en-US"})j"},
      {"only en, spoken de fr", "auto", {"de", "fr"}, model({"en"}), false, {}, true,
       LanguagePlan::fixed("en", LanguageSource::Model),
       R"j({"kind":"auto_unavailable","language":"en","reason":{"kind":"one_language"}})j"},
      {"several", "auto", {"fr-CA", "de-AT"}, model({"de", "en", "fr"}), false, known_de_fr, true,
       LanguagePlan::detect({"fr", "de"}, {"fr", "de"}, false), R"j({"kind":"auto"})j"},
      {"several, detector missing", "auto", {"fr-CA", "de-AT"}, model({"de", "en", "fr"}), false, known_de_fr, false,
       LanguagePlan::detect({"fr", "de"}, {"fr", "de"}, false), R"j({"kind":"detector_missing","fallback":"fr"})j"},
      {"undetectable", "auto", {"fr-CA", "de-AT"}, model({"de", "en", "fr"}), false, {"de"}, true,
       LanguagePlan::fixed("fr", LanguageSource::Fallback),
       R"j({"kind":"auto_unavailable","language":"fr","reason":{"kind":"undetectable","languages":["fr"]}})j"},
      {"pt twice", "auto", {"pt-BR", "pt-PT"}, model({"pt", "en"}), false, {}, true,
       LanguagePlan::fixed("pt", LanguageSource::Selected),
       R"j({"kind":"auto_unavailable","language":"pt","reason":{"kind":"one_language"}})j"},
      {"only pt", "auto", {"pt-BR", "pt-PT"}, model({"pt"}), false, {}, true,
       LanguagePlan::fixed("pt", LanguageSource::Model),
       R"j({"kind":"auto_unavailable","language":"pt","reason":{"kind":"one_language"}})j"},
      {"no match", "auto", {"ja"}, model({"de", "en"}), false, {}, true,
       LanguagePlan::fixed("en", LanguageSource::Fallback),
       R"j({"kind":"auto_unavailable","language":"en","reason":{"kind":"no_match"}})j"},
      {"model detects, when needed", "auto", {"de", "fr"}, model({"de", "fr"}, true), false, known_de_fr, true,
       LanguagePlan::automatic(), R"j({"kind":"auto"})j"},
      {"model detects, always", "auto", {"de", "fr"}, model({"de", "fr"}, true), true, known_de_fr, false,
       LanguagePlan::detect({"de", "fr"}, {"de", "fr"}, true), R"j({"kind":"auto"})j"},
      {"model detects and streams, always", "auto", {"de", "fr"}, model({"de", "fr"}, true, true), true, known_de_fr,
       true, LanguagePlan::automatic(), R"j({"kind":"auto"})j"},
      {"detector case", "auto", {"de", "en"}, model({"de", "en"}), false, {"DE", "EN"}, true,
       LanguagePlan::detect({"de", "en"}, {"DE", "EN"}, false), R"j({"kind":"auto"})j"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; the EXPECT checks let the remaining rows run after one
    // fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_language(c.selected, c.spoken, c.model, c.always, c.detector), c.plan);
    EXPECT_EQ(language_status(c.selected, c.spoken, c.model, c.always, c.detector, c.detector_downloaded).to_json(),
              c.status_json);
  }
}

TEST(LanguagePolicy, CandidatesAndCaseInsensitiveLookup) {
  auto c = candidate_languages(model({"de", "en", "fr"}), V{"fr-CA", "de-AT"}, V{"de", "fr"});
  EXPECT_EQ(c.kind, CandidateLanguages::Kind::Several);
  EXPECT_EQ(c.candidates, (V{"fr", "de"}));
  EXPECT_EQ(c.detector_codes, (V{"fr", "de"}));
  EXPECT_EQ(find_ignoring_case(V{"xx", "en"}, "EN"), "en");
  // Case folding stops at ASCII: É and é do not match, while EN finds en and returns the list's
  // own spelling.
  EXPECT_FALSE(find_ignoring_case(V{"én"}, "ÉN"));
  EXPECT_EQ(candidate_languages(model({"de", "en"}), V{"ja"}, V{}).kind, CandidateLanguages::Kind::NoMatch);
}

}  // namespace
}  // namespace velto::language_detection::policy
