// The detection step with a scripted language identifier: the log lines, the
// 0.5 s minimum, the pick among the candidates and the unload rule.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "language_detection/detector.hpp"
#include "logging/log.hpp"

namespace velto::language_detection {
namespace {

using V = std::vector<std::string>;

// Shared by reference between a test and its fakes, so a test can change the answers after the
// detector exists. The flags and the counter are atomic because one test runs a detection on a
// second thread; the other fields must be set while no detection is running.
struct Script {
  std::vector<std::pair<std::string, float>> candidates;
  float mass = 1.0f;
  std::optional<std::string> load_error;
  // Counts successful loads only, since a scripted load_error returns before the increment.
  std::atomic<int> loads{0};
  std::atomic<bool> block{false};
  std::atomic<bool> running{false};
};

class ScriptedModel final : public LangIdModel {
 public:
  explicit ScriptedModel(Script& s) : s_(s) {}
  // Ignores the audio and the allowed languages and returns the script as it stands. It raises
  // running before it waits on block, so a test that sees running knows the detection is in
  // progress.
  std::expected<LangIdRun, std::string> run(std::span<const float>, const std::vector<std::string>&) override {
    s_.running = true;
    while (s_.block) std::this_thread::yield();
    s_.running = false;
    return LangIdRun{s_.candidates, s_.mass};
  }
  Script& s_;
};

class ScriptedEngine final : public LangIdEngine {
 public:
  explicit ScriptedEngine(Script& s) : s_(s) {}
  std::expected<void, std::string> init_cpu_backend() override { return {}; }
  std::expected<std::unique_ptr<LangIdModel>, std::string> load(const std::filesystem::path&) override {
    if (s_.load_error) return std::unexpected(*s_.load_error);
    ++s_.loads;
    return std::make_unique<ScriptedModel>(s_);
  }
  Script& s_;
};

// The order of the members matters: the detector is built from script and clock, and script must
// outlive the models that refer to it. Members are destroyed in reverse, so the detector goes
// first.
struct Fixture {
  Script script;
  std::shared_ptr<utils::VirtualClock> clock = std::make_shared<utils::VirtualClock>();
  LanguageDetector detector{std::make_shared<ScriptedEngine>(script), clock};
  std::optional<std::filesystem::path> file = std::filesystem::path("/models/langid.gguf");
  // An absent window stands for a detector that isn't there. The path is passed as a callback,
  // read from file when it is asked for.
  LanguageChoice detect(const policy::LanguagePlan& plan, std::optional<std::vector<float>> window) {
    return detect_language(plan, window, detector, [this] { return file; });
  }
};

// The first language, "de", is the fallback when detection gives no answer. The final false means
// that the fallback is a fixed language and not the model's own detection.
const auto kPlan = policy::LanguagePlan::detect({"de", "en"}, {"de", "en"}, false);

TEST(DetectionStep, FixedAndAutoPlansNeverTouchTheDetector) {
  // Both windows hold a full second, so a short window cannot be the reason that nothing is
  // loaded.
  Fixture f;
  EXPECT_EQ(f.detect(policy::LanguagePlan::fixed("fr", LanguageSource::Model), std::vector<float>(16000)),
            (LanguageChoice{"fr", LanguageSource::Model}));
  EXPECT_EQ(f.detect(policy::LanguagePlan::automatic(), std::vector<float>(16000)),
            (LanguageChoice{std::nullopt, LanguageSource::Model}));
  EXPECT_EQ(f.script.loads, 0);
}

TEST(DetectionStep, UnderHalfASecondFallsBackWithItsLogLine) {
  Fixture f;
  log::Capture cap;
  // 7999 samples at 16 kHz are 0.49994 s, one sample short of the 8000 minimum. The log rounds
  // this to 0.50 s, yet the step is still skipped.
  EXPECT_EQ(f.detect(kPlan, std::vector<float>(7999)), (LanguageChoice{"de", LanguageSource::Fallback}));
  EXPECT_TRUE(cap.contains("Language detection: skipped, 0.50 s of speech is under the 0.5 s minimum; "
                           "transcribing as de, the first preferred language"));
  EXPECT_EQ(f.script.loads, 0);
}

TEST(DetectionStep, MissingDetectorFallsBack) {
  Fixture f;
  log::Capture cap;
  EXPECT_EQ(f.detect(kPlan, std::nullopt), (LanguageChoice{"de", LanguageSource::Fallback}));
  EXPECT_TRUE(cap.contains("Language detection: the detector isn't downloaded; transcribing as de, the first "
                           "preferred language"));
  // With the last argument true, the choice carries no language, so the model detects by itself,
  // but the source is still Fallback.
  auto own = policy::LanguagePlan::detect({"de", "en"}, {"de", "en"}, true);
  EXPECT_EQ(f.detect(own, std::nullopt), (LanguageChoice{std::nullopt, LanguageSource::Fallback}));
  EXPECT_TRUE(cap.contains("Language detection: the detector isn't downloaded; using the model's own detection"));
}

TEST(DetectionStep, PicksTheBestCandidateAndMarksUncertainty) {
  Fixture f;
  // 55% against 40% picks "de" and marks it uncertain; 70% against 20% below carries no such mark.
  // The mass stays at 95% in both.
  f.script.candidates = {{"de", 0.55f}, {"en", 0.40f}};
  f.script.mass = 0.95f;
  log::Capture cap;
  EXPECT_EQ(f.detect(kPlan, std::vector<float>(16000)), (LanguageChoice{"de", LanguageSource::Detected}));
  EXPECT_TRUE(cap.contains(
      "Language detection: de (de 55.0%, en 40.0%; 1.00 s of speech, allowed mass 95.0%, uncertain, 0 ms)"));
  f.script.candidates = {{"en", 0.70f}, {"de", 0.20f}};
  EXPECT_EQ(f.detect(kPlan, std::vector<float>(24000)), (LanguageChoice{"en", LanguageSource::Detected}));
  EXPECT_TRUE(cap.contains("Language detection: en (en 70.0%, de 20.0%; 1.50 s of speech, allowed mass 95.0%, 0 ms)"));
  EXPECT_EQ(f.script.loads, 1);  // kept loaded between detections
  EXPECT_TRUE(cap.contains("Loaded the language detector langid.gguf in 0 ms"));
}

TEST(DetectionStep, UnusableAnswersAndFailuresFallBack) {
  Fixture f;
  log::Capture cap;
  // "fr" is outside the plan's candidates, so even 90% makes the answer unusable.
  f.script.candidates = {{"fr", 0.9f}};
  EXPECT_EQ(f.detect(kPlan, std::vector<float>(16000)), (LanguageChoice{"de", LanguageSource::Fallback}));
  EXPECT_TRUE(cap.contains("Language detection returned no usable language; transcribing as de, the first "
                           "preferred language"));
  // The first detection left the model loaded. Without this unload the next one would reuse it and
  // never reach the scripted load error.
  f.detector.unload();
  f.script.load_error = "Failed to load the language detector: bad file";
  EXPECT_EQ(f.detect(kPlan, std::vector<float>(16000)), (LanguageChoice{"de", LanguageSource::Fallback}));
  EXPECT_TRUE(cap.contains("Language detection failed: Failed to load the language detector: bad file; "
                           "transcribing as de, the first preferred language"));
}

TEST(DetectionStep, UnloadDuringADetectionHappensRightAfterIt) {
  Fixture f;
  f.script.candidates = {{"de", 0.9f}};
  // Must be set before the thread starts, or the run could finish before unload is called.
  f.script.block = true;
  std::thread t([&] { f.detect(kPlan, std::vector<float>(16000)); });
  while (!f.script.running) std::this_thread::yield();
  // The run is still held by block here, so an unload that waited for it would hang the test. It
  // can only leave a request behind.
  f.detector.unload();  // does not wait
  f.script.block = false;
  // The pending unload is carried out by the detecting thread, so the check is valid only after
  // the join.
  t.join();
  EXPECT_FALSE(f.detector.loaded());
}

class CountingVad final : public audio_toolkit::vad::VoiceActivityDetector {
 public:
  std::size_t pushed = 0;
  // Hands every frame back as speech, so the window's length depends only on whole frames and the
  // limit.
  audio_toolkit::vad::PushResult push_frame(std::span<const float> frame) override {
    ++pushed;
    return frame;  // all speech
  }
  std::size_t frame_size() const override { return 256; }
  std::expected<bool, audio_toolkit::vad::VadError> is_voice(std::span<const float>) override { return true; }
  void set_hangover(std::size_t) override {}
  std::optional<audio_toolkit::vad::WithheldTail> withheld_tail() const override { return std::nullopt; }
  void reset() override {}
};

TEST(SpeechWindow, CutToTheLimitAndTheTrailingPartialFrameIgnored) {
  CountingVad vad;
  // 1000 samples hold three frames of 256, which is 768; the other 232 are never pushed. The limit
  // of 32000 is not reached.
  auto w = speech::collect_speech_window(vad, std::vector<float>(1000, 0.5f), 32000);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), 768u);  // three whole frames
  CountingVad vad2;
  // Four frames give 1024 samples, which are cut to 1000. The remaining audio, nearly 400 frames,
  // must not reach the detector, because pushing it would be wasted work.
  auto cut = speech::collect_speech_window(vad2, std::vector<float>(100000, 0.5f), 1000);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 1000u);
  EXPECT_EQ(vad2.pushed, 4u);  // stops once the window is full
}

}  // namespace
}  // namespace velto::language_detection
