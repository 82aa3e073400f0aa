#pragma once
// Adapters from the dictation's interfaces to the program's managers:
//
//   shared_supervisor_engine - the transcription manager's engine port over a
//                              supervisor that the live stream shares.
//   make_live_hooks          - the live stream's view of the transcription
//                              manager (language plan, Chinese script,
//                              long-form chunking, model-lost reports).
//   ManagerTranscriber       - the dictation's Transcriber: the model checks
//                              of the registry, the live stream, and batch
//                              transcription through the manager.
//   dictation_settings       - the settings a dictation reads.
//   write/verify_recording_wav - the WAV copy of a recording.
//
// The engine thread, the manager and the live stream are created by set-up;
// these classes hold shared references only.

#include <functional>
#include <memory>
#include <string_view>

#include "actions/ports.hpp"
#include "engine_supervisor/supervisor/supervisor.hpp"
#include "ipc/events/emitter.hpp"
#include "live_streaming/live.hpp"
#include "managers/transcription/manager.hpp"
#include "settings/settings.hpp"

namespace velto::actions::wiring {

std::shared_ptr<transcription::EnginePort> shared_supervisor_engine(
    std::shared_ptr<engine_supervisor::EngineSupervisor> supervisor);

// `events`: where "stream-text-event" goes.
live_streaming::LiveHooks make_live_hooks(std::shared_ptr<transcription::TranscriptionManager> manager,
                                          ipc::TypedEmitter events);

DictationSettings dictation_settings(const settings::AppSettings& s);

// Only the shortcut bindings of the whole settings record (read afresh).
settings::BindingMap get_bindings();

// The recording's WAV copy through the audio toolkit (16 kHz mono 16-bit),
// and the check that reads it back; for Outlets implementations.
std::expected<void, std::string> write_recording_wav(const std::filesystem::path& path,
                                                     std::span<const float> samples);
std::expected<void, std::string> verify_recording_wav(const std::filesystem::path& path, std::uint64_t expected);

class ManagerTranscriber final : public Transcriber {
 public:
  ManagerTranscriber(std::shared_ptr<transcription::TranscriptionManager> manager,
                     std::shared_ptr<engine_supervisor::EngineSupervisor> supervisor,
                     std::shared_ptr<live_streaming::LiveStreamer> live);

  bool initiate_model_load(bool notify_on_failure) override;
  bool model_loaded() override;
  std::expected<std::filesystem::path, std::string> model_path(const std::string& model_id) override;
  std::string describe_load_failure(const std::string& model_id, const std::string& error) override;
  bool model_supports_streaming(const std::string& model_id) override;
  void start_stream() override;
  void cancel_stream() override;
  bool stream_active() override;
  std::expected<TranscribedText, TranscribeError> transcribe_recording(std::vector<float> samples) override;
  void maybe_unload_immediately(std::string_view reason) override;
  void cancel_running() override;

 private:
  std::shared_ptr<transcription::TranscriptionManager> manager_;
  std::shared_ptr<engine_supervisor::EngineSupervisor> supervisor_;
  std::shared_ptr<live_streaming::LiveStreamer> live_;
};

}  // namespace velto::actions::wiring
