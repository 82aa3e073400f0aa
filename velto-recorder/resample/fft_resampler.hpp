// FFT-based synchronous resampler with a fixed input block.
//
// The resampler converts between two integer sample rates with a fixed
// ratio. It works in "FFT frames" derived from the rates:
//
//   g = gcd(input_rate, output_rate)
//   k = ceil((block_frames / sub_blocks) / (input_rate / g)), at least 1
//   FFT input frame  = k * input_rate  / g frames
//   FFT output frame = k * output_rate / g frames
//
// Every call takes exactly `block_frames` input frames (a partial call pads
// the missing frames with silence) and returns however many whole FFT
// output frames became complete; input that does not fill an FFT input
// frame is kept inside the resampler for the next call. Each FFT frame is
// filtered with a windowed-sinc low-pass (Blackman-Harris window, as long
// as the FFT input frame, cut-off just below the lower of the two Nyquist
// frequencies) by multiplication in the frequency domain, then turned into
// the output rate by truncating or zero-padding the spectrum; consecutive
// frames are joined by overlap-add. The filter is centred, so the output
// lags the input by `output_delay()` = FFT output frame / 2 frames.
//
// All buffers are allocated at construction; `process` and `reset` never
// allocate. One instance is used by one thread at a time; distinct
// instances may run on different threads at once (plan creation is
// serialised internally).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace velto::recorder {

// A resampler failure: construction with unusable rates or a call with
// buffers that do not fit.
struct ResampleError {
  std::string message;
};

// The highest sample rate (either side) the resampler accepts. Anything
// above it would need FFT frames of unbounded size.
inline constexpr std::uint32_t kMaxResampleRate = 768000;

class FftResampler {
 public:
  // Builds a resampler. Errors:
  //  - a zero rate: "Input and output sample rates must both be > 0.
  //    Provided input: {in}, provided output: {out}"
  //  - a rate above kMaxResampleRate: "Sample rates above {max} Hz are not
  //    supported. Provided input: {in}, provided output: {out}"
  //  - block_frames, sub_blocks or channels of 0, or sub_blocks above
  //    block_frames: "Invalid resampler parameters: ..."
  static std::expected<FftResampler, ResampleError> create(std::uint32_t input_rate,
                                                           std::uint32_t output_rate,
                                                           std::size_t block_frames,
                                                           std::size_t sub_blocks,
                                                           std::size_t channels);

  FftResampler(FftResampler&&) noexcept;
  FftResampler& operator=(FftResampler&&) noexcept;
  FftResampler(const FftResampler&) = delete;
  FftResampler& operator=(const FftResampler&) = delete;
  ~FftResampler();

  std::uint32_t input_rate() const noexcept;
  std::uint32_t output_rate() const noexcept;
  std::size_t channels() const noexcept;
  // Input frames taken by every call.
  std::size_t block_frames() const noexcept;
  std::size_t fft_input_frames() const noexcept;
  std::size_t fft_output_frames() const noexcept;
  // Output delay in frames: fft_output_frames() / 2, rounded down.
  std::size_t output_delay() const noexcept;
  // The most output frames one call can return:
  // fft_output_frames() * ceil(block_frames() / fft_input_frames()).
  std::size_t max_output_frames() const noexcept;
  // Input frames held inside, waiting to complete an FFT input frame.
  std::size_t saved_frames() const noexcept;

  // One call. `input` is interleaved (channels() samples per frame) and
  // holds at least valid_frames * channels() samples; valid_frames is at
  // most block_frames() and the rest of the block is taken as silence.
  // Whole output frames are written interleaved to the front of `output`,
  // which must hold max_output_frames() * channels() samples. Returns the
  // number of output frames written.
  std::expected<std::size_t, ResampleError> process(std::span<const float> input,
                                                    std::size_t valid_frames,
                                                    std::span<float> output) noexcept;

  // Back to the state after construction: silent history, no saved input.
  void reset() noexcept;

 private:
  struct Impl;
  explicit FftResampler(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::recorder
