// Input-level visualizer: turns 16 kHz mono samples into B levels between 0
// and 1, one per quadratically spaced frequency band, once per window of N
// samples (windows never overlap; samples beyond a full window are dropped
// with it). Single precision throughout; FFTW does the transform.
//
// The recording sink builds one with (16000, 512, 16, 400.0, 4000.0) and
// feeds it every chunk. Used by one thread; prepared once (window, bands,
// plan, buffer) so that feeding only allocates the returned levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace velto::audio_toolkit {

class AudioVisualizer {
 public:
  AudioVisualizer(std::uint32_t sample_rate, std::size_t window_size, std::size_t bands,
                  float lowest_hz, float highest_hz);
  ~AudioVisualizer();
  AudioVisualizer(AudioVisualizer&&) noexcept;
  AudioVisualizer& operator=(AudioVisualizer&&) noexcept;
  AudioVisualizer(const AudioVisualizer&) = delete;
  AudioVisualizer& operator=(const AudioVisualizer&) = delete;

  // Nothing until N samples have gathered; then exactly B levels (band 0 the
  // lowest) and the buffer is emptied.
  std::optional<std::vector<float>> feed(std::span<const float> samples);

  // [start, end) FFT bin ranges of the bands.
  const std::vector<std::pair<std::size_t, std::size_t>>& bands() const noexcept;

  // Levels before the smoothing across bands (for the last analysed window).
  const std::vector<float>& raw_levels() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::audio_toolkit
