// SmoothedVad: turns a raw detector's per-frame verdicts into runs of
// speech. Speech starts on the onset-th voiced frame in a row and releases up
// to `preroll_frames` earlier frames not yet returned; after the last voiced
// frame `hangover_frames` more frames are returned and the next unvoiced one
// ends speech. Counts are in frames of the inner detector (F samples):
// pre-roll ceil(7200 / F), onset ceil(960 / F), hangover ceil(7200 / F).
#pragma once

#include <deque>
#include <memory>

#include "audio_toolkit/vad/vad.hpp"

namespace velto::audio_toolkit::vad {

class SmoothedVad final : public VoiceActivityDetector {
 public:
  // F = inner->frame_size(); F = 0 stops the program ("VAD frame size must
  // be non-zero").
  explicit SmoothedVad(std::unique_ptr<RawVoiceActivityDetector> inner);

  PushResult push_frame(std::span<const float> frame) override;
  std::size_t frame_size() const override;
  std::expected<bool, VadError> is_voice(std::span<const float> frame) override;
  void set_hangover(std::size_t frames) override { hangover_frames_ = frames; }
  std::optional<WithheldTail> withheld_tail() const override;
  void reset() override;

  std::size_t preroll_frames() const noexcept { return preroll_frames_; }
  std::size_t hangover_frames() const noexcept { return hangover_frames_; }
  std::size_t onset_frames() const noexcept { return onset_frames_; }
  bool in_speech() const noexcept { return in_speech_; }

 private:
  struct Entry {
    std::vector<float> samples;
    bool emitted = false;
    bool voiced = false;
  };
  std::deque<Entry> ring_;
  std::vector<float> output_;
  std::unique_ptr<RawVoiceActivityDetector> inner_;
  std::size_t preroll_frames_ = 1;
  std::size_t hangover_frames_ = 1;
  std::size_t onset_frames_ = 1;
  std::size_t hangover_counter_ = 0;
  std::size_t onset_counter_ = 0;
  bool in_speech_ = false;
};

// The recording manager's detector: a SmoothedVad and its two hangovers,
// ceil(7200 / F) for normal recordings and ceil(26400 / F) for streaming ones.
struct RecordingVad {
  std::unique_ptr<VoiceActivityDetector> detector;
  std::size_t hangover_frames = 1;
  std::size_t streaming_hangover_frames = 1;
};

RecordingVad make_recording_vad(std::unique_ptr<SmoothedVad> smoothed);

}  // namespace velto::audio_toolkit::vad
