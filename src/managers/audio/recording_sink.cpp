/*
 * Turns the chunks of one recording into kept samples, level readings and a silence verdict. The
 * constructor prepares the lent detector, each chunk then passes through metering and optional
 * gating into the shared KeptSamples, and finish or drop_parts ends the sink by moving the
 * detector out. KeptSamples has its own lock because readers may copy while chunks still arrive.
 */
#include "managers/audio/recording_sink.hpp"

#include <algorithm>
#include <utility>

#include "logging/log.hpp"

namespace velto::managers::audio {

// About a minute of audio before the list has to grow.
KeptSamples::KeptSamples() { samples_.reserve(16000 * 60); }

void KeptSamples::append(std::span<const float> run) {
  std::lock_guard lk(mu_);
  samples_.insert(samples_.end(), run.begin(), run.end());
}

std::vector<float> KeptSamples::copy() const {
  std::lock_guard lk(mu_);
  return samples_;
}

std::vector<float> KeptSamples::take() {
  std::lock_guard lk(mu_);
  // The exchange guarantees an empty list afterwards, which a plain move would not promise.
  return std::exchange(samples_, {});
}

RecordingSink::RecordingSink(RecordingVad vad, VadMode mode, std::shared_ptr<const LevelCallback> level_callback,
                             std::shared_ptr<const SampleCallback> sample_callback, FirstAudioSender first_audio,
                             std::shared_ptr<KeptSamples> kept)
    : first_audio_(std::move(first_audio)),
      visualizer_(16000, 512, 16, 400.0f, 4000.0f),
      kept_(kept ? std::move(kept) : std::make_shared<KeptSamples>()),
      vad_(std::move(vad)),
      level_callback_(std::move(level_callback)),
      sample_callback_(std::move(sample_callback)),
      mode_(mode) {
  // The detector is borrowed, so its hangover is set for this mode and its state reset before the
  // first chunk; otherwise an earlier use could affect this recording.
  if (mode_ != VadMode::Off && vad_.detector) {
    vad_.detector->set_hangover(mode_ == VadMode::Streaming ? vad_.streaming_hangover_frames : vad_.hangover_frames);
    vad_.detector->reset();
  }
}

void RecordingSink::keep(std::span<const float> run) {
  if (run.empty()) return;
  kept_->append(run);
  // Both the pointer and the function it holds may be empty. The run is already in the list when
  // the callback sees it.
  if (sample_callback_ && *sample_callback_) (*sample_callback_)(run);
}

void RecordingSink::on_chunk(const recorder::AudioChunk& chunk) {
  if (!first_audio_consumed_) {
    first_audio_consumed_ = true;
    first_audio_.send();
  }
  const std::size_t channels = chunk.channels == 0 ? 1 : chunk.channels;
  // With 512 samples, 300 frames and 2 channels, the silence check examines min(512, 600) = 512
  // samples, while the meter gets min(512, 300) = 300.
  const std::size_t examined = std::min(chunk.samples.size(), chunk.frames * channels);
  const std::size_t real = std::min(chunk.samples.size(), chunk.frames);
  // One nonzero sample settles the verdict, so later chunks skip the scan.
  if (!saw_nonzero_) {
    for (std::size_t i = 0; i < examined; ++i) {
      // NaN compares unequal to zero; -0.0 compares equal.
      if (!(chunk.samples[i] == 0.0f)) {
        saw_nonzero_ = true;
        break;
      }
    }
  }
  if (auto levels = visualizer_.feed(chunk.samples.first(real))) {
    if (level_callback_ && *level_callback_) (*level_callback_)(std::move(*levels));
  }
  if (mode_ != VadMode::Off && vad_.detector) {
    auto kept = vad_.detector->push_frame(chunk.samples);
    if (kept) {
      keep(*kept);
    } else {
      // Detection never stops a recording: the chunk goes in whole.
      keep(chunk.samples);
    }
  } else {
    keep(chunk.samples.first(real));
  }
}

RecordingSink::Finished RecordingSink::finish() && {
  if (mode_ != VadMode::Off && vad_.detector) {
    if (auto tail = vad_.detector->withheld_tail();
        tail && log::enabled(log::Level::Debug, kSinkLogTarget)) {
      const std::size_t f = vad_.detector->frame_size();
      // At 16 kHz, 10 frames of 480 samples are logged as 10 * 480 * 1000 / 16000 = 300 ms. The
      // tail is only reported here, not added to the kept samples.
      log::debug(kSinkLogTarget,
                 "VAD at stop: withheld tail {} frames (~{}ms, {} voiced), in_speech={}, onset_counter={}, "
                 "hangover_counter={}",
                 tail->frames, tail->frames * f * 1000 / 16000, tail->voiced, tail->in_speech, tail->onset_counter,
                 tail->hangover_counter);
    }
  }
  Finished out;
  // A recording that received no chunk at all is not reported as silent.
  out.all_silent = first_audio_consumed_ && !saw_nonzero_;
  // This empties the shared list, so a copy made through another holder afterwards finds nothing.
  out.samples = kept_->take();
  out.vad = std::move(vad_);
  first_audio_ = FirstAudioSender{};
  return out;
}

// Samples already kept are not taken; they stay in the list for as long as someone shares it.
RecordingVad RecordingSink::drop_parts() && {
  first_audio_ = FirstAudioSender{};
  return std::move(vad_);
}

}  // namespace velto::managers::audio
