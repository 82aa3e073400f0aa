/*
 * Smooths raw verdicts with a small state machine. Each frame is copied into a ring, judged by the
 * inner detector, then returned or withheld according to the onset and hangover counters. The
 * emitted flags ensure that no ring entry is returned twice.
 */
#include "audio_toolkit/vad/smoothed_vad.hpp"

#include <cstdio>
#include <cstdlib>

namespace velto::audio_toolkit::vad {

SmoothedVad::SmoothedVad(std::unique_ptr<RawVoiceActivityDetector> inner)
    : inner_(std::move(inner)) {
  const std::size_t f = inner_->frame_size();
  if (f == 0) {
    std::fprintf(stderr, "VAD frame size must be non-zero\n");
    std::abort();
  }
  // With 256-sample frames this gives 29 pre-roll, 29 hangover and 4 onset frames.
  preroll_frames_ = frames_for(7200, f);
  hangover_frames_ = frames_for(7200, f);
  onset_frames_ = frames_for(960, f);
}

std::size_t SmoothedVad::frame_size() const { return inner_->frame_size(); }

PushResult SmoothedVad::push_frame(std::span<const float> frame) {
  // The ring holds the current frame plus the pre-roll. The frame is stored before judging, so one
  // whose verdict fails stays as unvoiced and can still be released later.
  ring_.push_back(Entry{std::vector<float>(frame.begin(), frame.end()), false, false});
  while (ring_.size() > preroll_frames_ + 1) ring_.pop_front();

  auto verdict = inner_->is_voice(frame);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  const bool v = *verdict;
  Entry& newest = ring_.back();
  newest.voiced = v;

  if (in_speech_) {
    if (v) {
      hangover_counter_ = hangover_frames_;
      newest.emitted = true;
      return frame;
    }
    // The frame that ends speech is withheld, so it can serve as pre-roll for the next onset.
    if (hangover_counter_ == 0) {
      in_speech_ = false;
      return std::span<const float>{};
    }
    --hangover_counter_;
    newest.emitted = true;
    return frame;
  }
  if (!v) {
    onset_counter_ = 0;
    return std::span<const float>{};
  }
  ++onset_counter_;
  if (onset_counter_ < onset_frames_) return std::span<const float>{};
  in_speech_ = true;
  hangover_counter_ = hangover_frames_;
  onset_counter_ = 0;
  output_.clear();
  for (Entry& e : ring_) {
    // When speech resumes soon after ending, the ring still holds frames already returned.
    if (e.emitted) continue;
    output_.insert(output_.end(), e.samples.begin(), e.samples.end());
    e.emitted = true;
  }
  return std::span<const float>(output_);
}

// Advances the same state as push_frame, so call only one of them per frame. Hangover frames count
// as voice; frames before the onset do not.
std::expected<bool, VadError> SmoothedVad::is_voice(std::span<const float> frame) {
  auto r = push_frame(frame);
  if (!r) return std::unexpected(std::move(r.error()));
  return !r->empty();
}

std::optional<WithheldTail> SmoothedVad::withheld_tail() const {
  WithheldTail t;
  for (auto it = ring_.rbegin(); it != ring_.rend() && !it->emitted; ++it) {
    ++t.frames;
    if (it->voiced) ++t.voiced;
  }
  t.onset_counter = onset_counter_;
  t.hangover_counter = hangover_counter_;
  t.in_speech = in_speech_;
  return t;
}

// The hangover length given to set_hangover survives a reset.
void SmoothedVad::reset() {
  inner_->reset();
  ring_.clear();
  output_.clear();
  hangover_counter_ = 0;
  onset_counter_ = 0;
  in_speech_ = false;
}

RecordingVad make_recording_vad(std::unique_ptr<SmoothedVad> smoothed) {
  RecordingVad r;
  // The size must be read before the detector is moved away.
  const std::size_t f = smoothed->frame_size();
  r.hangover_frames = frames_for(7200, f);
  r.streaming_hangover_frames = frames_for(26400, f);
  r.detector = std::move(smoothed);
  return r;
}

}  // namespace velto::audio_toolkit::vad
