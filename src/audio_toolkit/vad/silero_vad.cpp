/*
 * Adapts an engine session to the raw detector interface. Single-frame calls and batches both go
 * through frame_probabilities, which checks the input, feeds the session and checks the number of
 * results. Every successful feed moves the session's stream on, so passing one frame to both
 * push_frame and is_voice feeds it twice.
 */
#include "audio_toolkit/vad/silero_vad.hpp"

#include <cstdint>
#include <string>

namespace velto::audio_toolkit::vad {

// The session must not be null. The frame size is read through session_, which is declared first
// and so already holds the moved pointer.
SileroVad::SileroVad(std::unique_ptr<VadSession> session)
    : session_(std::move(session)), frame_size_(session_->frame_size()) {}

PushResult SileroVad::push_frame(std::span<const float> frame) {
  auto voice = is_voice(frame);
  if (!voice) return std::unexpected(std::move(voice.error()));
  return *voice ? frame : std::span<const float>{};
}

std::expected<bool, VadError> SileroVad::is_voice(std::span<const float> frame) {
  if (frame.size() != frame_size_) {
    return std::unexpected(VadError{"expected " + std::to_string(frame_size_) + " samples, got " +
                                    std::to_string(frame.size())});
  }
  auto p = frame_probabilities(frame);
  if (!p) return std::unexpected(std::move(p.error()));
  // The comparison is strict: a probability equal to kThreshold is not voice.
  return !p->empty() && p->front() > kThreshold;
}

void SileroVad::reset() { (void)session_->reset(); }

std::expected<std::vector<float>, VadError> SileroVad::frame_probabilities(
    std::span<const float> samples) {
  // The zero test comes first because a modulo by zero is undefined.
  if (frame_size_ == 0 || samples.size() % frame_size_ != 0) {
    return std::unexpected(VadError{"expected whole " + std::to_string(frame_size_) +
                                    "-sample frames, got " + std::to_string(samples.size()) +
                                    " samples"});
  }
  constexpr std::size_t kMaxFeed = 2147483647;
  // Checked before feeding, so an oversized batch leaves the stream where it was.
  if (samples.size() > kMaxFeed) {
    return std::unexpected(VadError{"Silero VAD error: invalid argument: " +
                                    std::to_string(samples.size()) +
                                    " samples exceed the largest feed of " +
                                    std::to_string(kMaxFeed)});
  }
  auto probs = session_->feed(samples);
  if (!probs) return std::unexpected(VadError{"Silero VAD error: " + probs.error()});
  const std::size_t frames = samples.size() / frame_size_;
  // Callers match probabilities to frames by position, so a differing count is an error rather
  // than a partial result.
  if (probs->size() != frames) {
    return std::unexpected(VadError{"Silero VAD returned " + std::to_string(probs->size()) +
                                    " probabilities for " + std::to_string(frames) + " frames"});
  }
  return std::move(*probs);
}

}  // namespace velto::audio_toolkit::vad
