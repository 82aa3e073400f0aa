// Long audio: cutting at pauses found by the engine's voice-activity model
// (run in this process), chunk merging, the background file job with its
// passes and retries, and the speech window of the detection step.
#include <gtest/gtest.h>

#include <cmath>

#include "logging/log.hpp"
#include "managers/transcription/chunked.hpp"
#include "transcription/support.hpp"

namespace velto::test {
namespace {

using transcription::ChunkedRun;
using transcription::EngineFailure;
namespace chunked = transcription::chunked;
namespace job = transcription::job;

constexpr std::size_t kTone = 144000;     // 9 s of "speech"
constexpr std::size_t kPause = 16000;     // 1 s of silence
// One period is 160000 samples, or 10 s at 16 kHz. A position lies in a pause when its remainder
// modulo kPeriod is at least kTone.
constexpr std::size_t kPeriod = kTone + kPause;

// `periods` times: a 200 Hz tone, then silence.
std::vector<float> speech_with_pauses(std::size_t periods) {
  std::vector<float> out;
  out.reserve(periods * kPeriod);
  for (std::size_t p = 0; p < periods; ++p) {
    for (std::size_t i = 0; i < kTone; ++i)
      out.push_back(0.3f * static_cast<float>(std::sin(2.0 * M_PI * 200.0 * static_cast<double>(i) / 16000.0)));
    out.insert(out.end(), kPause, 0.0f);
  }
  return out;
}

// Each run answers "chunkN" with its number.
void number_the_runs(FakeEngine& e) {
  // std::function copies its target, and an atomic cannot be copied. The shared pointer lets all
  // copies count together and keeps the counter alive after this helper returns.
  auto counter = std::make_shared<std::atomic<int>>(0);
  e.run = [counter](std::uint64_t, const std::vector<float>&, const engine::RunOptions&) {
    engine::Transcript t;
    t.text = "chunk" + std::to_string(++*counter);
    return t;
  };
}

engine::Transcript transcript(std::string text, std::optional<std::string> lang = std::nullopt) {
  engine::Transcript t;
  t.text = std::move(text);
  t.language = std::move(lang);
  return t;
}

// Records each progress call in order. A test replaces go to decide when the job is told to stop;
// by default it runs to the end.
struct Progress final : job::BackgroundProgress {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  std::function<bool()> go = [] { return true; };
  bool should_continue() override { return go(); }
  void progress(std::uint64_t done, std::uint64_t total) override { calls.emplace_back(done, total); }
};

// Clears both flags, because either one is enough to make the manager hand over long audio in a
// single run. The tests call it before load_model, and load again if a model was already there.
void not_long_form(Harness& h) {
  h.engine->info.supports_long_form = false;
  h.engine->info.capabilities.supports_streaming = false;
}

TEST(LongAudio, ChunksOfFiveToFortySecondsCutAtPausesAndJoined) {
  Harness h;
  not_long_form(h);
  number_the_runs(*h.engine);
  ASSERT_TRUE(h.tm->load_model("test-model"));
  const auto audio = speech_with_pauses(15);  // 150 s
  log::Capture cap;
  auto r = h.tm->transcribe(h.clock->now(), audio);
  ASSERT_TRUE(r) << r.error().message;
  const auto sizes = h.engine->sizes();
  // 150 s in chunks of at most 40 s needs at least four, since 150 / 40 is 3.75.
  ASSERT_GE(sizes.size(), 4u);
  std::size_t at = 0;
  std::string expected;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // 80000 and 640000 samples are 5 s and 40 s at 16 kHz. The last chunk is held to the minimum
    // as well.
    EXPECT_GE(sizes[i], 80000u) << "chunk " << i;
    EXPECT_LE(sizes[i], 640000u) << "chunk " << i;
    // The running sum is the position of the cut after this chunk. The end of the audio is left
    // out of the pause check because it is not a cut.
    at += sizes[i];
    if (i + 1 < sizes.size()) {
      // A cut at 310000, for example, leaves 150000 after one period, which is past the 144000
      // samples of tone and so in the pause.
      EXPECT_GE(at % kPeriod, kTone) << "cut at " << at << " is not in a pause";
    }
    expected += (i ? " chunk" : "chunk") + std::to_string(i + 1);
  }
  // The chunks add up to the whole input, so no sample is lost or sent twice, not even the silence
  // around a cut.
  EXPECT_EQ(at, audio.size());
  EXPECT_EQ(r->text, expected);
  EXPECT_TRUE(cap.contains("Decoded long-form chunk 1 (")) ;
  EXPECT_TRUE(cap.contains("Decoded 150.0s of audio in " + std::to_string(sizes.size()) + " chunks"));
}

TEST(LongAudio, ModelsThatStreamOrHandleLongFormRunOnce) {
  Harness h;
  ASSERT_TRUE(h.tm->load_model("test-model"));  // streaming
  ASSERT_TRUE(h.tm->transcribe(h.clock->now(), speech_with_pauses(6)));
  EXPECT_EQ(h.engine->sizes().size(), 1u);
  not_long_form(h);
  // The model now neither streams nor handles long form, so the setting alone has to keep the
  // audio in one piece.
  h.set([](auto& s) { s.long_form_chunking = false; });
  ASSERT_TRUE(h.tm->load_model("test-model"));
  ASSERT_TRUE(h.tm->transcribe(h.clock->now(), speech_with_pauses(6)));
  // sizes() keeps growing over the whole test, so 2 means one more run, not two chunks.
  EXPECT_EQ(h.engine->sizes().size(), 2u);
}

TEST(LongAudio, AFailedChunkStopsTheRun) {
  Harness h;
  ASSERT_TRUE(h.tm->load_model("test-model"));
  int calls = 0;
  h.engine->run = [&](std::uint64_t, const std::vector<float>&, const engine::RunOptions&)
      -> std::expected<engine::Transcript, EngineFailure> {
    if (++calls == 2) return std::unexpected(EngineFailure::failed("boom"));
    return transcript("fine");
  };
  // Empty audio is enough here, as only the plan is needed to build the ChunkedRun by hand.
  auto prepared = h.tm->prepare_transcription({});
  ASSERT_TRUE(prepared);
  log::Capture cap;
  ChunkedRun run(h.tm, 0, prepared->plan, "test-model", VadBackend::Silero);
  run.transcribe_chunks({std::vector<float>(100), std::vector<float>(100), std::vector<float>(100)});
  // finish consumes the run, hence the move. It reports the first failure instead of the text
  // already decoded from chunk one.
  auto out = std::move(run).finish();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), EngineFailure::failed("boom"));
  // The third chunk never reaches the engine after the second one fails.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(cap.contains("Chunk decoding stopped: boom"));
}

TEST(LongAudio, MergingChunkResults) {
  // A single result passes through untouched, outer spaces included. Trimming only starts when
  // there are several to join.
  EXPECT_EQ(chunked::merge_chunk_results({transcript(" hi ")}).text, " hi ");
  EXPECT_EQ(chunked::merge_chunk_results({transcript(" a "), transcript(" b ")}).text, "a b");
  // No space is put between Chinese texts, where it would be wrong, unlike "a b" above.
  EXPECT_EQ(chunked::merge_chunk_results({transcript("这是中文。"), transcript("中文")}).text, "这是中文。中文");
  // A blank chunk is skipped entirely, so it leaves no double space behind.
  EXPECT_EQ(chunked::merge_chunk_results({transcript("a"), transcript("  "), transcript("b")}).text, "a b");
  // A common language needs every chunk to name the same one. A chunk without a language counts as
  // disagreement wherever it stands, and an empty list has no language.
  EXPECT_EQ(chunked::common_language({transcript("", "en"), transcript("", "de"), transcript("", "en")}), std::nullopt);
  EXPECT_EQ(chunked::common_language({transcript("", "en"), transcript("")}), std::nullopt);
  EXPECT_EQ(chunked::common_language({transcript(""), transcript("", "en")}), std::nullopt);
  EXPECT_EQ(chunked::common_language({transcript("", "en"), transcript("", "en")}), "en");
  EXPECT_EQ(chunked::common_language({}), std::nullopt);
}

// 2,400,000 samples make two full passes of 960000 and one of 480000. A fourth pass carries no new
// audio and only flushes what the chunker still holds.
TEST(BackgroundJob, PassesOf960000SamplesThenTheFinish) {
  Harness h;
  not_long_form(h);
  number_the_runs(*h.engine);
  ASSERT_TRUE(h.tm->load_model("test-model"));
  const auto audio = speech_with_pauses(15);  // 2,400,000 samples
  Progress p;
  log::Capture cap;
  auto out = job::transcribe_in_background(h.tm, audio, p);
  ASSERT_TRUE(std::holds_alternative<job::Done>(out));
  std::vector<std::string> passes;
  for (const auto& r : cap.records())
    if (r.message.rfind("Background pass", 0) == 0) passes.push_back(r.message);
  EXPECT_EQ(passes, (std::vector<std::string>{"Background pass 1: 960000 samples", "Background pass 2: 960000 samples",
                                              "Background pass 3: 480000 samples",
                                              "Background pass 4: finishing the chunker"}));
  const auto n = h.engine->sizes().size();
  // One call opens the job at 0 and one follows for each chunk, so n chunks give n + 1 calls. The
  // last one must reach the full length.
  ASSERT_EQ(p.calls.size(), n + 1);
  EXPECT_EQ(p.calls.front(), (std::pair<std::uint64_t, std::uint64_t>{0, audio.size()}));
  EXPECT_EQ(p.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{audio.size(), audio.size()}));
  std::string expected;
  // Background chunks become paragraphs separated by a blank line, whereas transcribe joins them
  // with a space.
  for (std::size_t i = 1; i <= n; ++i) expected += (i > 1 ? "\n\nchunk" : "chunk") + std::to_string(i);
  EXPECT_EQ(std::get<job::Done>(out).text, expected);
  EXPECT_TRUE(cap.contains("Transcribed " + std::to_string(n) + " chunks in the background"));
  EXPECT_TRUE(cap.contains("Background transcription of 150.0s of audio in " + std::to_string(n) + " paragraphs took"));
}

TEST(BackgroundJob, CancelledChunksAreRetriedTwice) {
  Harness h;
  ASSERT_TRUE(h.tm->load_model("test-model"));
  // 10 s of audio gives a single chunk, so calls counts the attempts at that chunk.
  const auto audio = speech_with_pauses(1);
  int calls = 0;
  h.engine->run = [&](std::uint64_t, const std::vector<float>&, const engine::RunOptions&)
      -> std::expected<engine::Transcript, EngineFailure> {
    if (++calls == 1) return std::unexpected(EngineFailure::cancel());
    return transcript("fine");
  };
  Progress p;
  log::Capture cap;
  auto once = job::transcribe_in_background(h.tm, audio, p);
  ASSERT_TRUE(std::holds_alternative<job::Done>(once));
  EXPECT_EQ(std::get<job::Done>(once).text, "fine");
  EXPECT_TRUE(cap.contains("A background chunk was cancelled; trying it again"));

  calls = 0;
  h.engine->run = [&](std::uint64_t, const std::vector<float>&, const engine::RunOptions&)
      -> std::expected<engine::Transcript, EngineFailure> {
    ++calls;
    return std::unexpected(EngineFailure::cancel());
  };
  auto thrice = job::transcribe_in_background(h.tm, audio, p);
  // One attempt and two retries make three calls. Running out of them is Failed, not Cancelled,
  // which is the outcome when should_continue says stop.
  ASSERT_TRUE(std::holds_alternative<job::Failed>(thrice));
  EXPECT_EQ(std::get<job::Failed>(thrice).error, "transcription was cancelled");
  EXPECT_EQ(calls, 3);
}

TEST(BackgroundJob, StopRequestsEmptyAudioAndEmptyParagraphs) {
  Harness h;
  not_long_form(h);
  ASSERT_TRUE(h.tm->load_model("test-model"));
  Progress p;
  // Empty audio is Done at once, without even the opening progress call.
  EXPECT_TRUE(std::holds_alternative<job::Done>(job::transcribe_in_background(h.tm, {}, p)));
  EXPECT_TRUE(p.calls.empty());

  int asked = 0;
  // Answers true twice and false from the third question on, so the job is stopped after it has
  // begun.
  p.go = [&] { return ++asked < 3; };  // stops between chunks
  const auto audio = speech_with_pauses(15);
  EXPECT_TRUE(std::holds_alternative<job::Cancelled>(job::transcribe_in_background(h.tm, audio, p)));

  // Needed before the next run: asked is already past the limit, so the old function would stop it
  // at once.
  p.go = [] { return true; };
  h.engine->run = [](std::uint64_t, const std::vector<float>&, const engine::RunOptions&) { return transcript(" ... "); };
  auto out = job::transcribe_in_background(h.tm, audio, p);
  ASSERT_TRUE(std::holds_alternative<job::Done>(out));
  // Each " ... " finishes to nothing, and empty paragraphs are left out, so not even the
  // separators remain.
  EXPECT_EQ(std::get<job::Done>(out).text, "");
}

// A language identifier that always names German.
struct German final : language_detection::LangIdEngine {
  struct M final : language_detection::LangIdModel {
    std::expected<language_detection::LangIdRun, std::string> run(std::span<const float>,
                                                                 const std::vector<std::string>&) override {
      // These fixed shares are what the log prefix "de 90.0%, en 10.0%" below is matched against.
      return language_detection::LangIdRun{{{"de", 0.9f}, {"en", 0.1f}}, 1.0f};
    }
  };
  std::expected<void, std::string> init_cpu_backend() override { return {}; }
  std::expected<std::unique_ptr<language_detection::LangIdModel>, std::string> load(
      const std::filesystem::path&) override {
    return std::make_unique<M>();
  }
};

TEST(DetectionWindow, SecondsAreClampedToTwoThroughThirty) {
  Harness h({{"test-model.gguf", scripted("{}", {"de", "en"})}}, std::make_shared<German>());
  h.engine->info.capabilities.languages = {"de", "en"};
  h.detector_file = "/models/langid.gguf";
  // Two spoken languages leave something to decide between, so that the detection step runs.
  h.set([](auto& s) { s.spoken_languages = {"de", "en"}; });
  ASSERT_TRUE(h.tm->load_model("test-model"));
  // 40 s is longer than the 30 s ceiling, so the setting and its clamp limit the window, not the
  // length of the audio.
  std::vector<float> tone(40 * 16000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 200.0 * static_cast<double>(i) / 16000.0));
  struct Case {
    std::uint32_t secs;
    const char* window;
  };
  for (const auto& c : std::vector<Case>{{1, "2.00 s of speech"}, {45, "30.00 s of speech"}}) {
    h.set([&](auto& s) { s.language_detection_window_secs = c.secs; });
    // A new capture for each case keeps the first case's line from satisfying the second.
    log::Capture cap;
    auto prepared = h.tm->prepare_transcription(tone);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->plan.run_language, "de");
    EXPECT_EQ(prepared->plan.decision_source, LanguageSource::Detected);
    bool seen = false;
    // Both parts must be in the same record, so a window length printed by some other line does
    // not count.
    for (const auto& r : cap.records())
      if (r.message.rfind("Language detection: de (de 90.0%, en 10.0%; ", 0) == 0 &&
          r.message.find(c.window) != std::string::npos)
        seen = true;
    EXPECT_TRUE(seen) << c.secs;
  }
}

}  // namespace
}  // namespace velto::test
