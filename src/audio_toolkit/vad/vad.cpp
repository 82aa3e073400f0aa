/*
 * Names back ends and converts durations in samples to frame counts.
 */
#include "audio_toolkit/vad/vad.hpp"

namespace velto::audio_toolkit::vad {

std::string_view display_name(VadBackend backend) noexcept {
  return backend == VadBackend::Silero ? "Silero" : "Predictor";
}

std::size_t frames_for(std::size_t duration_samples, std::size_t frame_size) noexcept {
  if (frame_size == 0) return 1;
  // Rounds up: 960 samples at 256 per frame give 1215 / 256, which is 4.
  const std::size_t n = (duration_samples + frame_size - 1) / frame_size;
  return n == 0 ? 1 : n;
}

}  // namespace velto::audio_toolkit::vad
