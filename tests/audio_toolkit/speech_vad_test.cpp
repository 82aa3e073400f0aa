// The predictor detector on real speech: a flite sentence with a second of
// silence on each side, resampled to 16 kHz with sox at test time.
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio_toolkit/audio/wav.hpp"
#include "audio_toolkit/vad/predictor_vad.hpp"
#include "audio_toolkit/vad/smoothed_vad.hpp"
#include "temp_dir.hpp"

namespace {

using namespace velto::audio_toolkit;

std::vector<float> speech(const velto::test::TempDir& dir) {
  const auto raw = dir.file("raw.wav");
  const auto padded = dir.file("speech.wav");
  const std::string cmd =
      "flite -voice slt -t 'Hello there, this is a short test of the voice activity detector.' "
      "-o '" + raw + "' && sox '" + raw + "' -r 16000 -c 1 -b 16 '" + padded + "' pad 1 1";
  if (std::system(cmd.c_str()) != 0) return {};
  auto reader = wav::open_reader(padded);
  if (!reader) return {};
  std::vector<float> out;
  for (;;) {
    auto s = reader->read_sample_i16();
    if (!s || !*s) break;
    out.push_back(static_cast<float>(**s) / 32768.0f);
  }
  return out;
}

TEST(SpeechVad, PredictorFindsTheSentence) {
  velto::test::TempDir dir;
  const auto samples = speech(dir);
  ASSERT_GT(samples.size(), 3u * 16000);
  vad::PredictorVad raw;
  auto probs = raw.frame_probabilities(
      std::span<const float>(samples).first(samples.size() / 256 * 256));
  ASSERT_TRUE(probs) << probs.error().message;
  const std::size_t frames = probs->size();
  const std::size_t lead = 16000 / 256;  // the padding second on each side
  std::size_t voiced_pad = 0, voiced_speech = 0;
  for (std::size_t k = 0; k < frames; ++k) {
    const bool v = (*probs)[k] >= 0.5f;
    if (k < lead - 1 || k > frames - lead + 1) voiced_pad += v;
    else voiced_speech += v;
  }
  EXPECT_EQ(voiced_pad, 0u);
  EXPECT_GT(static_cast<double>(voiced_speech) / static_cast<double>(frames - 2 * lead), 0.5);

  // Through the smoother: nothing before the speech, the sentence kept, the
  // trailing silence beyond the hangover withheld.
  vad::SmoothedVad smoothed(std::make_unique<vad::PredictorVad>());
  std::size_t kept = 0;
  std::size_t first_kept_frame = frames;
  for (std::size_t k = 0; k < frames; ++k) {
    auto r = smoothed.push_frame(std::span<const float>(samples).subspan(k * 256, 256));
    ASSERT_TRUE(r);
    if (!r->empty() && first_kept_frame == frames) first_kept_frame = k;
    kept += r->size();
  }
  EXPECT_GE(first_kept_frame, lead - 1);
  EXPECT_GT(kept, samples.size() - 2 * 16000);
  EXPECT_LT(kept, samples.size() - 16000);
  EXPECT_FALSE(smoothed.in_speech());
}

}  // namespace
