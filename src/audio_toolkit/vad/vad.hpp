// Voice activity detection over 16 kHz mono frames.
//
// Two raw detectors score frames: SileroVad (the Silero model, run by the
// speech engine through a VadSession) and PredictorVad (a stateful frame
// predictor on 256-sample frames that needs no model file). SmoothedVad wraps
// a raw detector and turns its per-frame verdicts into runs of speech with an
// onset, a pre-roll and a hangover.
//
// A detector is used by one thread at a time. Spans returned by push_frame
// stay valid until the next call on the same detector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::audio_toolkit::vad {

// A detector failure: one message text.
struct VadError {
  std::string message;
};

// The raw detector chosen by the setting `vad_backend`.
enum class VadBackend : std::uint8_t { Silero = 0, Predictor = 1 };

// Name used in log records: "Silero" or "Predictor".
std::string_view display_name(VadBackend backend) noexcept;

// What SmoothedVad holds back at the end of its ring.
struct WithheldTail {
  std::size_t frames = 0;  // trailing ring entries never emitted
  std::size_t voiced = 0;  // how many of those were voiced
  std::size_t onset_counter = 0;
  std::size_t hangover_counter = 0;
  bool in_speech = false;
};

// The samples push_frame keeps: empty for none.
using PushResult = std::expected<std::span<const float>, VadError>;

class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;
  virtual PushResult push_frame(std::span<const float> frame) = 0;
  virtual std::size_t frame_size() const = 0;
  virtual std::expected<bool, VadError> is_voice(std::span<const float> frame) = 0;
  virtual void set_hangover(std::size_t frames) = 0;
  virtual std::optional<WithheldTail> withheld_tail() const = 0;
  virtual void reset() = 0;
};

class RawVoiceActivityDetector : public VoiceActivityDetector {
 public:
  // One probability per whole frame of `samples`, in order.
  virtual std::expected<std::vector<float>, VadError> frame_probabilities(
      std::span<const float> samples) = 0;
};

// ceil(duration_samples / frame_size), at least 1.
std::size_t frames_for(std::size_t duration_samples, std::size_t frame_size) noexcept;

}  // namespace velto::audio_toolkit::vad
