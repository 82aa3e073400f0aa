/*
 * Drives the two sample-rate converters with synthetic tones and constant levels, and checks block
 * sizes, delay, gain, filtering and exact output lengths. The FFT converter is fed 1024-frame
 * blocks directly and reports how many frames it wrote. The capture converter takes pushes of
 * varying length and hands fixed-size, padded chunks to a receiver, which here records them for
 * comparison. A recording is a run of pushes closed by a finish, which flushes the delayed tail; a
 * reset must come before the next recording on the same object. Most expected counts follow from
 * the reduced ratio of the two rates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "velto-recorder/resample/capture_resampler.hpp"
#include "velto-recorder/resample/fft_resampler.hpp"

namespace {

using velto::recorder::CaptureResampler;
using velto::recorder::ChunkReceiver;
using velto::recorder::FftResampler;

// Receiver that keeps what a recording delivered. It stores the padded chunk length and the real
// frame count separately, so tests can check the padding as well as the audio.
struct Collect : ChunkReceiver {
  std::vector<float> samples;  // real frames only, in order
  std::vector<std::size_t> frames;
  std::vector<std::size_t> lengths;
  void hand_chunk(std::span<const float> s, std::size_t f, std::uint32_t rate,
                  std::uint16_t ch) override {
    EXPECT_EQ(rate, 16000u);
    lengths.push_back(s.size());
    frames.push_back(f);
    // The span has the full chunk length even when fewer frames are real, so the copy stops after
    // f * ch samples and leaves the padding out.
    samples.insert(samples.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(f * ch));
  }
};

// The phase starts at zero on frame 0, which lets a test compute the expected output at a given
// time from the same formula.
std::vector<float> sine(std::uint32_t rate, double hz, std::size_t frames, double amp = 0.5) {
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    v[i] = static_cast<float>(amp * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
  }
  return v;
}

// The FFT input is the smallest multiple of the reduced input ratio that covers 1024 frames. For
// 44100 to 16000 the ratio is 441:160, so three units give 1323 in and 480 out. 44101 shares no
// factor with 16000, so one unit is already 44101 frames. The delay is half the output block,
// rounded down: 171 gives 85.
TEST(FftResampler, FrameSizesAndDelayFor16kOutput) {
  struct Row {
    std::uint32_t rate;
    std::size_t fft_in, fft_out, delay;
  };
  const Row rows[] = {
      {48000, 1026, 342, 171}, {44100, 1323, 480, 240}, {96000, 1026, 171, 85},
      {32000, 1024, 512, 256}, {24000, 1026, 684, 342}, {22050, 1323, 960, 480},
      {8000, 1024, 2048, 1024}, {44101, 44101, 16000, 8000},
  };
  for (const Row& r : rows) {
    auto fft = FftResampler::create(r.rate, 16000, 1024, 1, 1);
    ASSERT_TRUE(fft) << r.rate;
    EXPECT_EQ(fft->fft_input_frames(), r.fft_in) << r.rate;
    EXPECT_EQ(fft->fft_output_frames(), r.fft_out) << r.rate;
    EXPECT_EQ(fft->output_delay(), r.delay) << r.rate;
  }
}

// With four sub-blocks the size to cover drops to 1024 / 4 = 256 frames. 48000 reduces to 3:1, so
// 86 units give 258 in and 86 out, while a single 441-frame unit is enough for 44100.
TEST(FftResampler, DecoderBlockSizes) {
  // Four sub-blocks per 1024-frame call, as the file decoder builds it.
  struct Row {
    std::uint32_t rate;
    std::size_t fft_in, fft_out;
  };
  for (const Row& r : {Row{44100, 441, 160}, Row{48000, 258, 86}, Row{22050, 441, 320},
                       Row{8000, 256, 512}}) {
    auto fft = FftResampler::create(r.rate, 16000, 1024, 4, 1);
    ASSERT_TRUE(fft);
    EXPECT_EQ(fft->fft_input_frames(), r.fft_in) << r.rate;
    EXPECT_EQ(fft->fft_output_frames(), r.fft_out) << r.rate;
  }
}

// Unusable rates come back as errors and don't end the process. For the huge rate the test asks
// just that the message names it, leaving the wording free.
TEST(FftResampler, RefusesUnusableRates) {
  auto zero = FftResampler::create(0, 16000, 1024, 1, 1);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message,
            "Input and output sample rates must both be > 0. Provided input: 0, provided output: "
            "16000");
  auto huge = FftResampler::create(1000000000, 16000, 1024, 1, 1);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message.find("1000000000"), std::string::npos);
  auto z2 = CaptureResampler::create(48000, 0, 160, 1);
  ASSERT_FALSE(z2);
  EXPECT_NE(z2.error().message.find("provided output: 0"), std::string::npos);
}

TEST(FftResampler, SinePassesWithUnitGainAndStatedDelay) {
  for (std::uint32_t rate : {48000u, 44100u, 8000u, 96000u}) {
    auto fft = FftResampler::create(rate, 16000, 1024, 1, 1);
    ASSERT_TRUE(fft);
    const auto in = sine(rate, 1000.0, rate);  // one second
    std::vector<float> out(fft->max_output_frames());
    std::vector<float> all;
    for (std::size_t off = 0; off + 1024 <= in.size(); off += 1024) {
      // process reports how many frames it wrote, which can differ from call to call, so the rest
      // of the buffer must not be read.
      auto n = fft->process(std::span(in).subspan(off, 1024), 1024, out);
      ASSERT_TRUE(n);
      all.insert(all.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    const std::size_t d = fft->output_delay();
    ASSERT_GT(all.size(), d + 8000);
    double worst = 0;
    // The comparison starts 2000 frames after the delay, past the filter's response to the tone's
    // sudden start, and i - d lines output frame i up with its input time.
    for (std::size_t i = d + 2000; i < d + 8000; ++i) {
      const double t = static_cast<double>(i - d) / 16000.0;
      // The delay is rounded to whole frames; odd FFT output frames lag half a frame more.
      const double frac = (fft->fft_output_frames() % 2) ? 0.5 / 16000.0 : 0.0;
      const double want = 0.5 * std::sin(2.0 * M_PI * 1000.0 * (t - frac));
      worst = std::max(worst, std::abs(all[i] - want));
    }
    EXPECT_LT(worst, 2e-3) << rate;
  }
}

// A 12 kHz tone lies above the 8 kHz limit of 16 kHz output and would fold down to 4 kHz if it
// were not filtered. The first 2000 output frames are skipped because the abrupt start of the tone
// has content at other frequencies.
TEST(FftResampler, RemovesContentAboveTheOutputNyquist) {
  auto fft = FftResampler::create(48000, 16000, 1024, 1, 1);
  ASSERT_TRUE(fft);
  const auto in = sine(48000, 12000.0, 48000);
  std::vector<float> out(fft->max_output_frames());
  double peak = 0;
  std::size_t produced = 0;
  for (std::size_t off = 0; off + 1024 <= in.size(); off += 1024) {
    auto n = fft->process(std::span(in).subspan(off, 1024), 1024, out);
    ASSERT_TRUE(n);
    for (std::size_t i = 0; i < *n; ++i, ++produced) {
      if (produced > 2000) peak = std::max(peak, static_cast<double>(std::abs(out[i])));
    }
  }
  EXPECT_LT(peak, 0.01);
}

// The right channel is the left one negated, so leakage between channels would break the exact
// mirror in the output.
TEST(FftResampler, ChannelsAreIndependent) {
  auto fft = FftResampler::create(48000, 16000, 1024, 1, 2);
  ASSERT_TRUE(fft);
  const auto left = sine(48000, 440.0, 48000);
  std::vector<float> inter(2 * left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    inter[2 * i] = left[i];
    inter[2 * i + 1] = -left[i];
  }
  std::vector<float> out(2 * fft->max_output_frames());
  std::size_t total = 0;
  for (std::size_t off = 0; off + 1024 <= left.size(); off += 1024) {
    // Offsets and lengths of the span count samples, twice the frames, while the second argument
    // counts frames.
    auto n = fft->process(std::span(inter).subspan(2 * off, 2048), 1024, out);
    ASSERT_TRUE(n);
    for (std::size_t i = 0; i < *n; ++i) EXPECT_FLOAT_EQ(out[2 * i], -out[2 * i + 1]);
    total += *n;
  }
  // The loop feeds 46 blocks, 47104 frames, which hold 45 whole FFT inputs of 1026 and so give 45
  // * 342 = 15390 output frames.
  EXPECT_GT(total, 15000u);
}

// The capture resampler for the rates the engine meets most: FFT frames, what
// one 1024-frame block step can yield, the delay, and the flush of a
// recording of one second made after a reset (expected frames = delay +
// 16000; silence steps needed to get there).
TEST(CaptureResampler, BlockAndFlushTable) {
  struct Row {
    std::uint32_t rate;
    std::size_t fft_in, fft_out;
    std::vector<std::size_t> step_yields;  // every count a full block step returned
    std::size_t delay;
    std::uint64_t expected;
    std::size_t silence_steps;
  };
  // At 48000 Hz, 47 blocks of 1024 hold 46 FFT inputs of 1026, or 15732 output frames. One silent
  // block brings that to 16074 and a second to 16416, which covers the 16171 expected. At 44100 Hz
  // the last block, once filled up, already gives 34 * 480 = 16320, more than 16240, so no silence
  // is needed.
  const std::vector<Row> rows = {
      {48000, 1026, 342, {0, 342}, 171, 16171, 2},
      {44100, 1323, 480, {0, 480}, 240, 16240, 0},
      {8000, 1024, 2048, {2048}, 1024, 17024, 1},
  };
  for (const Row& r : rows) {
    auto cr = CaptureResampler::create(r.rate, 16000, 320, 1);
    ASSERT_TRUE(cr);
    ASSERT_NE(cr->fft(), nullptr);
    EXPECT_EQ(cr->fft()->fft_input_frames(), r.fft_in);
    EXPECT_EQ(cr->fft()->fft_output_frames(), r.fft_out);
    EXPECT_EQ(cr->output_delay(), r.delay);
    EXPECT_EQ(cr->output().size(), r.fft_out);

    // A recording with different content first, then a reset.
    Collect warm;
    // Leaves another tone in the converter's history, so a reset that kept old samples would
    // disturb the lead-in checked below.
    ASSERT_TRUE(cr->push(sine(r.rate, 300.0, r.rate / 2), warm));
    ASSERT_TRUE(cr->finish(warm));
    cr->reset();
    EXPECT_EQ(cr->frames_in(), 0u);
    EXPECT_EQ(cr->frames_out(), 0u);

    const auto in = sine(r.rate, 1000.0, r.rate);
    Collect c;
    std::vector<std::size_t> yields;
    std::uint64_t before = 0;
    for (std::size_t off = 0; off < in.size(); off += 1024) {
      const std::size_t len = std::min<std::size_t>(1024, in.size() - off);
      ASSERT_TRUE(cr->push(std::span(in).subspan(off, len), c));
      // The short last push is left out, as the table lists what full blocks yield. A 0 appears
      // where the FFT input is longer than 1024: at 48000 Hz the first block is still 2 frames
      // short of 1026.
      if (len == 1024) yields.push_back(cr->frames_out() - before);
      before = cr->frames_out();
    }
    std::vector<std::size_t> distinct = yields;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_EQ(distinct, r.step_yields) << r.rate;

    auto report = cr->finish(c);
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->expected_frames, r.expected) << r.rate;
    EXPECT_EQ(report->frames_out, r.expected) << r.rate;
    EXPECT_EQ(report->silence_steps, r.silence_steps) << r.rate;
    EXPECT_EQ(c.samples.size(), r.expected);
    for (std::size_t len : c.lengths) EXPECT_EQ(len, 320u);
    // The last chunk carries the remainder, such as 16171 % 320 = 171 frames. A new row needs a
    // total that isn't a multiple of 320, since a full last chunk would hold 320 and not 0.
    EXPECT_EQ(c.frames.back(), r.expected % 320);

    // Same input after another reset: identical output (history starts from
    // silence again, the first `delay` frames are the filter's lead-in).
    cr->reset();
    Collect again;
    ASSERT_TRUE(cr->push(in, again));
    ASSERT_TRUE(cr->finish(again));
    EXPECT_EQ(again.samples, c.samples);
    // The last 50 frames before the delay are left out, because the filter's response to the start
    // of the tone already shows there.
    for (std::size_t i = 0; i + 50 < r.delay; ++i) EXPECT_NEAR(c.samples[i], 0.0f, 2e-3);
  }
}

struct FlushCase {
  std::uint32_t rate;
  std::uint64_t frames;
};

// Checks one recording's length. The fatal assertions return from this helper alone, so the caller
// has to look for failures itself.
void check_flush(const FlushCase& fc) {
  auto cr = CaptureResampler::create(fc.rate, 16000, 480, 1);
  ASSERT_TRUE(cr) << fc.rate;
  std::vector<float> in(static_cast<std::size_t>(fc.frames), 0.25f);
  Collect c;
  ASSERT_TRUE(cr->push(in, c));
  auto report = cr->finish(c);
  ASSERT_TRUE(report) << fc.rate << ": " << report.error().to_string();
  // The quotient rounds down: 16007 frames at 48000 Hz give 5335, plus the delay of 171 makes
  // 5506.
  const std::uint64_t expected = cr->output_delay() + fc.frames * 16000 / fc.rate;
  ASSERT_EQ(report->frames_out, expected) << fc.rate;
  ASSERT_EQ(c.samples.size(), expected) << fc.rate;
}

TEST(CaptureResampler, FlushReachesExpectedFramesForEveryRate) {
  // Every rate on a 25 Hz grid from 8 kHz to 192 kHz, plus rates whose
  // reduced ratio is awkward (coprime with 16000 or nearly so) where the
  // FFT input frame is far longer than the eight blocks a flush used to get.
  std::vector<std::uint32_t> rates;
  for (std::uint32_t r = 8000; r <= 192000; r += 25) {
    // Equal rates take the pass-through path, which reports no expected frames; a test below
    // covers it.
    if (r != 16000) rates.push_back(r);
  }
  for (std::uint32_t r : {8001u, 11025u, 12001u, 22051u, 44101u, 47999u, 88201u, 96001u,
                          176399u, 191999u, 192000u}) {
    rates.push_back(r);
  }
  for (std::uint32_t r : rates) {
    check_flush({r, r / 3 + 7});
    // A single frame is the shortest recording. Above 16000 Hz its own share rounds down to 0, so
    // the flush must deliver exactly the delay.
    check_flush({r, 1});
    // Stops at the first failing rate, which would otherwise be followed by thousands more.
    if (HasFatalFailure()) return;
  }
}

// 250 frames cut into chunks of 100 leave 50 waiting until finish, which pads them to a full
// chunk. The rising values make a lost, repeated or reordered sample visible.
TEST(CaptureResampler, PassThroughOnlyCutsChunks) {
  auto cr = CaptureResampler::create(16000, 16000, 100, 1);
  ASSERT_TRUE(cr);
  EXPECT_TRUE(cr->passthrough());
  EXPECT_TRUE(cr->output().empty());
  std::vector<float> in(250);
  std::iota(in.begin(), in.end(), 0.0f);
  Collect c;
  ASSERT_TRUE(cr->push(in, c));
  EXPECT_EQ(c.frames, (std::vector<std::size_t>{100, 100}));
  auto report = cr->finish(c);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->expected_frames, 0u);
  EXPECT_EQ(c.frames, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(c.samples, in);
  EXPECT_EQ(c.lengths.back(), 100u);
}

// With nothing pushed, a step still fills its input block with silence, and at 8000 Hz 1024 input
// frames become 2048.
TEST(CaptureResampler, EmptyBlockStepRunsOverSilence) {
  auto cr = CaptureResampler::create(8000, 16000, 100, 1);
  ASSERT_TRUE(cr);
  auto n = cr->process();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2048u);
  for (float v : cr->output()) EXPECT_EQ(v, 0.0f);
}

// An empty recording must not deliver even the delay frames that a one-frame recording gets.
TEST(CaptureResampler, NothingPushedFlushesNothing) {
  auto cr = CaptureResampler::create(48000, 16000, 100, 1);
  ASSERT_TRUE(cr);
  Collect c;
  auto report = cr->finish(c);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->silence_steps, 0u);
  EXPECT_TRUE(c.frames.empty());
}

// 4800 frames at 48 kHz become 1600, plus the 171 of delay, and each frame holds two samples.
// Opposite levels show whether the channels were swapped or mixed.
TEST(CaptureResampler, StereoKeepsChannelsInterleaved) {
  auto cr = CaptureResampler::create(48000, 16000, 160, 2);
  ASSERT_TRUE(cr);
  std::vector<float> in(2 * 4800);
  for (std::size_t i = 0; i < 4800; ++i) {
    in[2 * i] = 0.5f;
    in[2 * i + 1] = -0.5f;
  }
  struct Stereo : ChunkReceiver {
    std::vector<float> s;
    void hand_chunk(std::span<const float> x, std::size_t f, std::uint32_t,
                    std::uint16_t ch) override {
      EXPECT_EQ(ch, 2);
      // A chunk is sized in frames, so 160 stereo frames are 320 samples.
      EXPECT_EQ(x.size(), 320u);
      s.insert(s.end(), x.begin(), x.begin() + static_cast<std::ptrdiff_t>(2 * f));
    }
  } c;
  ASSERT_TRUE(cr->push(in, c));
  auto report = cr->finish(c);
  ASSERT_TRUE(report);
  ASSERT_EQ(c.s.size(), 2 * (171 + 1600u));
  // Past the lead-in and before the trailing edge both channels hold the level.
  EXPECT_NEAR(c.s[2 * 900], 0.5f, 1e-3);
  EXPECT_NEAR(c.s[2 * 900 + 1], -0.5f, 1e-3);
}

// A zero chunk size or channel count is a broken precondition that ends the process, unlike a zero
// rate, which is returned as an error.
TEST(CaptureResamplerDeath, ZeroChunkOrChannels) {
  EXPECT_DEATH((void)CaptureResampler::create(48000, 16000, 0, 1), "chunk size must be non-zero");
  EXPECT_DEATH((void)CaptureResampler::create(48000, 16000, 10, 0),
               "channel count must be non-zero");
}

}  // namespace
