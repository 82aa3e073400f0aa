/*
 * Turns a stream of audio samples into loudness levels per frequency band. The constructor does
 * the costly work once: the window curve, the bin range of each band and an FFT plan tied to one
 * buffer. Each feed then gathers samples and, when a window is full, removes the mean, transforms
 * in place, averages the power per band and maps decibels to 0..1. The unsmoothed levels stay
 * behind for raw_levels.
 */
#include "audio_toolkit/visualizer/visualizer.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "velto-recorder/resample/fftw_planner.hpp"

namespace velto::audio_toolkit {

struct AudioVisualizer::Impl {
  std::size_t n = 0;
  std::size_t b = 0;
  std::vector<float> window;
  std::vector<std::pair<std::size_t, std::size_t>> bands;
  fftwf_complex* buffer = nullptr;
  fftwf_plan plan = nullptr;
  std::vector<float> samples;
  std::vector<float> raw;

  // FFTW's planner, plan destruction included, is not thread-safe, hence the shared mutex. The
  // null checks matter when the constructor throws: impl_ already exists then and is destroyed
  // half filled.
  ~Impl() {
    std::lock_guard lock(velto::recorder::fftw_planner_mutex());
    if (plan != nullptr) fftwf_destroy_plan(plan);
    if (buffer != nullptr) fftwf_free(buffer);
  }
};

AudioVisualizer::AudioVisualizer(std::uint32_t sample_rate, std::size_t window_size,
                                 std::size_t band_count, float lowest_hz, float highest_hz)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.n = window_size;
  s.b = band_count;
  s.buffer = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * std::max<std::size_t>(1, s.n)));
  if (s.buffer == nullptr) throw std::bad_alloc();
  {
    std::lock_guard lock(velto::recorder::fftw_planner_mutex());
    s.plan = fftwf_plan_dft_1d(static_cast<int>(s.n), s.buffer, s.buffer, FFTW_FORWARD,
                               FFTW_ESTIMATE);
  }
  s.window.resize(s.n);
  for (std::size_t i = 0; i < s.n; ++i) {
    const float a = (static_cast<float>(i) * 6.2831855f) / static_cast<float>(s.n);
    s.window[i] = (1.0f - std::cos(a)) * 0.5f;
  }
  const float rate = static_cast<float>(sample_rate);
  const float half = 0.5f * rate;
  const float lo = std::min(lowest_hz, half);
  const float hi = std::min(highest_hz, half);
  // The negated test also catches NaN (a zero sample rate gives 0/0), whose conversion to an
  // integer would be undefined. At 16000 Hz and 512 samples, 400 Hz is bin 12.8, cut to 12.
  auto to_bin = [&](float f) -> std::size_t {
    const float bin = f * static_cast<float>(s.n) / rate;
    if (!(bin > 0.0f)) return 0;
    return static_cast<std::size_t>(bin);
  };
  for (std::size_t band = 0; band < s.b; ++band) {
    const float t0 = static_cast<float>(band) / static_cast<float>(s.b);
    const float t1 = static_cast<float>(band + 1) / static_cast<float>(s.b);
    // Squaring the fraction makes low bands narrow: with 16 bands over 400 to 4000 Hz, the first
    // covers bins [12, 13) and the last [114, 128).
    const float f0 = t0 * t0 * (hi - lo) + lo;
    const float f1 = t1 * t1 * (hi - lo) + lo;
    const std::size_t bin0 = to_bin(f0);
    const std::size_t bin1 = to_bin(f1);
    std::size_t start = bin0;
    // A band narrower than one bin still gets one; the clamp below can empty it, and feed then
    // leaves its level at 0.
    std::size_t end = bin1 > bin0 ? bin1 : bin0 + 1;
    start = std::min(start, s.n / 2);
    end = std::min(end, s.n / 2);
    s.bands.emplace_back(start, end);
  }
  s.samples.reserve(2 * s.n);
  s.raw.assign(s.b, 0.0f);
}

AudioVisualizer::~AudioVisualizer() = default;
AudioVisualizer::AudioVisualizer(AudioVisualizer&&) noexcept = default;
AudioVisualizer& AudioVisualizer::operator=(AudioVisualizer&&) noexcept = default;

const std::vector<std::pair<std::size_t, std::size_t>>& AudioVisualizer::bands() const noexcept {
  return impl_->bands;
}

const std::vector<float>& AudioVisualizer::raw_levels() const noexcept { return impl_->raw; }

std::optional<std::vector<float>> AudioVisualizer::feed(std::span<const float> samples) {
  Impl& s = *impl_;
  s.samples.insert(s.samples.end(), samples.begin(), samples.end());
  if (s.samples.size() < s.n || s.n == 0 || s.plan == nullptr) return std::nullopt;
  float sum = -0.0f;
  for (std::size_t i = 0; i < s.n; ++i) sum += s.samples[i];
  const float mean = sum / static_cast<float>(s.n);
  for (std::size_t i = 0; i < s.n; ++i) {
    s.buffer[i][0] = (s.samples[i] - mean) * s.window[i];
    s.buffer[i][1] = 0.0f;
  }
  fftwf_execute(s.plan);
  std::vector<float> levels(s.b, 0.0f);
  for (std::size_t band = 0; band < s.b; ++band) {
    const auto [start, end] = s.bands[band];
    if (!(start < end && end <= s.n / 2)) continue;
    float p = 0.0f;
    for (std::size_t k = start; k < end; ++k) {
      const float mag = std::hypot(s.buffer[k][0], s.buffer[k][1]);
      p += mag * mag;
    }
    p /= static_cast<float>(end - start);
    const float db = p > 1e-12f ? 20.0f * std::log10(std::sqrt(p) / static_cast<float>(s.n)) : -80.0f;
    // -68 dB maps to 0 and -30 dB to 1; -49 dB gives 0.5, which the curve below lifts to about
    // 0.74.
    const float v = std::clamp((db + 68.0f) / 38.0f, 0.0f, 1.0f);
    levels[band] = std::clamp(std::pow(v * 1.3f, 0.7f), 0.0f, 1.0f);
  }
  s.raw = levels;
  if (s.b >= 3) {
    // Runs in place, so the left neighbour is already smoothed: 0, 1, 0, 0 becomes 0, 0.7, 0.105,
    // 0. The end bands keep their values.
    for (std::size_t band = 1; band + 1 < s.b; ++band) {
      levels[band] =
          (levels[band - 1] * 0.15f + levels[band] * 0.7f) + levels[band + 1] * 0.15f;
    }
  }
  s.samples.clear();
  return levels;
}

}  // namespace velto::audio_toolkit
