/*
 * Converts interleaved audio between two rates by filtering in the frequency domain with
 * overlap-add. create picks an FFT frame pair whose lengths have exactly the ratio of the rates,
 * sets up buffers and plans, then computes the filter spectrum through the forward plan. process
 * appends one block to each channel's history, runs run_unit on every complete FFT frame and keeps
 * the remainder for the next call. The channels share one set of transform buffers, so calls on
 * one instance must not overlap in time.
 */
#include "velto-recorder/resample/fft_resampler.hpp"

#include <fftw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numeric>
#include <vector>

#include "velto-recorder/resample/fftw_planner.hpp"

namespace velto::recorder {

// FFTW's planner keeps global state and only executing plans is thread-safe, so one process-wide
// mutex covers both making and destroying them.
std::mutex& fftw_planner_mutex() noexcept {
  static std::mutex m;
  return m;
}

namespace {

template <class T>
struct FftwDeleter {
  void operator()(T* p) const noexcept { fftwf_free(p); }
};
template <class T>
using FftwBuf = std::unique_ptr<T[], FftwDeleter<T>>;

// fftwf_malloc gives the alignment FFTW's SIMD code wants, and its memory must go back through
// fftwf_free. Asking for at least one element keeps a null result meaning failure.
template <class T>
FftwBuf<T> fftw_alloc(std::size_t n) {
  void* p = fftwf_malloc(sizeof(T) * std::max<std::size_t>(n, 1));
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, sizeof(T) * std::max<std::size_t>(n, 1));
  return FftwBuf<T>(static_cast<T*>(p));
}

}  // namespace

struct FftResampler::Impl {
  std::uint32_t input_rate = 0;
  std::uint32_t output_rate = 0;
  std::size_t channels = 1;
  std::size_t block = 0;
  std::size_t fft_in = 0;   // N
  std::size_t fft_out = 0;  // M
  // Frames per channel carried over to the next process call; below fft_in between calls.
  std::size_t saved = 0;
  std::size_t max_out = 0;

  // Per channel: input history (saved frames first), overlap tail.
  std::vector<std::vector<float>> inputs;
  std::vector<std::vector<float>> overlaps;

  // Filter spectrum (N + 1 bins), already scaled by 1 / (2N).
  std::vector<std::complex<float>> filter;

  FftwBuf<float> time_in;            // 2N
  FftwBuf<fftwf_complex> spec_in;    // N + 1
  FftwBuf<fftwf_complex> spec_out;   // M + 1
  FftwBuf<float> time_out;           // 2M
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;

  // The body runs before the members are released, so the plans go before the buffers they point
  // to. Either plan is null if planning failed.
  ~Impl() {
    std::lock_guard lock(fftw_planner_mutex());
    if (forward != nullptr) fftwf_destroy_plan(forward);
    if (inverse != nullptr) fftwf_destroy_plan(inverse);
  }

  // Builds a windowed-sinc low-pass of fft_in taps and stores its spectrum. It needs the forward
  // plan and overwrites time_in and spec_in, so it belongs after planning and before the first
  // unit.
  void design_filter() {
    const std::size_t n = fft_in;
    // Cut-off as a fraction of the input Nyquist frequency: just below the
    // lower Nyquist frequency, leaving room for the window's transition band
    // (about 8 / n of the sample rate for a Blackman-Harris window).
    const double ratio = std::min(1.0, static_cast<double>(fft_out) / static_cast<double>(fft_in));
    // From 48000 to 16000 Hz n is 1026, and 1 - 14 / 1026 is clamped to 0.98; the cut-off is then
    // 0.98 / 3 of 24000 Hz, or 7840 Hz.
    double margin = 1.0 - 14.0 / static_cast<double>(n);
    margin = std::clamp(margin, 0.5, 0.98);
    const double cutoff = ratio * margin;
    std::vector<double> taps(n);
    double sum = 0.0;
    const double centre = static_cast<double>(n) / 2.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) - centre;
      const double x = M_PI * cutoff * t;
      const double sinc = (t == 0.0) ? 1.0 : std::sin(x) / x;
      const double phase = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n);
      const double w = 0.35875 - 0.48829 * std::cos(phase) + 0.14128 * std::cos(2.0 * phase) -
                       0.01168 * std::cos(3.0 * phase);
      taps[i] = sinc * w;
      sum += taps[i];
    }
    if (sum == 0.0) sum = 1.0;
    // Transform the zero-padded filter with the forward plan's buffers.
    std::fill(time_in.get(), time_in.get() + 2 * n, 0.0f);
    // Dividing by sum gives unity gain at 0 Hz. FFTW does not normalise, and bin values grow with
    // the forward length 2N, so that length and not 2M is divided out.
    const double scale = 1.0 / (sum * 2.0 * static_cast<double>(n));
    for (std::size_t i = 0; i < n; ++i) time_in[i] = static_cast<float>(taps[i] * scale);
    fftwf_execute(forward);
    filter.resize(n + 1);
    for (std::size_t k = 0; k <= n; ++k) filter[k] = {spec_in[k][0], spec_in[k][1]};
  }

  // Filters one FFT input frame and writes one FFT output frame (overlap-
  // added) with the given stride into `out`.
  void run_unit(const float* in, std::vector<float>& overlap, float* out, std::size_t stride) {
    const std::size_t n = fft_in;
    const std::size_t m = fft_out;
    std::memcpy(time_in.get(), in, n * sizeof(float));
    // n samples through n taps give 2n - 1 results, so padding to 2n keeps the circular
    // convolution from wrapping onto itself.
    std::fill(time_in.get() + n, time_in.get() + 2 * n, 0.0f);
    fftwf_execute(forward);
    // Both spectra have the same spacing in hertz, so copying bin k to bin k is what changes the
    // rate. Downsampling drops the bins above m; upsampling leaves those above n at zero.
    const std::size_t bins = std::min(n, m);
    for (std::size_t k = 0; k <= bins; ++k) {
      const std::complex<float> x{spec_in[k][0], spec_in[k][1]};
      const std::complex<float> y = x * filter[k];
      spec_out[k][0] = y.real();
      spec_out[k][1] = y.imag();
    }
    for (std::size_t k = bins + 1; k <= m; ++k) {
      spec_out[k][0] = 0.0f;
      spec_out[k][1] = 0.0f;
    }
    // The highest bin of a real spectrum is real.
    spec_out[m][1] = 0.0f;
    fftwf_execute(inverse);
    float* y = time_out.get();
    // The first half is completed by the tail of the previous unit, and the second half becomes
    // the tail for the next. Units of a channel therefore have to run in time order.
    for (std::size_t i = 0; i < m; ++i) {
      out[i * stride] = y[i] + overlap[i];
      overlap[i] = y[m + i];
    }
  }
};

FftResampler::FftResampler(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
FftResampler::FftResampler(FftResampler&&) noexcept = default;
FftResampler& FftResampler::operator=(FftResampler&&) noexcept = default;
FftResampler::~FftResampler() = default;

std::expected<FftResampler, ResampleError> FftResampler::create(std::uint32_t input_rate,
                                                                std::uint32_t output_rate,
                                                                std::size_t block_frames,
                                                                std::size_t sub_blocks,
                                                                std::size_t channels) {
  if (input_rate == 0 || output_rate == 0) {
    return std::unexpected(ResampleError{fmt::format(
        "Input and output sample rates must both be > 0. Provided input: {}, provided output: {}",
        input_rate, output_rate)});
  }
  if (input_rate > kMaxResampleRate || output_rate > kMaxResampleRate) {
    return std::unexpected(ResampleError{fmt::format(
        "Sample rates above {} Hz are not supported. Provided input: {}, provided output: {}",
        kMaxResampleRate, input_rate, output_rate)});
  }
  if (block_frames == 0 || sub_blocks == 0 || channels == 0 || sub_blocks > block_frames) {
    return std::unexpected(ResampleError{fmt::format(
        "Invalid resampler parameters: block of {} frames, {} sub-blocks, {} channels",
        block_frames, sub_blocks, channels)});
  }
  auto impl = std::make_unique<Impl>();
  impl->input_rate = input_rate;
  impl->output_rate = output_rate;
  impl->channels = channels;
  impl->block = block_frames;
  // The smallest multiple of the reduced ratio that covers a sub-block: 44100 to 16000 Hz reduces
  // to 441:160, and k = 3 gives 1323 frames in and 480 out for 1024 wanted. Both last exactly 30
  // ms, so no rounding drift builds up.
  const std::uint64_t g = std::gcd(input_rate, output_rate);
  const std::uint64_t min_in = input_rate / g;
  const std::uint64_t min_out = output_rate / g;
  const std::uint64_t wanted = block_frames / sub_blocks;
  const std::uint64_t k = std::max<std::uint64_t>(1, (wanted + min_in - 1) / min_in);
  impl->fft_in = static_cast<std::size_t>(k * min_in);
  impl->fft_out = static_cast<std::size_t>(k * min_out);
  // At most fft_in - 1 frames are saved when a block arrives, so (fft_in - 1 + block) / fft_in is
  // the most units one call can complete.
  const std::size_t max_units = (block_frames + impl->fft_in - 1) / impl->fft_in;
  impl->max_out = impl->fft_out * max_units;
  impl->inputs.assign(channels, std::vector<float>(impl->fft_in + block_frames, 0.0f));
  impl->overlaps.assign(channels, std::vector<float>(impl->fft_out, 0.0f));
  impl->time_in = fftw_alloc<float>(2 * impl->fft_in);
  impl->spec_in = fftw_alloc<fftwf_complex>(impl->fft_in + 1);
  impl->spec_out = fftw_alloc<fftwf_complex>(impl->fft_out + 1);
  impl->time_out = fftw_alloc<float>(2 * impl->fft_out);
  {
    std::lock_guard lock(fftw_planner_mutex());
    impl->forward = fftwf_plan_dft_r2c_1d(static_cast<int>(2 * impl->fft_in), impl->time_in.get(),
                                          impl->spec_in.get(), FFTW_ESTIMATE);
    impl->inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(2 * impl->fft_out),
                                          impl->spec_out.get(), impl->time_out.get(),
                                          FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
  }
  if (impl->forward == nullptr || impl->inverse == nullptr) {
    return std::unexpected(ResampleError{"Failed to plan the resampler's transforms"});
  }
  impl->design_filter();
  return FftResampler(std::move(impl));
}

std::uint32_t FftResampler::input_rate() const noexcept { return impl_->input_rate; }
std::uint32_t FftResampler::output_rate() const noexcept { return impl_->output_rate; }
std::size_t FftResampler::channels() const noexcept { return impl_->channels; }
std::size_t FftResampler::block_frames() const noexcept { return impl_->block; }
std::size_t FftResampler::fft_input_frames() const noexcept { return impl_->fft_in; }
std::size_t FftResampler::fft_output_frames() const noexcept { return impl_->fft_out; }
// The taps are centred on fft_in / 2 input frames, which is fft_out / 2 at the output rate: 171
// for 342. An odd length rounds down, so 1029 gives 514.
std::size_t FftResampler::output_delay() const noexcept { return impl_->fft_out / 2; }
std::size_t FftResampler::max_output_frames() const noexcept { return impl_->max_out; }
std::size_t FftResampler::saved_frames() const noexcept { return impl_->saved; }

std::expected<std::size_t, ResampleError> FftResampler::process(std::span<const float> input,
                                                                 std::size_t valid_frames,
                                                                 std::span<float> output) noexcept {
  Impl& s = *impl_;
  const std::size_t ch = s.channels;
  // The three checks come before any change of state, so a refused call leaves the history intact.
  if (valid_frames > s.block) {
    return std::unexpected(ResampleError{"Too many input frames for one resampler call"});
  }
  if (input.size() < valid_frames * ch) {
    return std::unexpected(ResampleError{"Insufficient buffer size for the input frames"});
  }
  if (output.size() < s.max_out * ch) {
    return std::unexpected(ResampleError{"Insufficient buffer size for the output frames"});
  }
  // Append the block (valid frames, then silence) after the saved frames.
  for (std::size_t c = 0; c < ch; ++c) {
    float* dst = s.inputs[c].data() + s.saved;
    if (ch == 1) {
      std::memcpy(dst, input.data(), valid_frames * sizeof(float));
    } else {
      for (std::size_t f = 0; f < valid_frames; ++f) dst[f] = input[f * ch + c];
    }
    // A short block still counts in full, so passing fewer valid frames in mid-stream would insert
    // silence into the signal.
    std::fill(dst + valid_frames, dst + s.block, 0.0f);
  }
  const std::size_t total = s.saved + s.block;
  // With 934 frames saved and a block of 1024, 1958 / 1026 gives one unit and 932 frames stay. If
  // the total is below fft_in, no unit runs, the samples wait in place and the call returns 0.
  const std::size_t units = total / s.fft_in;
  for (std::size_t c = 0; c < ch; ++c) {
    for (std::size_t u = 0; u < units; ++u) {
      s.run_unit(s.inputs[c].data() + u * s.fft_in, s.overlaps[c],
                 output.data() + u * s.fft_out * ch + c, ch);
    }
  }
  const std::size_t left = total - units * s.fft_in;
  if (units > 0) {
    for (std::size_t c = 0; c < ch; ++c) {
      std::memmove(s.inputs[c].data(), s.inputs[c].data() + units * s.fft_in, left * sizeof(float));
    }
  }
  s.saved = left;
  return units * s.fft_out;
}

// Clearing the overlaps matters most: an old tail would otherwise be added to the first output of
// the next recording. The filter and plans depend only on the rates and sizes, so they stay.
void FftResampler::reset() noexcept {
  Impl& s = *impl_;
  for (auto& v : s.inputs) std::fill(v.begin(), v.end(), 0.0f);
  for (auto& v : s.overlaps) std::fill(v.begin(), v.end(), 0.0f);
  s.saved = 0;
}

}  // namespace velto::recorder
