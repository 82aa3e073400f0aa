// Batch steps against the real engine: the supervisor starts worker processes
// that run scripted model files; language identification runs in this process
// on the same scripted files.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "logging/log.hpp"
#include "transcription/support.hpp"

namespace velto::test {
namespace {

// The run's text has {n_samples} replaced by the number of samples it received. The three
// probabilities add up to 1.00; with only de and en allowed, 0.55 + 0.40 leaves the 95.0% allowed
// mass that the log line below is checked for.
constexpr const char* kScript = R"j({
  "capabilities": {"languages": ["de", "en", "fr"], "supports_streaming": true},
  "runs": [{"text": "hello {n_samples}", "language": "de"}],
  "langid": {"runs": [{"candidates": [
    {"label": "de", "name": "German", "index": 0, "probability": 0.55, "score": 0},
    {"label": "en", "name": "English", "index": 1, "probability": 0.40, "score": 0},
    {"label": "fr", "name": "French", "index": 2, "probability": 0.05, "score": 0}]}]}
})j";

// The text consists of nothing but the three custom words of the echo test, with different case
// and added punctuation.
constexpr const char* kEcho = R"j({
  "capabilities": {"languages": ["en"], "supports_streaming": true},
  "supports": [7],
  "runs": [{"text": "Alpha, beta, gamma."}]
})j";

// The model declares no languages, yet its run reports fr, so the result's language can only come
// from the run.
constexpr const char* kNoLanguages = R"j({
  "capabilities": {"languages": [], "supports_streaming": true},
  "runs": [{"text": "bonjour", "language": "fr"}]
})j";

// A 200 Hz sine at 16000 samples per second with a peak of 0.3, so n = 16000 is one second and n =
// 4800 is 0.3 s.
std::vector<float> tone(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 200.0 * static_cast<double>(i) / 16000.0));
  return out;
}

// The manager's settings callback uses mu and current through this. tm is declared last and so is
// released first, before those two and before the registry's temporary folder.
struct Real {
  Registry registry{{{"multi.gguf", scripted(kScript, {"de", "en", "fr"})},
                     {"echo.gguf", scripted(kEcho, {"en"})},
                     {"any.gguf", scripted(kNoLanguages, {})}}};
  std::mutex mu;
  settings::AppSettings current = settings::get_default_settings();
  std::shared_ptr<transcription::TranscriptionManager> tm;

  Real() {
    current.model_unload_timeout = ModelUnloadTimeout::Never;
    engine_supervisor::SupervisorConfig sc;
    sc.worker.executable = VELTO_EXE;
    // The multi model's file also serves as the language detector, which is why the detector's log
    // line names multi.gguf.
    const auto file = registry.tmp.path() / "data" / "models" / "multi.gguf";
    tm = transcription::TranscriptionManager::create({
        .engine = transcription::supervisor_engine(engine_supervisor::EngineSupervisor::spawn_engine_thread(sc)),
        .models = registry.models,
        .emit = [](std::string_view, const std::string&) {},
        .recording_active = [] { return false; },
        .raise_load_notice = [](const std::string&) {},
        .dismiss_model_notices = [] {},
        .is_arm64_host = [] { return false; },
        .settings =
            [this] {
              // Returns a copy made under the lock that set() takes, so a reader gets the settings
              // from before or after a change, not a mixture.
              std::lock_guard<std::mutex> g(mu);
              return current;
            },
        .find_detector_file = [file] { return std::optional<std::filesystem::path>(file); },
    });
  }
  void set(const std::function<void(settings::AppSettings&)>& f) {
    std::lock_guard<std::mutex> g(mu);
    f(current);
  }
};

// regex_match must cover a whole message, so a pattern has to spell out the line from start to
// end; a fragment does not match.
bool has_match(const log::Capture& cap, const std::string& pattern) {
  const std::regex re(pattern);
  for (const auto& r : cap.records())
    if (std::regex_match(r.message, re)) return true;
  return false;
}

// The blocks share one manager and its settings, and their order counts: the third and fourth
// still run with the auto selection and the spoken languages de and en that the second one sets.
TEST(ScriptedEngine, FixedAutoAndDetectPlans) {
  Real e;
  ASSERT_TRUE(e.tm->load_model("multi"));
  {
    e.set([](auto& s) { s.selected_language = "fr"; });
    log::Capture cap;
    auto r = e.tm->transcribe(e.tm->clock().now(), tone(16000));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->text, "hello 16000");
    EXPECT_EQ(r->language, (transcription::LanguageInfo{"fr", LanguageSource::Selected}));
    EXPECT_TRUE(cap.contains("Transcription language: fr (selected)"));
    EXPECT_TRUE(cap.contains(R"j(Transcribe run: task=Transcribe, language=Some("fr"), vocabulary_terms=0)j"));
  }
  {
    e.set([](auto& s) {
      s.selected_language = "auto";
      s.spoken_languages = {"de", "en"};
    });
    log::Capture cap;
    auto r = e.tm->transcribe(e.tm->clock().now(), tone(32000));
    ASSERT_TRUE(r) << r.error().message;
    // de wins with 55% against 40% for en. The log line calls this uncertain, but the result is
    // still de with source Detected.
    EXPECT_EQ(r->language, (transcription::LanguageInfo{"de", LanguageSource::Detected}));
    EXPECT_TRUE(has_match(cap, R"(Loaded the language detector multi\.gguf in \d+ ms)"));
    EXPECT_TRUE(has_match(cap, R"(Language detection: de \(de 55\.0%, en 40\.0%; \d\.\d\d s of speech, allowed mass 95\.0%, uncertain, \d+ ms\))"))
        << "detection line missing";
    EXPECT_TRUE(cap.contains("Transcription language: de (detected)"));
    EXPECT_TRUE(cap.contains(R"j(Transcribe run: task=Transcribe, language=Some("de"), vocabulary_terms=0)j"));
  }
  {
    log::Capture cap;
    // 4800 / 16000 = 0.3 s is below the 0.5 s minimum, so detection is skipped and de, the first
    // spoken language, is used with source Fallback.
    auto r = e.tm->transcribe(e.tm->clock().now(), tone(4800));  // 0.3 s of speech
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->language, (transcription::LanguageInfo{"de", LanguageSource::Fallback}));
    EXPECT_TRUE(has_match(cap, R"(Language detection: skipped, 0\.\d\d s of speech is under the 0\.5 s minimum; transcribing as de, the first preferred language)"));
  }
  {
    // Without declared languages there is nothing to choose from: the plan stays auto despite the
    // spoken languages, and the fr reported by the run becomes the result's language.
    ASSERT_TRUE(e.tm->load_model("any"));
    log::Capture cap;
    auto r = e.tm->transcribe(e.tm->clock().now(), tone(16000));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(cap.contains("Transcription language: auto (model)"));
    EXPECT_EQ(r->language, (transcription::LanguageInfo{"fr", LanguageSource::Model}));
    EXPECT_EQ(r->text, "bonjour");
  }
  // The unload timeout is set to Never, so the test ends the loaded model itself.
  e.tm->unload_model();
}

// The comparison ignores case, commas and the full stop: "Alpha, beta, gamma." counts as the words
// alpha, beta and gamma. The transcription still succeeds, with an empty text rather than an
// error.
TEST(ScriptedEngine, EchoedVocabularyIsDropped) {
  Real e;
  e.set([](auto& s) { s.custom_words = {"alpha", "beta", "gamma"}; });
  ASSERT_TRUE(e.tm->load_model("echo"));
  log::Capture cap;
  auto r = e.tm->transcribe(e.tm->clock().now(), tone(16000));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "");
  EXPECT_TRUE(cap.contains("The model returned the custom words, not speech; dropping them"));
  // The three words did reach the run as vocabulary. The language is en because the echo model has
  // no other.
  EXPECT_TRUE(cap.contains("Transcribe run: task=Transcribe, language=Some(\"en\"), vocabulary_terms=3"));
  e.tm->unload_model();
}

}  // namespace
}  // namespace velto::test
