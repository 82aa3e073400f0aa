// SileroVad: scores frames with the Silero voice activity model, run by the
// speech engine library in this process through a VadSession.
//
// VadSession is the small interface this module needs of the engine binding;
// the application supplies the binding-backed implementation (see
// VadEnvironment in create.hpp).
#pragma once

#include <functional>
#include <memory>

#include "audio_toolkit/vad/vad.hpp"

namespace velto::audio_toolkit::vad {

// An engine voice activity session on a loaded model. Calls are serialised
// by the engine binding.
class VadSession {
 public:
  virtual ~VadSession() = default;
  // Samples per frame, as the model reports it (at least 1).
  virtual std::size_t frame_size() const = 0;
  // Feeds samples (at most 2147483647) to the session's stream; one speech
  // probability per whole frame fed, or the binding's error text (for
  // example "model busy: ...").
  virtual std::expected<std::vector<float>, std::string> feed(std::span<const float> samples) = 0;
  // Rewinds the session's stream.
  virtual std::expected<void, std::string> reset() = 0;
};

class SileroVad final : public RawVoiceActivityDetector {
 public:
  static constexpr float kThreshold = 0.3f;

  explicit SileroVad(std::unique_ptr<VadSession> session);

  // Error: "expected {F} samples, got {n}". Voice when probability > 0.3.
  PushResult push_frame(std::span<const float> frame) override;
  std::size_t frame_size() const override { return frame_size_; }
  std::expected<bool, VadError> is_voice(std::span<const float> frame) override;
  void set_hangover(std::size_t) override {}
  std::optional<WithheldTail> withheld_tail() const override { return std::nullopt; }
  // Rewinds the session; a failure is ignored.
  void reset() override;
  // Errors: "expected whole {F}-sample frames, got {n} samples"; "Silero VAD
  // error: {binding error}"; "Silero VAD returned {m} probabilities for {k}
  // frames".
  std::expected<std::vector<float>, VadError> frame_probabilities(
      std::span<const float> samples) override;

 private:
  std::unique_ptr<VadSession> session_;
  std::size_t frame_size_ = 0;
};

}  // namespace velto::audio_toolkit::vad
