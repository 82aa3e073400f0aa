/*
 * Gathers interleaved samples into fixed blocks, converts each block with an FFT and cuts the
 * result into chunks for a receiver. push fills staged_, process turns a full block into output_,
 * and emit_output copies the front of output_ into pending_chunk_; with equal rates samples go
 * straight to pending_chunk_. The two frame counters advance only while resampling, and finish
 * uses them to work out how much tail is still owed. finish leaves the counters and filter history
 * in place, so reset has to run before the next recording.
 */
#include "velto-recorder/resample/capture_resampler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velto::recorder {

namespace {

[[noreturn]] void fatal(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::string FinishError::to_string() const {
  if (kind == Kind::Resample) return error.message;
  return fmt::format("resampler tail incomplete: {} of {} frames emerged", tail.emerged,
                     tail.expected);
}

std::expected<CaptureResampler, ResampleError> CaptureResampler::create(
    std::uint32_t input_rate, std::uint32_t output_rate, std::size_t frames_per_chunk,
    std::size_t channels) {
  if (frames_per_chunk == 0) fatal("chunk size must be non-zero");
  if (channels == 0) fatal("channel count must be non-zero");
  CaptureResampler r;
  if (input_rate != output_rate) {
    auto fft = FftResampler::create(input_rate, output_rate, kBlockFrames, 1, channels);
    if (!fft) return std::unexpected(std::move(fft.error()));
    // Sized for the largest possible step, because FftResampler::process refuses a smaller buffer
    // even when the step would yield less.
    r.output_.assign(channels * fft->max_output_frames(), 0.0f);
    r.fft_.emplace(std::move(*fft));
  }
  r.staged_.reserve(channels * kBlockFrames);
  r.pending_chunk_.reserve(channels * frames_per_chunk);
  r.channels_ = channels;
  r.block_frames_ = kBlockFrames;
  r.frames_per_chunk_ = frames_per_chunk;
  r.input_rate_ = input_rate;
  r.output_rate_ = output_rate;
  return r;
}

std::size_t CaptureResampler::output_delay() const noexcept {
  return fft_ ? fft_->output_delay() : 0;
}

std::expected<std::size_t, ResampleError> CaptureResampler::process() noexcept {
  if (!fft_) fatal("the capture resampler has no FFT resampler to run");
  // staged_ never exceeds one block, so n stays within the FFT resampler's limit; it is 0 when
  // finish runs a step of pure silence.
  const std::size_t n = staged_.size() / channels_;
  auto result = fft_->process(staged_, n, output_);
  staged_.clear();
  return result;
}

void CaptureResampler::reset() noexcept {
  staged_.clear();
  pending_chunk_.clear();
  frames_in_ = 0;
  frames_out_ = 0;
  if (fft_) fft_->reset();
}

// With mono chunks of 480 frames and 300 pending, 400 new frames complete one chunk with 180 and
// leave 220 pending. A full chunk is handed over and cleared in the same pass, so take is never 0
// and the loop always advances.
void CaptureResampler::append_to_chunks(std::span<const float> samples,
                                        ChunkReceiver& receiver) {
  const std::size_t chunk_len = channels_ * frames_per_chunk_;
  while (!samples.empty()) {
    const std::size_t take = std::min(samples.size(), chunk_len - pending_chunk_.size());
    pending_chunk_.insert(pending_chunk_.end(), samples.begin(), samples.begin() + take);
    samples = samples.subspan(take);
    if (pending_chunk_.size() == chunk_len) {
      receiver.hand_chunk(pending_chunk_, frames_per_chunk_, output_rate_,
                          static_cast<std::uint16_t>(channels_));
      pending_chunk_.clear();
    }
  }
}

std::expected<void, ResampleError> CaptureResampler::push(std::span<const float> samples,
                                                          ChunkReceiver& receiver) {
  // Whole frames only; a trailing partial frame is not ours to keep.
  samples = samples.first(samples.size() - samples.size() % channels_);
  if (!fft_) {
    append_to_chunks(samples, receiver);
    return {};
  }
  frames_in_ += samples.size() / channels_;
  const std::size_t block_len = channels_ * block_frames_;
  while (!samples.empty()) {
    const std::size_t take = std::min(samples.size(), block_len - staged_.size());
    staged_.insert(staged_.end(), samples.begin(), samples.begin() + take);
    samples = samples.subspan(take);
    if (staged_.size() == block_len) {
      auto n = process();
      if (!n) return std::unexpected(std::move(n.error()));
      frames_out_ += *n;
      emit_output(*n, receiver);
    }
  }
  return {};
}

void CaptureResampler::emit_output(std::size_t n, ChunkReceiver& receiver) {
  n = std::min(n, output_.size() / channels_);
  append_to_chunks(std::span<const float>(output_).first(n * channels_), receiver);
}

std::expected<FinishReport, FinishError> CaptureResampler::finish(ChunkReceiver& receiver) {
  FinishReport report;
  std::expected<FinishReport, FinishError> result = report;
  // With nothing pushed the sum below would still ask for output_delay() frames, so an empty
  // recording skips the flush.
  if (fft_ && frames_in_ > 0) {
    // frames_in * output_rate / input_rate without overflowing 64 bits.
    const std::uint64_t whole = frames_in_ / input_rate_;
    // Splitting off whole seconds gives the same floor: 100000 frames from 44100 to 16000 Hz
    // become 2 * 16000 + 11800 * 16000 / 44100 = 36281.
    const std::uint64_t rest = frames_in_ % input_rate_;
    const std::uint64_t scaled = whole * output_rate_ + rest * output_rate_ / input_rate_;
    const std::uint64_t expected = fft_->output_delay() + scaled;
    report.expected_frames = expected;
    bool failed = false;
    if (!staged_.empty()) {
      auto n = process();
      if (!n) {
        result = std::unexpected(FinishError{FinishError::Kind::Resample, std::move(n.error()), {}});
        failed = true;
      } else {
        // The comparison keeps the unsigned subtraction from wrapping, and the cap below drops
        // output that comes only from padding.
        const std::uint64_t want = expected > frames_out_ ? expected - frames_out_ : 0;
        const auto emit = static_cast<std::size_t>(std::min<std::uint64_t>(*n, want));
        frames_out_ += emit;
        emit_output(emit, receiver);
      }
    }
    if (!failed) {
      // Silence steps needed to bring the remaining frames out: whole FFT
      // output frames still missing, each needing a full FFT input frame of
      // which saved_frames() are already inside.
      std::size_t bound = kMinFlushSteps;
      // From 48000 to 16000 Hz an FFT frame is 1026 frames in and 342 out. With 439 frames missing
      // and 932 saved, 2 units need 2052 input frames, 1120 more than are inside, so 2 steps
      // suffice and the bound stays at 8.
      if (frames_out_ < expected) {
        const std::uint64_t missing = expected - frames_out_;
        const std::uint64_t units =
            (missing + fft_->fft_output_frames() - 1) / fft_->fft_output_frames();
        const std::uint64_t frames_needed = units * fft_->fft_input_frames();
        const std::uint64_t have = fft_->saved_frames();
        const std::uint64_t need = frames_needed > have ? frames_needed - have : 0;
        const std::uint64_t steps = (need + block_frames_ - 1) / block_frames_;
        bound = std::max<std::size_t>(bound, static_cast<std::size_t>(steps));
      }
      while (frames_out_ < expected && report.silence_steps < bound) {
        // staged_ is empty here, so this feeds a whole block of silence. It may yield 0 frames
        // while a long FFT frame is still filling, so a zero result must not end the loop.
        auto n = process();
        ++report.silence_steps;
        if (!n) {
          result =
              std::unexpected(FinishError{FinishError::Kind::Resample, std::move(n.error()), {}});
          failed = true;
          break;
        }
        const auto emit = static_cast<std::size_t>(std::min<std::uint64_t>(*n, expected - frames_out_));
        frames_out_ += emit;
        emit_output(emit, receiver);
      }
      if (!failed && frames_out_ < expected) {
        result = std::unexpected(FinishError{FinishError::Kind::TailIncomplete, {},
                                             TailIncomplete{frames_out_, expected}});
        failed = true;
      }
    }
    report.frames_out = frames_out_;
    if (!failed) result = report;
  } else {
    report.frames_out = frames_out_;
    result = report;
  }
  // Runs after a failed flush too, so frames already converted still reach the receiver. The real
  // count has to be taken before the resize adds padding.
  if (!pending_chunk_.empty()) {
    const std::size_t real = pending_chunk_.size() / channels_;
    pending_chunk_.resize(channels_ * frames_per_chunk_, 0.0f);
    receiver.hand_chunk(pending_chunk_, real, output_rate_, static_cast<std::uint16_t>(channels_));
    pending_chunk_.clear();
  }
  return result;
}

}  // namespace velto::recorder
