/*
 * Feeds synthetic samples to the visualizer and checks its band layout, levels and window
 * handling. feed gathers samples until a window is full and then yields smoothed levels, while
 * raw_levels gives the same window before smoothing. Samples carry over from one feed to the next,
 * so each test builds its own visualizer.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "audio_toolkit/visualizer/visualizer.hpp"

namespace {

using velto::audio_toolkit::AudioVisualizer;

AudioVisualizer sink_visualizer() { return AudioVisualizer(16000, 512, 16, 400.0f, 4000.0f); }

TEST(Visualizer, BandTable) {
  auto v = sink_visualizer();
  // Bins are 16000 / 512 = 31.25 Hz apart: 400 Hz is 12.8, cut to bin 12, and 4000 Hz is bin 128.
  const std::vector<std::pair<std::size_t, std::size_t>> want = {
      {12, 13}, {13, 14}, {14, 16}, {16, 20}, {20, 24},  {24, 29},   {29, 34},   {34, 41},
      {41, 49}, {49, 57}, {57, 67}, {67, 77}, {77, 88}, {88, 101}, {101, 114}, {114, 128}};
  EXPECT_EQ(v.bands(), want);
}

TEST(Visualizer, FullScaleOneKilohertzSine) {
  auto v = sink_visualizer();
  std::vector<float> s(512);
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 16000.0));
  }
  auto levels = v.feed(s);
  ASSERT_TRUE(levels);
  ASSERT_EQ(levels->size(), 16u);
  const auto& raw = v.raw_levels();
  // 1000 Hz is exactly bin 32, inside band 6 (29 to 34).
  for (std::size_t b = 0; b < 16; ++b) EXPECT_EQ(raw[b], b == 6 ? 1.0f : 0.0f) << b;
  // These values follow from smoothing upwards in place, 0.7 of a band plus 0.15 of either
  // neighbour: band 6 gets 0.7 + 0.15 * 0.15 = 0.7225 from the already smoothed band 5.
  const float want[16] = {0, 0, 0, 0, 0, 0.15f, 0.7225f, 0.108375f, 0.01625625f,
                          0.0024384375f, 0.000365765625f, 0.00005486484375f,
                          0.0000082297265625f, 0.00000123445898f, 0.000000185168848f, 0};
  for (std::size_t b = 0; b < 16; ++b) EXPECT_NEAR((*levels)[b], want[b], 1e-5f) << b;
}

TEST(Visualizer, WindowsAndSilence) {
  auto v = sink_visualizer();
  EXPECT_FALSE(v.feed(std::vector<float>(511, 0.0f)));
  auto first = v.feed(std::vector<float>(1, 0.0f));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::vector<float>(16, 0.0f));
  // A constant signal: the mean is removed, so zeros too.
  auto dc = v.feed(std::vector<float>(1000, 0.5f));
  ASSERT_TRUE(dc);
  EXPECT_EQ(*dc, std::vector<float>(16, 0.0f));
  // The 488 samples beyond that window were dropped with it.
  EXPECT_FALSE(v.feed(std::vector<float>(511, 0.0f)));
  // Had the 488 samples stayed, 24 more would have filled the window.
  EXPECT_TRUE(v.feed(std::vector<float>(1, 0.0f)));
}

TEST(Visualizer, FewBandsAreNotSmoothedAndOutOfRangeBandsAreZero) {
  AudioVisualizer two(16000, 512, 2, 400.0f, 4000.0f);
  std::vector<float> s(512);
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 16000.0));
  }
  auto levels = two.feed(s);
  ASSERT_TRUE(levels);
  EXPECT_EQ(*levels, two.raw_levels());
  EXPECT_EQ((*levels)[0], 1.0f);
  EXPECT_EQ((*levels)[1], 0.0f);

  // Bands placed at or above the Nyquist frequency collapse onto N / 2.
  AudioVisualizer high(8000, 64, 2, 5000.0f, 9000.0f);
  EXPECT_EQ(high.bands()[0], (std::pair<std::size_t, std::size_t>{32, 32}));
  std::vector<float> alt(64);
  // Alternating signs put the energy at bin 32 with a zero mean, yet the empty range {32, 32}
  // takes none of it.
  for (std::size_t i = 0; i < alt.size(); ++i) alt[i] = (i % 2) ? 1.0f : -1.0f;
  auto zero = high.feed(alt);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, std::vector<float>(2, 0.0f));
}

}  // namespace
