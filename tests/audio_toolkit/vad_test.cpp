#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <limits>
#include <random>

#include "audio_toolkit/vad/create.hpp"
#include "audio_toolkit/vad/predictor_vad.hpp"
#include "audio_toolkit/vad/silero_vad.hpp"
#include "audio_toolkit/vad/smoothed_vad.hpp"

namespace {

using namespace velto::audio_toolkit::vad;

// Scores a frame by its first sample, and remembers the largest sample seen.
struct LevelPredictor : FramePredictor {
  // Optional and not owned: the float belongs to the test and must outlive the detector.
  float* seen_max = nullptr;
  float score(std::span<const float, kPredictorFrame> frame) override {
    // Sees the samples as the detector passes them on, which is how a test can observe clamping
    // done before scoring.
    if (seen_max != nullptr) {
      for (float x : frame) *seen_max = std::max(*seen_max, x);
    }
    return frame[0];
  }
  void reset() override {}
};

// A real PredictorVad whose probability is simply the frame's first sample, so frame_of(256, 0.9f)
// is voiced and 0.1f is not.
std::unique_ptr<PredictorVad> level_vad(float* seen_max = nullptr) {
  auto p = std::make_unique<LevelPredictor>();
  p->seen_max = seen_max;
  return std::make_unique<PredictorVad>(std::move(p));
}

// A raw detector of any frame size: voiced when the first sample is >= 0.5.
struct ScriptedRaw : RawVoiceActivityDetector {
  std::size_t f;
  explicit ScriptedRaw(std::size_t frame) : f(frame) {}
  PushResult push_frame(std::span<const float> frame) override {
    // A voiced frame is returned as a view of the caller's own samples, so it lasts no longer than
    // they do; an unvoiced one gives an empty span.
    return frame[0] >= 0.5f ? frame : std::span<const float>{};
  }
  std::size_t frame_size() const override { return f; }
  std::expected<bool, VadError> is_voice(std::span<const float> frame) override {
    if (frame.size() != f) return std::unexpected(VadError{"bad size"});
    return frame[0] >= 0.5f;
  }
  void set_hangover(std::size_t) override {}
  std::optional<WithheldTail> withheld_tail() const override { return std::nullopt; }
  void reset() override {}
  std::expected<std::vector<float>, VadError> frame_probabilities(std::span<const float>) override {
    return std::vector<float>{};
  }
};

// Sample 0 carries the level that decides voiced or unvoiced, which is why the marker goes into
// sample 1.
std::vector<float> frame_of(std::size_t f, float level, float marker = 0.0f) {
  std::vector<float> v(f, level);
  if (f > 1) v[1] = marker;  // tags a frame so it can be found in output
  return v;
}

TEST(SmoothedVad, CountsForFrameSizes) {
  struct Row {
    std::size_t f, preroll, onset, hangover, streaming;
  };
  // The counts shrink as frames grow, so the covered time stays about the same: 4 frames of 256
  // and 2 of 512 are both 1024 samples. At 8000 samples one frame is already enough for the
  // pre-roll, onset and hangover.
  for (const Row& r : {Row{256, 29, 4, 29, 104}, Row{512, 15, 2, 15, 52}, Row{8000, 1, 1, 1, 4}}) {
    auto smoothed = std::make_unique<SmoothedVad>(std::make_unique<ScriptedRaw>(r.f));
    EXPECT_EQ(smoothed->preroll_frames(), r.preroll) << r.f;
    EXPECT_EQ(smoothed->onset_frames(), r.onset) << r.f;
    EXPECT_EQ(smoothed->hangover_frames(), r.hangover) << r.f;
    // Ownership moves into the recording wrapper on the next line, so this pointer is usable while
    // rec is in scope.
    SmoothedVad* vad = smoothed.get();
    RecordingVad rec = make_recording_vad(std::move(smoothed));
    EXPECT_EQ(rec.hangover_frames, r.hangover);
    EXPECT_EQ(rec.streaming_hangover_frames, r.streaming);

    // 40 silent frames, then voiced ones: the onset-th releases the pre-roll
    // and itself.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(vad->push_frame(frame_of(r.f, 0.1f))->empty());
    // Pushes one voiced frame fewer than the onset; with an onset of 1 the loop doesn't run.
    for (std::size_t i = 1; i < r.onset; ++i) ASSERT_TRUE(vad->push_frame(frame_of(r.f, 0.9f))->empty());
    auto start = vad->push_frame(frame_of(r.f, 0.9f));
    ASSERT_TRUE(start);
    // The released audio includes the voiced frames that made up the onset: at 256 samples, 26
    // silent and 4 voiced frames, 30 * 256 = 7680 samples.
    EXPECT_EQ(start->size(), (r.preroll + 1) * r.f) << r.f;
    // Hangover: exactly `hangover` unvoiced frames, then speech ends.
    for (std::size_t i = 0; i < r.hangover; ++i) {
      ASSERT_EQ(vad->push_frame(frame_of(r.f, 0.1f))->size(), r.f) << r.f << " frame " << i;
    }
    EXPECT_TRUE(vad->push_frame(frame_of(r.f, 0.1f))->empty());
    EXPECT_FALSE(vad->in_speech());
  }
}

// Three voiced frames are one short of the onset of 4, and the silence after them clears the
// counter. The withheld tail still reports all 8 frames, 3 of them voiced, so a caller can tell
// that something was held back.
TEST(SmoothedVad, ShortBurstNeverStarts) {
  SmoothedVad vad(level_vad());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(vad.push_frame(frame_of(256, 0.9f))->empty());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(vad.push_frame(frame_of(256, 0.1f))->empty());
  auto tail = vad.withheld_tail();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->frames, 8u);
  EXPECT_EQ(tail->voiced, 3u);
  EXPECT_EQ(tail->onset_counter, 0u);
  EXPECT_EQ(tail->hangover_counter, 0u);
  EXPECT_FALSE(tail->in_speech);
}

TEST(SmoothedVad, OnsetReleasesThirtyFramesAfterSilence) {
  SmoothedVad vad(level_vad());
  for (int i = 0; i < 40; ++i) {
    // The marker stores the frame's number in hundredths, so the first released frame can be
    // identified.
    ASSERT_TRUE(vad.push_frame(frame_of(256, 0.1f, static_cast<float>(i) / 100.0f))->empty());
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(vad.push_frame(frame_of(256, 0.9f))->empty());
  auto out = vad.push_frame(frame_of(256, 0.9f));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 7680u);
  // Oldest released frame: silent frame 14 (frames 0-13 left the ring).
  EXPECT_FLOAT_EQ((*out)[1], 0.14f);
}

TEST(SmoothedVad, HangoverRefillAndStreamingLength) {
  SmoothedVad vad(level_vad());
  for (int i = 0; i < 4; ++i) (void)vad.push_frame(frame_of(256, 0.9f));
  ASSERT_TRUE(vad.in_speech());
  // Uses up 10 of the 29 hangover frames. Without a refill by the next voiced frame, the later run
  // of 29 would end after 19.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(vad.push_frame(frame_of(256, 0.1f))->empty());
  ASSERT_FALSE(vad.push_frame(frame_of(256, 0.9f))->empty());  // refills to 29
  for (int i = 0; i < 29; ++i) ASSERT_FALSE(vad.push_frame(frame_of(256, 0.1f))->empty()) << i;
  EXPECT_TRUE(vad.push_frame(frame_of(256, 0.1f))->empty());

  // Speech has ended here, so the longer hangover is measured over a fresh onset of four voiced
  // frames.
  vad.set_hangover(104);
  for (int i = 0; i < 4; ++i) (void)vad.push_frame(frame_of(256, 0.9f));
  int emitted = 0;
  while (!vad.push_frame(frame_of(256, 0.1f))->empty()) ++emitted;
  EXPECT_EQ(emitted, 104);
}

// The first speech run releases 4 + 29 frames. The next onset comes soon after, while those would
// still fit the 30-frame window, so the smoother has to forget frames once it has given them out.
TEST(SmoothedVad, ReleasedFramesAreNeverReturnedTwice) {
  SmoothedVad vad(level_vad());
  for (int i = 0; i < 4; ++i) (void)vad.push_frame(frame_of(256, 0.9f));
  for (int i = 0; i < 29; ++i) (void)vad.push_frame(frame_of(256, 0.1f));
  ASSERT_TRUE(vad.push_frame(frame_of(256, 0.1f))->empty());  // withheld
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(vad.push_frame(frame_of(256, 0.9f))->empty());
  auto out = vad.push_frame(frame_of(256, 0.9f));
  ASSERT_TRUE(out);
  // The one withheld unvoiced frame and the four voiced ones.
  EXPECT_EQ(out->size(), 5u * 256);
}

TEST(SmoothedVad, ResetNeedsTheFullOnsetAgain) {
  SmoothedVad vad(level_vad());
  for (int i = 0; i < 6; ++i) (void)vad.push_frame(frame_of(256, 0.9f));
  // Must clear the frame ring as well as the counters: the next onset releases just its own 4
  // frames, with none of the 6 from before.
  vad.reset();
  EXPECT_FALSE(vad.in_speech());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(vad.push_frame(frame_of(256, 0.9f))->empty());
  auto out = vad.push_frame(frame_of(256, 0.9f));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 4u * 256);
}

TEST(SmoothedVad, InnerErrorLeavesStateAsItWas) {
  SmoothedVad vad(level_vad());
  for (int i = 0; i < 2; ++i) (void)vad.push_frame(frame_of(256, 0.9f));
  auto bad = frame_of(256, 0.9f);
  // The bad sample isn't the first one, so by its level the frame would count as voiced. An
  // unchanged onset counter of 2 shows that the error came before the state was touched.
  bad[7] = std::numeric_limits<float>::infinity();
  auto r = vad.push_frame(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the predictor VAD was given a non-finite sample");
  EXPECT_EQ(vad.withheld_tail()->onset_counter, 2u);
}

TEST(PredictorVad, ThresholdSizesAndClamping) {
  float seen = 0;
  auto vad = level_vad(&seen);
  // The threshold is inclusive here: exactly 0.5 is voice, unlike the Silero detector, where a
  // probability equal to the threshold is not.
  EXPECT_EQ(*vad->is_voice(frame_of(256, 0.5f)), true);
  EXPECT_EQ(*vad->is_voice(frame_of(256, 0.4999f)), false);
  auto big = vad->push_frame(std::vector<float>(257, 0.9f));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "expected 256 samples, got 257");
  // 1000 samples are 3 whole frames and 232 left over; the whole call is refused and no partial
  // result is returned.
  auto probs = vad->frame_probabilities(std::vector<float>(1000, 0.1f));
  ASSERT_FALSE(probs);
  EXPECT_EQ(probs.error().message, "expected whole 256-sample frames, got 1000 samples");
  auto two = vad->frame_probabilities(std::vector<float>(512, 0.25f));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<float>{0.25f, 0.25f}));
  auto loud = frame_of(256, 0.2f);
  // An over-range sample is accepted but clamped, so the predictor sees 1.0 and not 2.0.
  loud[5] = 2.0f;
  seen = 0;
  ASSERT_TRUE(vad->is_voice(loud));
  EXPECT_EQ(seen, 1.0f);
  auto nan = frame_of(256, 0.2f);
  nan[3] = std::numeric_limits<float>::quiet_NaN();
  // A NaN is an error, not an unvoiced frame: the check is on whether a result exists, not on its
  // value.
  EXPECT_FALSE(vad->is_voice(nan));
}

TEST(PredictorVad, EnergyPredictorTellsToneFromQuiet) {
  PredictorVad vad;
  // The fixed seed makes the noise the same on every run, which the exact comparisons with 0.0
  // below depend on.
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.0005f);  // about -66 dBFS
  auto voiced_fraction = [&](auto make, int frames) {
    int voiced = 0;
    for (int i = 0; i < frames; ++i) {
      std::vector<float> f(256);
      // The sample index runs on across frames, so the tone has no phase jump at frame borders.
      for (std::size_t k = 0; k < 256; ++k) f[k] = make(i * 256 + static_cast<int>(k));
      if (*vad.is_voice(f)) ++voiced;
    }
    return static_cast<double>(voiced) / frames;
  };
  auto quiet = [&](int) { return noise(rng); };
  auto voice = [&](int n) {
    // A 150 Hz buzz with harmonics at about -20 dBFS, over the same noise.
    const double t = n / 16000.0;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * 150.0 * h * t) / h;
    return static_cast<float>(0.08 * v) + noise(rng);
  };
  EXPECT_EQ(voiced_fraction(quiet, 100), 0.0);
  // Over 60 frames this allows two misses, since 57 of 60 is exactly 0.95 and does not pass.
  EXPECT_GT(voiced_fraction(voice, 60), 0.95);
  // The same detector is used throughout, so this also checks that quiet is unvoiced again right
  // after a voiced stretch.
  EXPECT_EQ(voiced_fraction(quiet, 60), 0.0);
  EXPECT_EQ(voiced_fraction([](int) { return 0.0f; }, 20), 0.0);
}

// An engine session with preset answers: feed ignores its samples and returns probs, or the error
// text when that isn't empty.
struct FakeSession : VadSession {
  std::size_t f = 512;
  std::vector<float> probs;
  std::string error;
  int resets = 0;
  std::size_t frame_size() const override { return f; }
  std::expected<std::vector<float>, std::string> feed(std::span<const float>) override {
    if (!error.empty()) return std::unexpected(error);
    return probs;
  }
  std::expected<void, std::string> reset() override {
    ++resets;
    // Fails on purpose, so the detector's own reset has to cope with a session that reports an
    // error.
    return std::unexpected(std::string("ignored"));
  }
};

TEST(SileroVad, ThresholdAndErrors) {
  auto session = std::make_unique<FakeSession>();
  // The detector takes ownership of the session; this pointer lets the test change its answers and
  // is valid as long as vad lives.
  FakeSession* s = session.get();
  SileroVad vad(std::move(session));
  EXPECT_EQ(vad.frame_size(), 512u);
  // The comparison is strict: 0.3 itself is not voice, the slightly larger 0.30001 is.
  s->probs = {0.3f};
  EXPECT_EQ(*vad.is_voice(std::vector<float>(512)), false);
  s->probs = {0.30001f};
  EXPECT_EQ(*vad.is_voice(std::vector<float>(512)), true);
  // The size is checked before the session is asked, so the message is about the samples and not
  // the probability count.
  auto wrong = vad.push_frame(std::vector<float>(257));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "expected 512 samples, got 257");
  auto partial = vad.frame_probabilities(std::vector<float>(1000));
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message, "expected whole 512-sample frames, got 1000 samples");
  s->probs = {0.1f};
  auto count = vad.frame_probabilities(std::vector<float>(1024));
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message, "Silero VAD returned 1 probabilities for 2 frames");
  s->error =
      "model busy: a stream is active on this model; finish or drop it before vad stream_feed()";
  auto busy = vad.frame_probabilities(std::vector<float>(512));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "Silero VAD error: " + s->error);
  vad.reset();
  EXPECT_EQ(s->resets, 1);

  // A feed longer than the engine takes is refused before it is made.
  const std::size_t n = 2147483648;  // a multiple of 512
  // Reserves 8 GiB of address space without using memory. The pages can't be read, so touching a
  // single sample before the refusal would crash the test.
  void* p = ::mmap(nullptr, n * sizeof(float), PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  auto huge = vad.frame_probabilities(std::span<const float>(static_cast<const float*>(p), n));
  ::munmap(p, n * sizeof(float));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message.rfind("Silero VAD error: invalid argument: 2147483648", 0), 0u);
}

TEST(CreateDetector, BackendsAndFailures) {
  VadEnvironment none;
  // The predictor backend works with an empty environment, as it needs neither a model path nor a
  // session.
  auto pred = create_smoothed(VadBackend::Predictor, none);
  ASSERT_TRUE(pred);
  EXPECT_EQ((*pred)->frame_size(), 256u);
  EXPECT_EQ(display_name(VadBackend::Silero), "Silero");

  VadEnvironment env;
  env.resolve_resource = [](const std::string& rel) -> std::expected<std::string, std::string> {
    if (rel != kSileroModelPath) return std::unexpected(std::string("unexpected path"));
    // No open_session is set yet, so a failed lookup has to end the creation before a session is
    // opened.
    return std::unexpected(std::string("no resource folder"));
  };
  auto unresolved = create_detector(VadBackend::Silero, env);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message, "Failed to resolve VAD path: no resource folder");

  std::string opened;
  float threshold = 0;
  env.resolve_resource = [](const std::string& rel) -> std::expected<std::string, std::string> {
    return "/opt/velto/" + rel;
  };
  // Records its arguments through references to the locals above, then refuses, so one call checks
  // both what was passed in and how the refusal is worded.
  env.open_session = [&](const std::string& path, float t)
      -> std::expected<std::unique_ptr<VadSession>, std::string> {
    opened = path;
    threshold = t;
    return std::unexpected(std::string("Model does not support VAD: no vad info"));
  };
  auto refused = create_detector(VadBackend::Silero, env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Failed to create SileroVad: Model does not support VAD: no vad info");
  EXPECT_EQ(opened, "/opt/velto/resources/velto-vad.gguf");
  // The factory supplies the threshold itself; the caller gives just the backend and the
  // environment.
  EXPECT_FLOAT_EQ(threshold, 0.3f);

  env.open_session = [](const std::string&, float)
      -> std::expected<std::unique_ptr<VadSession>, std::string> {
    return std::unique_ptr<VadSession>(std::make_unique<FakeSession>());
  };
  auto smoothed = create_smoothed(VadBackend::Silero, env);
  ASSERT_TRUE(smoothed);
  EXPECT_EQ((*smoothed)->frame_size(), 512u);
  // The smoother takes its frame size from the session, and 512 samples give an onset of 2, where
  // the predictor's 256 give 4.
  EXPECT_EQ((*smoothed)->onset_frames(), 2u);
}

// The frame counts are derived from the frame size, so zero is a broken precondition that ends the
// process and not a returned error.
TEST(SmoothedVadDeath, ZeroFrameSize) {
  EXPECT_DEATH(SmoothedVad(std::make_unique<ScriptedRaw>(0)), "VAD frame size must be non-zero");
}

}  // namespace
