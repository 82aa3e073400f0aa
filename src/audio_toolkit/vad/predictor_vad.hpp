// PredictorVad: scores 256-sample frames with a stateful frame predictor.
//
// The built-in predictor (EnergyPredictor) is a small deterministic model of
// our own: it tracks a noise floor (falls quickly, rises slowly, kept within
// -70..-35 dBFS), maps the frame's energy above that floor through a logistic
// curve, and lowers the score of noise-like frames (a zero-crossing rate above
// one half). It needs no model file; the settings call it experimental.
#pragma once

#include <array>
#include <memory>

#include "audio_toolkit/vad/vad.hpp"

namespace velto::audio_toolkit::vad {

inline constexpr std::size_t kPredictorFrame = 256;

// Scores one 256-sample frame (samples within -1..1) between 0 and 1; keeps
// state between frames until reset.
class FramePredictor {
 public:
  virtual ~FramePredictor() = default;
  virtual float score(std::span<const float, kPredictorFrame> frame) = 0;
  virtual void reset() = 0;
};

class EnergyPredictor final : public FramePredictor {
 public:
  float score(std::span<const float, kPredictorFrame> frame) override;
  void reset() override;

 private:
  double floor_db_ = -60.0;
};

class PredictorVad final : public RawVoiceActivityDetector {
 public:
  static constexpr float kThreshold = 0.5f;

  PredictorVad();  // with an EnergyPredictor
  explicit PredictorVad(std::unique_ptr<FramePredictor> predictor);

  // Errors: "expected 256 samples, got {n}"; a non-finite sample gives
  // "the predictor VAD was given a non-finite sample".
  PushResult push_frame(std::span<const float> frame) override;
  std::size_t frame_size() const override { return kPredictorFrame; }
  std::expected<bool, VadError> is_voice(std::span<const float> frame) override;
  void set_hangover(std::size_t) override {}
  std::optional<WithheldTail> withheld_tail() const override { return std::nullopt; }
  void reset() override;
  // Error: "expected whole 256-sample frames, got {n} samples".
  std::expected<std::vector<float>, VadError> frame_probabilities(
      std::span<const float> samples) override;

 private:
  std::expected<float, VadError> score(std::span<const float> frame);

  std::unique_ptr<FramePredictor> predictor_;
  std::array<float, kPredictorFrame> scratch_{};
};

}  // namespace velto::audio_toolkit::vad
