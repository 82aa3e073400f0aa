/*
 * Feeds synthetic audio to LongFormChunker and checks where it cuts, when it scores speech and
 * what it does when no detector can be made; the later tests call the planning, segment and
 * text-joining functions directly. The sample values do not matter, because ScriptedDetector
 * ignores them and takes its probability from a function of time handed in through factory().
 * Counters passed by pointer record how many detectors are built and how often they score. spans()
 * turns the returned chunks into ranges in seconds.
 */
#include <gtest/gtest.h>

#include <functional>

#include "audio_toolkit/chunking/chunker.hpp"
#include "logging/log.hpp"

namespace {

using namespace velto::audio_toolkit;
using chunking::ChunkCandidate;
using chunking::LongFormChunker;
using chunking::SpeechSegment;

constexpr std::size_t kSec = 16000;

// Scores frame k (256 samples) by a script of absolute time.
struct ScriptedDetector : vad::RawVoiceActivityDetector {
  std::function<float(double)> prob;  // seconds -> probability
  // Counts frames over all calls, so time keeps advancing when the chunker passes only new audio:
  // frame 1750 is 1750 * 256 / 16000 = 28.0 s.
  std::size_t frames_done = 0;
  int* calls = nullptr;
  explicit ScriptedDetector(std::function<float(double)> p) : prob(std::move(p)) {}
  vad::PushResult push_frame(std::span<const float> f) override { return f; }
  std::size_t frame_size() const override { return 256; }
  std::expected<bool, vad::VadError> is_voice(std::span<const float>) override { return true; }
  void set_hangover(std::size_t) override {}
  std::optional<vad::WithheldTail> withheld_tail() const override { return std::nullopt; }
  void reset() override {}
  std::expected<std::vector<float>, vad::VadError> frame_probabilities(
      std::span<const float> samples) override {
    if (calls != nullptr) ++*calls;
    std::vector<float> out;
    for (std::size_t i = 0; i < samples.size() / 256; ++i, ++frames_done) {
      out.push_back(prob(static_cast<double>(frames_done * 256) / kSec));
    }
    return out;
  }
};

// Each call of the returned factory builds a new detector whose time starts at zero. Only the made
// and calls pointers are stored, so the counters must outlive the chunker.
chunking::DetectorFactory factory(std::function<float(double)> p, int* made = nullptr,
                                  int* calls = nullptr) {
  return [p, made, calls]() -> std::expected<std::unique_ptr<vad::RawVoiceActivityDetector>,
                                             vad::VadError> {
    if (made != nullptr) ++*made;
    auto d = std::make_unique<ScriptedDetector>(p);
    d->calls = calls;
    return std::unique_ptr<vad::RawVoiceActivityDetector>(std::move(d));
  };
}

// Positions come from adding up chunk lengths. The running total is updated in place, so a later
// finish() call continues where the pushed chunks ended.
std::vector<std::pair<double, double>> spans(const std::vector<chunking::Chunk>& chunks,
                                             double& at) {
  std::vector<std::pair<double, double>> out;
  for (const auto& c : chunks) {
    const double len = static_cast<double>(c.size()) / kSec;
    out.emplace_back(at, at + len);
    at += len;
  }
  return out;
}

using Spans = std::vector<std::pair<double, double>>;

// Unbroken speech offers no pause, so the push cuts at 40 s and 80 s, and the last 20 s come only
// from finish(). One detector serves the whole stream.
TEST(Chunker, HundredSecondsOfSpeechCutAtFortySecondMarks) {
  int made = 0;
  LongFormChunker chunker(factory([](double) { return 0.9f; }, &made));
  double at = 0;
  auto pushed = chunker.next_chunk(std::vector<float>(100 * kSec, 0.1f));
  EXPECT_EQ(spans(pushed, at), (Spans{{0, 40}, {40, 80}}));
  auto rest = chunker.finish();
  EXPECT_EQ(spans(rest, at), (Spans{{80, 100}}));
  EXPECT_EQ(made, 1);
}

// 656000 samples are 41 s. The push neither cuts nor builds a detector, and finish() halves the
// audio, 41 / 2 = 20.5, instead of leaving a one-second tail.
TEST(Chunker, FortyOneSecondsWithoutPauseSplitInTheMiddle) {
  int made = 0;
  LongFormChunker chunker(factory([](double) { return 0.9f; }, &made));
  std::vector<float> audio(656000, 0.1f);
  EXPECT_TRUE(chunker.push_and_cut(audio).empty());
  EXPECT_EQ(made, 0);
  double at = 0;
  EXPECT_EQ(spans(chunker.finish(), at), (Spans{{0, 20.5}, {20.5, 41}}));
}

// Exactly 40 s still fits one chunk: 40 pushes of 16000 samples come back as 640000 samples, and
// no detector is built.
TEST(Chunker, ShortAudioIsNeverAnalysed) {
  int made = 0;
  LongFormChunker chunker(factory([](double) { return 0.9f; }, &made));
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(chunker.push_and_cut(std::vector<float>(kSec)).empty());
  auto all = chunker.finish();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].size(), 40 * kSec);
  EXPECT_EQ(made, 0);
}

// The cut lands in the middle of the pause, (28 + 29) / 2 = 28.5 s, give or take about three 16 ms
// frames. The remaining 31.5 s fit in one chunk, so finish() returns them whole.
TEST(Chunker, CutsAtAPauseNearThirtySeconds) {
  // Speech with a one-second pause from 28 s to 29 s.
  LongFormChunker chunker(
      factory([](double t) { return (t >= 28.0 && t < 29.0) ? 0.05f : 0.9f; }));
  velto::log::Capture cap;
  double at = 0;
  auto pushed = chunker.next_chunk(std::vector<float>(60 * kSec));
  auto got = spans(pushed, at);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0].second, 28.5, 0.05);
  EXPECT_TRUE(cap.contains("Long-form chunk: 0.0-28.5s"));
  auto rest = spans(chunker.finish(), at);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_NEAR(rest[0].second, 60.0, 1e-9);
}

// 181 s are 2896000 samples, or 11312.5 frames; the half frame is not scored, hence the 11312
// probabilities expected below.
TEST(Chunker, AudioEndingInSilenceWaits) {
  int calls = 0;
  LongFormChunker chunker(
      factory([](double t) { return t < 100.0 ? 0.9f : 0.0f; }, nullptr, &calls));
  EXPECT_TRUE(chunker.push_and_cut(std::vector<float>(180 * kSec)).empty());
  EXPECT_EQ(calls, 1);
  // Only the new frames are scored at the next push.
  EXPECT_TRUE(chunker.push_and_cut(std::vector<float>(kSec)).empty());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(chunker.probabilities().size(), 181 * kSec / 256);
  double at = 0;
  auto all = spans(chunker.finish(), at);
  ASSERT_GE(all.size(), 3u);
  EXPECT_NEAR(all.back().second, 181.0, 1e-9);
}

// The first push tries the factory and fails; the second must not try again, so made stays 1 and a
// single warning is logged. No audio is lost: finish() returns all 1600000 samples.
TEST(Chunker, FactoryFailureDeliversEverythingAtFinish) {
  velto::log::Capture cap;
  int made = 0;
  LongFormChunker chunker([&made]() -> std::expected<std::unique_ptr<vad::RawVoiceActivityDetector>,
                                                      vad::VadError> {
    ++made;
    return std::unexpected(vad::VadError{"Failed to resolve VAD path: gone"});
  });
  EXPECT_TRUE(chunker.push_and_cut(std::vector<float>(50 * kSec)).empty());
  EXPECT_TRUE(chunker.push_and_cut(std::vector<float>(50 * kSec)).empty());
  EXPECT_TRUE(chunker.failed());
  auto all = chunker.finish();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].size(), 100 * kSec);
  EXPECT_EQ(made, 1);
  int warns = 0;
  for (const auto& r : cap.records()) {
    if (r.level == velto::log::Level::Warn) {
      ++warns;
      EXPECT_EQ(r.message,
                "Voice activity detection failed at 50.0s; decoding the rest in one piece: "
                "Failed to resolve VAD path: gone");
      EXPECT_EQ(r.target, "velto_app_lib::audio_toolkit::chunking");
    }
  }
  EXPECT_EQ(warns, 1);
}

// 448000 is 28 s and 496000 is 31 s, and the first wins. A lone candidate at 40 s of 44 s is used
// although it leaves a 4 s tail. With nothing but the skipped 2 s candidate, the cut falls at the
// midpoint, 42 / 2 = 21 s.
TEST(CutPlanning, PrefersEarlierOnTiesAndUsesAnInvalidOnlyCandidate) {
  const std::vector<ChunkCandidate> two = {{448000, 1.0}, {496000, 1.5}};
  auto cuts = chunking::plan_cut_points(two, 100 * kSec, 0);
  ASSERT_FALSE(cuts.empty());
  EXPECT_EQ(cuts[0], 448000u);

  const std::vector<ChunkCandidate> one = {{40 * kSec, 0.5}};
  EXPECT_EQ(chunking::plan_cut_points(one, 44 * kSec, 0), (std::vector<std::size_t>{40 * kSec}));

  // Candidates closer than 5 s to the start are skipped.
  const std::vector<ChunkCandidate> early = {{2 * kSec, 1.0}};
  EXPECT_EQ(chunking::plan_cut_points(early, 42 * kSec, 0),
            (std::vector<std::size_t>{21 * kSec}));
}

// Padding adds up to 480 samples per side and stops at the ends of the audio: speech at 1600-8000
// becomes 1120-8480, while a start at 0 stays 0. In the last case the gap 6400-11200 has room for
// two full pads, giving 6880 and 10720.
TEST(SpeechSegments, ThresholdsMinimumsAndPadding) {
  // F = 1600 for readable positions: frame k starts at k * 1600.
  auto segs = [](std::vector<float> p, std::size_t total) {
    return chunking::speech_segments(p, 1600, total);
  };
  // Speech in frames 1-4 (6400 samples), quiet from frame 5: ends at 8000
  // once frame 6 is 1600 past the tentative end.
  EXPECT_EQ(segs({0, .9f, .9f, .9f, .9f, 0, 0, 0}, 12800),
            (std::vector<SpeechSegment>{{1120, 8480}}));
  // Too short (4000 samples or less) is dropped.
  EXPECT_EQ(segs({0, .9f, .9f, 0, 0, 0}, 9600), (std::vector<SpeechSegment>{}));
  // Probabilities between the thresholds keep a segment going.
  EXPECT_EQ(segs({.9f, .4f, .4f, .4f, .9f, 0, 0}, 11200),
            (std::vector<SpeechSegment>{{0, 8480}}));
  // Two segments share the gap between them, at most 480 each side.
  EXPECT_EQ(segs({.9f, .9f, .9f, .9f, 0, 0, 0, .9f, .9f, .9f, .9f}, 17600),
            (std::vector<SpeechSegment>{{0, 6880}, {10720, 17600}}));
}

// Pieces are trimmed, U+3000 and U+00A0 included, and empty ones are skipped. No space is added
// when the character on either side of the join is from a spaceless script, so Latin and Thai join
// directly. Hangul is not in that group.
TEST(JoinTexts, SpacesAndSpacelessScripts) {
  EXPECT_EQ(chunking::join_chunk_texts(std::vector<std::string>{" Hello ", "", "world"}),
            "Hello world");
  EXPECT_EQ(chunking::join_chunk_texts(std::vector<std::string>{"你好", "世界"}), "你好世界");
  EXPECT_EQ(chunking::join_chunk_texts(std::vector<std::string>{"hello", "สวัสดี"}),
            "helloสวัสดี");
  EXPECT_EQ(chunking::join_chunk_texts(std::vector<std::string>{"\u3000 text\u00a0", "  more"}),
            "text more");
  EXPECT_EQ(chunking::join_chunk_texts(std::vector<std::string>{"おはよう。", "Yes"}),
            "おはよう。Yes");
  EXPECT_TRUE(chunking::is_spaceless_script_char(U'\uFF01'));
  EXPECT_TRUE(chunking::is_spaceless_script_char(U'ລ'));
  EXPECT_FALSE(chunking::is_spaceless_script_char(U'a'));
  EXPECT_FALSE(chunking::is_spaceless_script_char(U'한'));
}

}  // namespace
