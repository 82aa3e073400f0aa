// The recording sink on its own: chunks handed in as the engine would.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "logging/log.hpp"
#include "managers/audio/duration_format.hpp"
#include "managers/audio/manager.hpp"
#include "managers/audio/recording_sink.hpp"
#include "rig.hpp"

namespace velto::managers::audio {
namespace {

using recording_testing::scripted_vad_env;

// Feeds hand-made chunks to a RecordingSink and checks what it keeps, passes on live, logs and
// signals. The scripted detector takes the size of a frame's first sample as its speech
// probability, so 0.01 acts as silence and 0.5 as speech. Chunks go in through on_chunk, then
// finish() or drop_parts() uses up the sink and hands the detector back. The closing tests cover
// detector creation and duration text.
RecordingVad scripted_vad() {
  auto v = AudioRecordingManager::create_vad(VadBackend::Silero, scripted_vad_env());
  EXPECT_TRUE(v);
  return std::move(*v);
}

// The sink's callbacks hold this Fixture's address, so it must stay where it was built.
struct Fixture {
  std::vector<std::vector<float>> levels;
  std::vector<std::vector<float>> runs;
  FirstAudioReceiver rx;
  // Declared last and so destroyed first, while the vectors its callbacks write to still exist.
  std::unique_ptr<RecordingSink> sink;

  explicit Fixture(VadMode mode) {
    // The sender moves into the sink, so a receiver that has heard nothing turns from Pending to
    // Closed once the sink is used up.
    auto [tx, r] = make_first_audio_channel();
    rx = r;
    sink = std::make_unique<RecordingSink>(
        scripted_vad(), mode,
        std::make_shared<const LevelCallback>([this](std::vector<float> l) { levels.push_back(std::move(l)); }),
        std::make_shared<const SampleCallback>(
            [this](std::span<const float> s) { runs.emplace_back(s.begin(), s.end()); }),
        std::move(tx));
  }
  // A frames value below samples.size() marks the rest of the chunk as padding.
  void chunk(const std::vector<float>& samples, std::size_t frames = 256) {
    sink->on_chunk(recorder::AudioChunk{samples, frames, 16000, 1});
  }
  // One chunk is one 256-sample detector frame, 16 ms at 16 kHz, so n also counts detector frames.
  void frames(float value, int n) {
    for (int i = 0; i < n; ++i) chunk(std::vector<float>(256, value));
  }
};

TEST(RecordingSink, NoChunkGivesEmptySamplesAndNotSilent) {
  Fixture f(VadMode::Normal);
  EXPECT_EQ(f.rx.poll(), FirstAudioReceiver::Status::Pending);
  auto out = std::move(*f.sink).finish();
  EXPECT_TRUE(out.samples.empty());
  // Silence needs evidence: with no chunk at all the verdict stays false.
  EXPECT_FALSE(out.all_silent);
  EXPECT_TRUE(out.vad.detector);
  EXPECT_EQ(f.rx.poll(), FirstAudioReceiver::Status::Closed);
}

TEST(RecordingSink, SilenceVerdictIsForExactDigitalZerosOnly) {
  struct Case {
    const char* name;
    float odd_sample;
    bool all_silent;
  };
  // -0.0f compares equal to zero and counts as silent. NaN equals nothing, not even zero, so it
  // breaks the silence just as 1e-30 does.
  const Case cases[] = {
      {"zeros", 0.0f, true},
      {"negative zero", -0.0f, true},
      {"tiny", 1e-30f, false},
      {"nan", std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const auto& c : cases) {
    Fixture f(VadMode::Off);
    f.frames(0.0f, 3);
    std::vector<float> odd(256, 0.0f);
    // One sample in the fourth of six chunks decides; the zero chunks after it must not bring the
    // silent verdict back.
    odd[100] = c.odd_sample;
    f.chunk(odd);
    f.frames(0.0f, 2);
    auto out = std::move(*f.sink).finish();
    EXPECT_EQ(out.all_silent, c.all_silent) << c.name;
  }
}

TEST(RecordingSink, FirstAudioIsSignalledOnceEvenForAZeroChunk) {
  Fixture f(VadMode::Off);
  // The signal means that the device delivers, not that anything was heard.
  f.frames(0.0f, 1);
  EXPECT_EQ(f.rx.poll(), FirstAudioReceiver::Status::Received);
  f.frames(0.2f, 3);
  EXPECT_EQ(f.rx.poll(), FirstAudioReceiver::Status::Received);
}

TEST(RecordingSink, DetectionOffKeepsTheRealFramesOfEveryChunkAndFeedsTheSameRuns) {
  Fixture f(VadMode::Off);
  std::vector<float> expect;
  for (int i = 0; i < 4; ++i) {
    std::vector<float> c(256);
    // A rising ramp gives each sample its own value, so a lost, repeated or swapped chunk would
    // show.
    for (std::size_t k = 0; k < 256; ++k) c[k] = 0.001f * static_cast<float>(i * 256 + k);
    f.chunk(c);
    expect.insert(expect.end(), c.begin(), c.end());
  }
  std::vector<float> last(256, 0.0f);
  for (std::size_t k = 0; k < 40; ++k) last[k] = 0.5f;
  f.chunk(last, 40);  // the engine's zero-padded last chunk
  expect.insert(expect.end(), last.begin(), last.begin() + 40);
  // The kept samples can be copied while the sink holds them (a stop that
  // waits writes them); finish() takes them.
  const std::shared_ptr<KeptSamples> kept = f.sink->kept();
  EXPECT_EQ(kept->copy(), expect);
  auto out = std::move(*f.sink).finish();
  EXPECT_EQ(out.samples, expect);
  EXPECT_TRUE(kept->copy().empty());
  // Runs are joined before comparing, so the test does not fix where one run ends.
  std::vector<float> fed;
  for (auto& r : f.runs) fed.insert(fed.end(), r.begin(), r.end());
  EXPECT_EQ(fed, expect);
  // The meter gives 16 levels for every 512 real samples.
  ASSERT_EQ(f.levels.size(), 2u);
  EXPECT_EQ(f.levels[0].size(), 16u);
}

TEST(RecordingSink, NobodySpeaksKeepsNothingAndLogsTheWithheldTail) {
  log::Capture cap;
  Fixture f(VadMode::Normal);
  f.frames(0.01f, 10);
  auto out = std::move(*f.sink).finish();
  EXPECT_TRUE(out.samples.empty());
  // Nothing was kept, yet the input was not silent: this verdict looks at sample values (0.01 is
  // not zero), not at the detector's decision.
  EXPECT_FALSE(out.all_silent);
  EXPECT_TRUE(cap.contains(log::Level::Debug,
                           "VAD at stop: withheld tail 10 frames (~160ms, 0 voiced), in_speech=false, "
                           "onset_counter=0, hangover_counter=0"));
  bool target_ok = false;
  for (auto& r : cap.records())
    if (r.message.rfind("VAD at stop", 0) == 0) target_ok = r.target == "velto_app_lib::audio_toolkit::audio::sink";
  EXPECT_TRUE(target_ok);
}

TEST(RecordingSink, SpeechReleasesThePrerollAndTheHangoverByMode) {
  struct Case {
    VadMode mode;
    std::size_t hangover;
  };
  for (const Case c : {Case{VadMode::Normal, 29}, Case{VadMode::Streaming, 104}}) {
    Fixture f(c.mode);
    f.frames(0.01f, 40);  // silence: only the last 29 stay in the pre-roll
    f.frames(0.5f, 4);    // speech starts on the 4th voiced frame
    // 200 quiet frames outlast both hangovers, so the cut falls inside them: Normal keeps 30 + 29
    // = 59 frames (15104 samples), Streaming 30 + 104 = 134 (34304 samples).
    f.frames(0.01f, 200);
    auto out = std::move(*f.sink).finish();
    // The ring's 30 frames (26 silent, 4 voiced) + the hangover.
    EXPECT_EQ(out.samples.size(), (30 + c.hangover) * 256) << static_cast<int>(c.mode);
  }
}

TEST(RecordingSink, ADetectorErrorKeepsExactlyThatChunkWhole) {
  Fixture f(VadMode::Normal);
  f.frames(0.01f, 5);
  std::vector<float> broken(256, 0.25f);
  // A NaN in first place makes the scripted feed fail. The chunk is then kept unjudged, while the
  // quiet frames on both sides are still withheld.
  broken[0] = std::numeric_limits<float>::quiet_NaN();
  f.chunk(broken);
  f.frames(0.01f, 5);
  auto out = std::move(*f.sink).finish();
  ASSERT_EQ(out.samples.size(), 256u);
  EXPECT_TRUE(std::isnan(out.samples[0]));
  EXPECT_EQ(out.samples[1], 0.25f);
  // The live feed gets the same unjudged chunk, so it stays in step with the kept samples.
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runs[0].size(), 256u);
}

TEST(RecordingSink, DropPartsHandsBackOnlyTheDetector) {
  Fixture f(VadMode::Normal);
  auto vad = std::move(*f.sink).drop_parts();
  EXPECT_TRUE(vad.detector);
  EXPECT_EQ(vad.hangover_frames, 29u);
  EXPECT_EQ(vad.streaming_hangover_frames, 104u);
  // Dropping the sink also drops the sender, so a waiting caller learns that no audio will come.
  EXPECT_EQ(f.rx.poll(), FirstAudioReceiver::Status::Closed);
}

TEST(CreateVad, LogsTheBackendAndFrameSize) {
  log::Capture cap;
  auto v = AudioRecordingManager::create_vad(VadBackend::Silero, scripted_vad_env());
  ASSERT_TRUE(v);
  EXPECT_TRUE(cap.contains(log::Level::Info, "Initialized Silero VAD backend (256 samples/frame)"));
  auto p = AudioRecordingManager::create_vad(VadBackend::FramePredictor, {});
  ASSERT_TRUE(p);
  EXPECT_TRUE(cap.contains(log::Level::Info, "Initialized Predictor VAD backend (256 samples/frame)"));
  audio_toolkit::vad::VadEnvironment broken;
  // open_session stays unset, so the path error has to be returned before a session is opened.
  broken.resolve_resource = [](const std::string&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("no folder"));
  };
  auto e = AudioRecordingManager::create_vad(VadBackend::Silero, broken);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "Failed to resolve VAD path: no folder");
}

// The unit is the largest one that gives at least 1, with no trailing zeros: 12500 µs prints as
// 12.5ms and 1500 ms as 1.5s. Zero fits no unit and falls to ns.
TEST(DurationFormat, PrintsNumberAndUnit) {
  using namespace std::chrono;
  EXPECT_EQ(format_duration(seconds(30)), "30s");
  EXPECT_EQ(format_duration(microseconds(12500)), "12.5ms");
  EXPECT_EQ(format_duration(nanoseconds(1250)), "1.25µs");
  EXPECT_EQ(format_duration(nanoseconds(0)), "0ns");
  EXPECT_EQ(format_duration(milliseconds(1500)), "1.5s");
}

}  // namespace
}  // namespace velto::managers::audio
