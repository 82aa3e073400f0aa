#pragma once
// Audio output for the feedback sounds: the output devices, their mute
// state, and playing one short sound.
//
//   devices()         the output devices (PulseAudio sinks) in platform order.
//   default_device()  the id of the system's default output device.
//   muted()/set_muted() the mute switch of one output device.
//   play()            plays interleaved float samples on a device (absent:
//                     the default) and returns when they were played.
//
// Any thread may call any operation; each is bounded: listing and mute calls
// by the backing's request bound (2 s), play() by the sound's length plus
// 5 s for the device's buffer. Failures are texts for people (the callers
// log or show them).
// Backings: system() (PulseAudio, the server libpulse chooses) and the
// recording fake in platform/audio_out/fake.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto::platform::audio_out {

template <class T>
using Result = std::expected<T, std::string>;

struct OutputDevice {
  std::string id;    // the sink name
  std::string name;  // its description
  bool operator==(const OutputDevice&) const = default;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  virtual Result<std::vector<OutputDevice>> devices() = 0;
  virtual Result<std::string> default_device() = 0;
  virtual Result<bool> muted(const std::string& device) = 0;
  virtual Result<void> set_muted(const std::string& device, bool muted) = 0;
  virtual Result<void> play(const std::optional<std::string>& device, std::span<const float> samples,
                            std::uint32_t sample_rate, std::uint16_t channels) = 0;
};

// The process's PulseAudio output (connects on first use, again after the
// server went away).
std::shared_ptr<AudioOutput> system();

}  // namespace velto::platform::audio_out
