/*
 * Scores fixed-size frames by their energy above a tracked noise floor and turns the scores into
 * voice verdicts. PredictorVad checks the frame length, rejects non-finite samples and clamps the
 * range before its predictor sees a frame. The floor carries over from frame to frame, so frames
 * must arrive in order, and reset belongs between unrelated recordings.
 */
#include "audio_toolkit/vad/predictor_vad.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace velto::audio_toolkit::vad {

float EnergyPredictor::score(std::span<const float, kPredictorFrame> frame) {
  double energy = 0.0;
  std::size_t crossings = 0;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    energy += static_cast<double>(frame[i]) * frame[i];
    // Zero counts as positive, so a silent frame has no crossings.
    if (i > 0 && ((frame[i] >= 0.0f) != (frame[i - 1] >= 0.0f))) ++crossings;
  }
  // The 1e-10 term keeps the logarithm finite: an all-zero frame gives -100 dB.
  const double db = 10.0 * std::log10(energy / frame.size() + 1e-10);
  // Noise floor: follows quiet frames quickly, loud ones slowly (a time
  // constant of about eight seconds), within -70..-35 dBFS.
  if (db < floor_db_) {
    floor_db_ = 0.5 * floor_db_ + 0.5 * db;
  } else {
    floor_db_ += 0.002 * (db - floor_db_);
  }
  floor_db_ = std::clamp(floor_db_, -70.0, -35.0);
  // The floor is updated first, so the frame is measured against a floor it has already moved. At
  // -40 dB with the floor at -60, the floor becomes -59.96, snr 19.96 and p about 0.96. An snr of
  // 12 gives exactly 0.5, the PredictorVad threshold.
  const double snr = db - floor_db_;
  double p = 1.0 / (1.0 + std::exp(-(snr - 12.0) / 2.5));
  // Frames quieter than -55 dBFS are never speech.
  if (db < -55.0) p = std::min(p, 0.05);
  // Noise-like frames: many zero crossings.
  const double zcr = static_cast<double>(crossings) / static_cast<double>(frame.size() - 1);
  // The factor falls from 1 at a rate of 0.5 to 0 at 0.75; a rate of 0.6 multiplies p by 0.6.
  if (zcr > 0.5) p *= std::max(0.0, 1.0 - (zcr - 0.5) * 4.0);
  return static_cast<float>(std::clamp(p, 0.0, 1.0));
}

void EnergyPredictor::reset() { floor_db_ = -60.0; }

PredictorVad::PredictorVad() : PredictorVad(std::make_unique<EnergyPredictor>()) {}

PredictorVad::PredictorVad(std::unique_ptr<FramePredictor> predictor)
    : predictor_(std::move(predictor)) {}

// Callers must pass exactly kPredictorFrame samples. The whole frame is checked before scoring,
// because a NaN reaching EnergyPredictor would stay in its noise floor until reset.
std::expected<float, VadError> PredictorVad::score(std::span<const float> frame) {
  bool inside = true;
  for (float x : frame) {
    if (!std::isfinite(x)) {
      return std::unexpected(VadError{"the predictor VAD was given a non-finite sample"});
    }
    if (x < -1.0f || x > 1.0f) inside = false;
  }
  if (inside) return predictor_->score(frame.first<kPredictorFrame>());
  // Clamping goes to a scratch copy, since the caller's samples are read-only.
  for (std::size_t i = 0; i < kPredictorFrame; ++i) scratch_[i] = std::clamp(frame[i], -1.0f, 1.0f);
  return predictor_->score(std::span<const float, kPredictorFrame>(scratch_));
}

PushResult PredictorVad::push_frame(std::span<const float> frame) {
  auto voice = is_voice(frame);
  if (!voice) return std::unexpected(std::move(voice.error()));
  return *voice ? frame : std::span<const float>{};
}

std::expected<bool, VadError> PredictorVad::is_voice(std::span<const float> frame) {
  if (frame.size() != kPredictorFrame) {
    return std::unexpected(VadError{"expected " + std::to_string(kPredictorFrame) +
                                    " samples, got " + std::to_string(frame.size())});
  }
  auto s = score(frame);
  if (!s) return std::unexpected(std::move(s.error()));
  return *s >= kThreshold;
}

void PredictorVad::reset() { predictor_->reset(); }

std::expected<std::vector<float>, VadError> PredictorVad::frame_probabilities(
    std::span<const float> samples) {
  if (samples.size() % kPredictorFrame != 0) {
    return std::unexpected(VadError{"expected whole " + std::to_string(kPredictorFrame) +
                                    "-sample frames, got " + std::to_string(samples.size()) +
                                    " samples"});
  }
  std::vector<float> out;
  out.reserve(samples.size() / kPredictorFrame);
  // If a later frame fails, the scores so far are dropped, but the predictor keeps the state those
  // frames left.
  for (std::size_t off = 0; off < samples.size(); off += kPredictorFrame) {
    auto s = score(samples.subspan(off, kPredictorFrame));
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(*s);
  }
  return out;
}

}  // namespace velto::audio_toolkit::vad
