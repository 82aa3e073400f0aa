// The capture engine's per-stream converter from the device rate to the
// delivered rate, cut into chunks of a fixed number of frames.
//
// Device-rate samples taken from the ring are staged until a block of 1024
// input frames is full, run through an FftResampler (block 1024, one
// sub-block) and collected into chunks of `frames_per_chunk` frames that
// are handed to a ChunkReceiver. When the device already runs at the output
// rate it is a pass-through that only cuts chunks.
//
// Lifecycle, all on the delivery thread: built once per stream; `reset` when
// a recording starts; `push` for every run of samples; `finish` at the end of
// a recording. Buffers are sized at construction and never grow afterwards.
//
// End-of-recording flush (`finish`): with resampling and at least one frame
// pushed, the expected output is output_delay() + frames_in * output_rate /
// input_rate (integer division). The partial block is flushed, then blocks
// of silence push out the filter's tail until the expected count is reached.
// At least eight silence steps are allowed; when the FFT input frame is
// longer than eight blocks (rates whose reduced ratio is large, such as
// 44101 Hz) the bound is raised to the number of steps that output actually
// needs, so the tail is always complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velto-recorder/resample/fft_resampler.hpp"

namespace velto::recorder {

// Receives the chunks cut by CaptureResampler. `samples` is always
// channels * frames_per_chunk samples long; `frames` is the number of real
// frames in it (smaller only for the zero-padded last chunk of a recording).
// Called on the thread that calls push/emit_output/finish.
class ChunkReceiver {
 public:
  virtual ~ChunkReceiver() = default;
  virtual void hand_chunk(std::span<const float> samples, std::size_t frames,
                          std::uint32_t sample_rate, std::uint16_t channels) = 0;
};

// Fewer frames than expected emerged from the flush.
struct TailIncomplete {
  std::uint64_t emerged = 0;
  std::uint64_t expected = 0;
};

// Why `finish` did not complete: a block-step error or an incomplete tail.
struct FinishError {
  enum class Kind { Resample, TailIncomplete };
  Kind kind = Kind::Resample;
  ResampleError error;  // Kind::Resample
  TailIncomplete tail;  // Kind::TailIncomplete

  // Resample: the resampler's message. TailIncomplete:
  // "resampler tail incomplete: {emerged} of {expected} frames emerged".
  std::string to_string() const;
};

// What a successful flush did.
struct FinishReport {
  std::uint64_t expected_frames = 0;  // 0 in pass-through or with nothing pushed
  std::uint64_t frames_out = 0;       // output frames emitted in the recording
  std::size_t silence_steps = 0;      // block steps run over silence
};

class CaptureResampler {
 public:
  static constexpr std::size_t kBlockFrames = 1024;
  // Silence steps the flush always allows (raised when a rate needs more).
  static constexpr std::size_t kMinFlushSteps = 8;

  // frames_per_chunk and channels must be at least 1: a zero value stops the
  // program ("chunk size must be non-zero" / "channel count must be
  // non-zero"). Equal rates give a pass-through; otherwise the
  // FftResampler's construction error is returned.
  static std::expected<CaptureResampler, ResampleError> create(std::uint32_t input_rate,
                                                               std::uint32_t output_rate,
                                                               std::size_t frames_per_chunk,
                                                               std::size_t channels);

  CaptureResampler(CaptureResampler&&) noexcept = default;
  CaptureResampler& operator=(CaptureResampler&&) noexcept = default;

  // One block step over `staged` (the rest of the 1024-frame block counts as
  // silence); empties `staged` whether it succeeds or not. Returns the
  // number of output frames now at the front of output(). Only valid with an
  // FFT resampler.
  std::expected<std::size_t, ResampleError> process() noexcept;

  // Back to the state after construction (history cleared, counters 0).
  void reset() noexcept;

  // Feeds interleaved device-rate samples holding whole frames; every full
  // chunk goes to `receiver`. Returns the first block-step error at once
  // (samples not yet staged are dropped).
  std::expected<void, ResampleError> push(std::span<const float> samples,
                                          ChunkReceiver& receiver);

  // Moves the first n frames of output() into chunks (n at most what one
  // block step writes).
  void emit_output(std::size_t n, ChunkReceiver& receiver);

  // End-of-recording flush (see the header comment). In every case a
  // non-empty pending chunk is then padded with zeros, handed over with its
  // real frame count and emptied.
  std::expected<FinishReport, FinishError> finish(ChunkReceiver& receiver);

  bool passthrough() const noexcept { return !fft_.has_value(); }
  const FftResampler* fft() const noexcept { return fft_ ? &*fft_ : nullptr; }
  std::size_t channels() const noexcept { return channels_; }
  std::size_t block_frames() const noexcept { return block_frames_; }
  std::size_t frames_per_chunk() const noexcept { return frames_per_chunk_; }
  std::uint32_t input_rate() const noexcept { return input_rate_; }
  std::uint32_t output_rate() const noexcept { return output_rate_; }
  std::uint64_t frames_in() const noexcept { return frames_in_; }
  std::uint64_t frames_out() const noexcept { return frames_out_; }
  // The output delay in frames (0 in pass-through).
  std::size_t output_delay() const noexcept;
  std::span<const float> staged() const noexcept { return staged_; }
  std::span<const float> output() const noexcept { return output_; }
  std::span<const float> pending_chunk() const noexcept { return pending_chunk_; }

 private:
  CaptureResampler() = default;
  void append_to_chunks(std::span<const float> samples, ChunkReceiver& receiver);

  // Fields in the order of the engine's record. `staged` and `pending_chunk`
  // keep their capacity; only their length changes.
  std::vector<float> staged_;
  std::vector<float> output_;
  std::vector<float> pending_chunk_;
  std::optional<FftResampler> fft_;
  std::size_t channels_ = 1;
  std::size_t block_frames_ = kBlockFrames;
  std::size_t frames_per_chunk_ = 1;
  std::uint32_t input_rate_ = 0;
  std::uint32_t output_rate_ = 0;
  std::uint64_t frames_in_ = 0;
  std::uint64_t frames_out_ = 0;
};

}  // namespace velto::recorder
