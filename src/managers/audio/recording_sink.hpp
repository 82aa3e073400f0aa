#pragma once
// The application's end of one recording.
//
// The capture engine hands every 16 kHz mono chunk to on_chunk on its
// delivery thread. For each chunk the sink signals the first audio once,
// notes whether anything but exact zeros arrived, feeds the level meter
// (16 bands, passed to the level callback), gates the audio through the
// recording detector when detection is on (a detector error keeps the chunk
// whole: gating fails open) and hands what it kept to the sample callback.
// finish() gives back the kept samples, the lent detector and the silence
// verdict; drop_parts() gives back only the detector.
//
// The kept samples live in a KeptSamples that the sink shares: the
// recording manager copies them while a stop waits on the capture engine.
//
// Log target: "velto_app_lib::audio_toolkit::audio::sink".

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "audio_toolkit/vad/smoothed_vad.hpp"
#include "audio_toolkit/visualizer/visualizer.hpp"
#include "managers/audio/first_audio.hpp"
#include "velto-recorder/sink/sink.hpp"

namespace velto::managers::audio {

inline constexpr std::string_view kSinkLogTarget = "velto_app_lib::audio_toolkit::audio::sink";

using RecordingVad = audio_toolkit::vad::RecordingVad;
using LevelCallback = std::function<void(std::vector<float>)>;
using SampleCallback = std::function<void(std::span<const float>)>;

enum class VadMode : std::uint8_t { Off = 0, Normal = 1, Streaming = 2 };

// The samples one recording has kept so far. The sink adds to them on the
// capture engine's delivery thread; any thread may copy them meanwhile.
class KeptSamples {
 public:
  KeptSamples();
  void append(std::span<const float> run);
  std::vector<float> copy() const;
  // Moves the samples out; the list is empty afterwards.
  std::vector<float> take();

 private:
  mutable std::mutex mu_;
  std::vector<float> samples_;
};

class RecordingSink final : public recorder::RecordingSink {
 public:
  struct Finished {
    std::vector<float> samples;
    RecordingVad vad;
    bool all_silent = false;
  };

  RecordingSink(RecordingVad vad, VadMode mode, std::shared_ptr<const LevelCallback> level_callback,
                std::shared_ptr<const SampleCallback> sample_callback, FirstAudioSender first_audio,
                std::shared_ptr<KeptSamples> kept = nullptr);

  // Where the kept samples are (a new list unless one was given).
  const std::shared_ptr<KeptSamples>& kept() const { return kept_; }

  void on_chunk(const recorder::AudioChunk& chunk) override;

  Finished finish() &&;
  RecordingVad drop_parts() &&;

 private:
  void keep(std::span<const float> run);

  FirstAudioSender first_audio_;
  bool first_audio_consumed_ = false;
  audio_toolkit::AudioVisualizer visualizer_;
  std::shared_ptr<KeptSamples> kept_;
  RecordingVad vad_;
  std::shared_ptr<const LevelCallback> level_callback_;
  std::shared_ptr<const SampleCallback> sample_callback_;
  bool saw_nonzero_ = false;
  VadMode mode_;
};

}  // namespace velto::managers::audio
