/*
 * Translates between the dictation's recorder types and the manager's: the mode goes in as the
 * manager's enum, and failures come back as the dictation's own error or as text. A successful
 * start returns a token and a separate waiter on which the caller can block until the first audio
 * arrives.
 */
#include "actions/wiring/audio_adapter.hpp"

namespace velto::actions::wiring {

namespace {
// Waits on the manager's first-audio receiver (re-armed hourly).
class ReceiverFirstSamples final : public FirstSamples {
 public:
  explicit ReceiverFirstSamples(managers::audio::FirstAudioReceiver rx) : rx_(std::move(rx)) {}
  bool wait() override {
    using Status = managers::audio::FirstAudioReceiver::Status;
    for (;;) {
      // A time-out matches neither test below, so the loop waits again; only Received or Closed
      // ends it.
      auto s = rx_.wait_for(utils::real_clock(), std::chrono::hours(1));
      if (s == Status::Received) return true;
      if (s == Status::Closed) return false;
    }
  }

 private:
  managers::audio::FirstAudioReceiver rx_;
};
}  // namespace

std::expected<RecordingAccepted, RecorderError> ManagerRecorder::try_start_recording(std::string_view binding_id,
                                                                                    int vad_mode) {
  using managers::audio::VadMode;
  // 0 gives Off, 2 gives Streaming, and any other number, such as 1, 7 or -1, gives Normal instead
  // of being rejected.
  const VadMode mode = vad_mode == 0 ? VadMode::Off : (vad_mode == 2 ? VadMode::Streaming : VadMode::Normal);
  auto r = m_->try_start_recording(binding_id, mode);
  if (!r) {
    RecorderError e;
    e.text = r.error().alternate();
    // Without a cause, e.kind stays as RecorderError initialises it and only the text tells what
    // happened.
    if (r.error().cause) {
      switch (r.error().cause->kind()) {
        case recorder::RecorderErrorKind::DeviceUnavailable: e.kind = RecorderErrorKind::DeviceUnavailable; break;
        case recorder::RecorderErrorKind::PermissionDenied: e.kind = RecorderErrorKind::PermissionDenied; break;
        default: e.kind = RecorderErrorKind::Other; break;
      }
    }
    return std::unexpected(std::move(e));
  }
  RecordingAccepted a;
  a.first_samples = std::make_shared<ReceiverFirstSamples>(std::move(r->ready));
  a.recording_counter = r->token;
  return a;
}

std::expected<void, std::string> ManagerRecorder::preload_vad() {
  auto r = m_->preload_vad();
  if (!r) return std::unexpected(r.error().alternate());
  return {};
}

}  // namespace velto::actions::wiring
