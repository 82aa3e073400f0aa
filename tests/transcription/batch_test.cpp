// Batch transcription steps over a scripted engine: the language plan, the
// custom-word echo check, the output language and the text finishing.
#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "transcription/support.hpp"

namespace velto::test {
namespace {

using policy = language_detection::policy::LanguagePlan;
using transcription::OutputLanguageEvidence;

// Builds the LoadedInfo that plan_language reads, so a test can state a model's language list and
// translate ability without loading a model.
engine::LoadedInfo loaded_with(std::vector<std::string> langs, bool translate = false) {
  engine::LoadedInfo i;
  i.backend = "CPU";
  i.capabilities.languages = std::move(langs);
  i.capabilities.supports_translate = translate;
  return i;
}

// All four plans log into one capture, so the order of the checks matters: a line logged by an
// earlier plan still counts as present for a later one.
TEST(BatchPlan, LanguagesTheModelDoesNotListAreDropped) {
  Harness h;
  log::Capture cap;
  auto s = h.current;
  auto plan = h.tm->plan_language(loaded_with({"en"}), s, policy::fixed("fr", LanguageSource::Selected), {});
  EXPECT_FALSE(plan.run_language);
  EXPECT_FALSE(plan.decision_language);
  EXPECT_EQ(plan.decision_source, LanguageSource::Model);
  EXPECT_FALSE(plan.run_options.language);
  // A selected language is dropped without this warning, while the fallback below does log it.
  // This check has to come before the fallback plan, whose line for "de" contains the same text.
  EXPECT_FALSE(cap.contains("isn't one the loaded model advertises"));
  // The result then reports the engine's own language with source model.
  auto info = h.tm->output_language({plan, "x", std::string("en")});
  EXPECT_EQ(info, (transcription::LanguageInfo{"en", LanguageSource::Model}));

  auto fallback = h.tm->plan_language(loaded_with({"en"}), s, policy::fixed("de", LanguageSource::Fallback), {});
  EXPECT_FALSE(fallback.run_language);
  EXPECT_TRUE(cap.contains(
      R"j(Language 'de' isn't one the loaded model advertises (["en"]); it runs without a language)j"));

  // Once the model lists "de", the same fixed plan keeps both its language and its source, and the
  // log names them together as "de (selected)".
  auto kept = h.tm->plan_language(loaded_with({"de", "en"}), s, policy::fixed("de", LanguageSource::Selected), {});
  EXPECT_EQ(kept.run_language, "de");
  EXPECT_EQ(kept.decision_language, "de");
  EXPECT_EQ(kept.decision_source, LanguageSource::Selected);
  EXPECT_TRUE(cap.contains("Transcription language: de (selected)"));

  // An automatic plan leaves run_language empty even though the model lists languages, and the
  // source becomes Model because the engine is left to decide.
  auto automatic = h.tm->plan_language(loaded_with({"de", "en"}), s, policy::automatic(), {});
  EXPECT_FALSE(automatic.run_language);
  EXPECT_EQ(automatic.decision_source, LanguageSource::Model);
  EXPECT_TRUE(cap.contains("Transcription language: auto (model)"));
}

TEST(BatchPlan, TranslationIsAskedOnlyAwayFromEnglish) {
  Harness h;
  auto s = h.current;
  s.translate_to_english = true;
  // The model lists "en" and can translate, and the setting is on, so the spoken language alone is
  // what turns translation off here.
  auto en = h.tm->plan_language(loaded_with({"en", "en-US", "de"}, true), s,
                                policy::fixed("en", LanguageSource::Selected), {});
  EXPECT_EQ(en.run_options.task, RunTask::Transcribe);
  EXPECT_FALSE(en.run_options.target_language);
  EXPECT_FALSE(en.translating_to_english);
  // Only the exact code "en" counts as English already: "en-US" is still sent as a translation to
  // "en". Code that compares base languages would break this case.
  auto en_us = h.tm->plan_language(loaded_with({"en", "en-US", "de"}, true), s,
                                   policy::fixed("en-US", LanguageSource::Selected), {});
  EXPECT_EQ(en_us.run_options.task, RunTask::Translate);
  EXPECT_EQ(en_us.run_options.target_language, "en");
  EXPECT_TRUE(en_us.translating_to_english);
  // A model that cannot translate is never asked to.
  auto no = h.tm->plan_language(loaded_with({"de"}, false), s, policy::fixed("de", LanguageSource::Selected), {});
  EXPECT_EQ(no.run_options.task, RunTask::Transcribe);
}

// An echo must contain the whole vocabulary in its order. Case and punctuation are ignored, and a
// small share of other words is tolerated.
TEST(BatchEcho, VocabularyReadBackIsDetected) {
  const std::vector<std::string> vocab{"alpha", "beta", "gamma"};
  struct Case {
    const char* text;
    bool echo;
  };
  // One extra word among four ("delta") is still an echo, but two among five ("delta", "epsilon")
  // are not. Leaving out "gamma" or reversing the order also makes the text count as speech.
  for (const auto& c : std::vector<Case>{{"alpha beta gamma", true},
                                         {"Alpha, beta. Gamma!", true},
                                         {"alpha beta", false},
                                         {"alpha beta delta gamma", true},
                                         {"alpha beta delta gamma epsilon", false},
                                         {"gamma beta alpha", false}}) {
    EXPECT_EQ(transcription::is_vocabulary_echo(c.text, vocab), c.echo) << c.text;
  }
  // Entries of two words are matched as word sequences, so three entries cover all seven words of
  // the text.
  EXPECT_TRUE(transcription::is_vocabulary_echo("new york los angeles san diego", {"New York", "Los Angeles", "San Diego"}));
}

TEST(BatchEcho, RunOnceDropsTheEchoedVocabulary) {
  Harness h;
  h.engine->info.supports_vocabulary = true;
  h.set([](auto& s) { s.custom_words = {"alpha", "beta", "gamma"}; });
  // The expectation inside the script proves that the custom words reached the engine as
  // vocabulary. The script then answers with exactly those words, which is what the echo check has
  // to catch.
  h.engine->run = [](std::uint64_t, const std::vector<float>&, const engine::RunOptions& o) {
    engine::Transcript t;
    t.text = "alpha beta gamma";
    EXPECT_EQ(o.vocabulary, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    return t;
  };
  ASSERT_TRUE(h.tm->load_model("test-model"));
  log::Capture cap;
  auto r = h.tm->transcribe(h.clock->now(), std::vector<float>(16000, 0.1f));
  ASSERT_TRUE(r);
  // A dropped echo is a successful result with empty text, not an error, so callers must handle an
  // empty transcript.
  EXPECT_EQ(r->text, "");
  EXPECT_TRUE(cap.contains("The model returned the custom words, not speech; dropping them"));
  EXPECT_TRUE(cap.contains("Transcription result is empty"));
}

// Walks through the order of precedence: translation first, then the plan's run language, then the
// model's language list, and last the language the engine reported.
TEST(BatchOutput, EvidenceFollowsThePlan) {
  Harness h;
  auto s = h.current;
  transcription::LanguagePlan p;
  p.translating_to_english = true;
  // Translation outranks the engine's own report: the speech was "de", but the text that comes out
  // is English.
  EXPECT_EQ(h.tm->output_language_evidence(p, s, "de").debug(), "TranslatedToEnglish");
  p = {};
  p.run_language = "de";
  p.decision_source = LanguageSource::Detected;
  EXPECT_EQ(h.tm->output_language_evidence(p, s, std::nullopt).debug(), R"j(Detected("de"))j");
  p.decision_source = LanguageSource::Selected;
  // The plan says Selected, but with the setting on "auto" the user chose nothing, so the evidence
  // is only ModelConstrained.
  s.selected_language = "auto";
  EXPECT_EQ(h.tm->output_language_evidence(p, s, std::nullopt).debug(), R"j(ModelConstrained("de"))j");
  // The evidence carries the plan's run language "de", not the regional "de-AT" from the settings.
  s.selected_language = "de-AT";
  EXPECT_EQ(h.tm->output_language_evidence(p, s, std::nullopt).debug(), R"j(UserSelected("de"))j");
  p = {};
  p.model_languages = {"en"};
  // A model with a single language settles the matter: its "en" wins over the reported "fr". With
  // two languages listed, the report decides.
  EXPECT_EQ(h.tm->output_language_evidence(p, s, "fr").debug(), R"j(ModelConstrained("en"))j");
  p.model_languages = {"en", "fr"};
  EXPECT_EQ(h.tm->output_language_evidence(p, s, "fr").debug(), R"j(ModelDetected("fr"))j");
  // "auto" is not a language, so an engine that reports it gives no evidence at all.
  EXPECT_EQ(h.tm->output_language_evidence(p, s, "auto").debug(), "Unknown");
}

TEST(BatchFinish, TextFinishingSteps) {
  Harness h;
  auto s = h.current;
  const OutputLanguageEvidence en{OutputLanguageEvidence::Kind::UserSelected, "en"};
  EXPECT_EQ(h.tm->finish_text("...", s, false, en, {"en"}), "");
  // The filler "Um" goes, three "hello" shrink to one, and the sentence keeps a capital at its
  // start. Text that began in lower case, like "deploy" below, is not capitalised.
  EXPECT_EQ(h.tm->finish_text("Um, hello hello hello world", s, false, en, {"en"}), "Hello world");
  s.custom_words = {"Kubernetes"};
  EXPECT_EQ(h.tm->finish_text("deploy on kubernetis", s, false, en, {"en"}), "deploy on Kubernetes");
  // With the third argument true, the same text and word list leave the misspelling as it is.
  EXPECT_EQ(h.tm->finish_text("deploy on kubernetis", s, true, en, {"en"}), "deploy on kubernetis");
}

TEST(BatchEntry, FailuresAndEmptyAudio) {
  Harness h;
  auto none = h.tm->transcribe(h.clock->now(), std::vector<float>(100, 0.1f));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Model is not loaded for transcription.");
  // Empty audio succeeds even with no model loaded, so it must be handled before the check that
  // failed just above.
  auto empty = h.tm->transcribe(h.clock->now(), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_FALSE(empty->language);

  ASSERT_TRUE(h.tm->load_model("test-model"));
  h.engine->run = [&](std::uint64_t, const std::vector<float>&, const engine::RunOptions&)
      -> std::expected<engine::Transcript, transcription::EngineFailure> {
    return std::unexpected(transcription::EngineFailure::cancel());
  };
  auto cancelled = h.tm->transcribe(h.clock->now(), std::vector<float>(100, 0.1f));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().cancelled);
  // A cancelled run says nothing about the model's health, so the manager keeps it.
  EXPECT_EQ(h.tm->current_model_id(), "test-model");

  h.engine->run = [&](std::uint64_t, const std::vector<float>&, const engine::RunOptions&)
      -> std::expected<engine::Transcript, transcription::EngineFailure> {
    h.engine->published.reset();  // the engine lost its worker and model
    return std::unexpected(transcription::EngineFailure::failed("transcription worker crashed (signal 6)"));
  };
  auto failed = h.tm->transcribe(h.clock->now(), std::vector<float>(100, 0.1f));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().cancelled);
  // The caller gets the failure with a prefix, while the event below carries the bare engine text.
  // The model is forgotten because the engine no longer publishes one.
  EXPECT_EQ(failed.error().message, "Transcribe transcription failed: transcription worker crashed (signal 6)");
  EXPECT_FALSE(h.tm->current_model_id());
  EXPECT_EQ(h.events.payloads("model-state-changed").back(),
            R"j({"event_type":"unloaded","model_id":null,"model_name":null,"error":"transcription worker crashed (signal 6)"})j");
}

}  // namespace
}  // namespace velto::test
