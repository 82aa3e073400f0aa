#pragma once
// The dictation's Recorder over the program's AudioRecordingManager.
//
// The manager advances its own counters: stop_recording moves the recording
// token on, cancel_recording moves the token and the cancel generation on.
// The dictation's own advances therefore map to: the recording counter's
// advance to advance_recording_token(); the operation counter's advance to
// nothing (the cancel's call of cancel_recording, which follows it, does it).

#include <memory>

#include "actions/ports.hpp"
#include "managers/audio/manager.hpp"

namespace velto::actions::wiring {

class ManagerRecorder final : public Recorder {
 public:
  explicit ManagerRecorder(std::shared_ptr<managers::audio::AudioRecordingManager> m) : m_(std::move(m)) {}

  bool is_recording() override { return m_->is_recording(); }
  std::expected<RecordingAccepted, RecorderError> try_start_recording(std::string_view binding_id,
                                                                     int vad_mode) override;
  std::optional<std::vector<float>> stop_recording(std::string_view binding_id, std::uint64_t operation_id) override {
    return m_->stop_recording(binding_id, operation_id);
  }
  std::optional<std::vector<float>> samples_so_far(std::string_view binding_id) override {
    return m_->samples_so_far(binding_id);
  }
  void cancel_recording() override { m_->cancel_recording(); }
  std::expected<void, std::string> preload_vad() override;
  void apply_mute() override { m_->apply_mute(); }
  void remove_mute() override { m_->remove_mute(); }
  bool digital_silence() override { return m_->last_recording_silent(); }
  std::uint64_t recording_counter() override { return m_->recording_token(); }
  void advance_recording_counter() override { m_->advance_recording_token(); }
  std::uint64_t operation_counter() override { return m_->cancel_generation(); }
  void advance_operation_counter() override {}

 private:
  std::shared_ptr<managers::audio::AudioRecordingManager> m_;
};

}  // namespace velto::actions::wiring
