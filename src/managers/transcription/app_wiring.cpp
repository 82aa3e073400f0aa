#include "managers/transcription/app_wiring.hpp"

namespace velto::transcription {

std::shared_ptr<TranscriptionManager> create_for_app(const platform::shell::AppHandle& app,
                                                     std::shared_ptr<model::ModelManager> models,
                                                     AppWiring wiring) {
  engine_supervisor::SupervisorConfig sc;
  sc.gpu_allowed = !wiring.arm64_host;
  sc.worker.executable = wiring.worker_executable;
  sc.keep_device_worker = wiring.keep_device_worker;
  TranscriptionDeps d;
  d.engine = supervisor_engine(engine_supervisor::EngineSupervisor::spawn_engine_thread(sc));
  d.models = std::move(models);
  std::weak_ptr<platform::shell::Shell> weak = app.shell_ptr();
  d.emit = [weak](std::string_view event, const std::string& payload) {
    if (auto s = weak.lock()) s->emit(event, payload);
  };
  d.recording_active = std::move(wiring.recording_active);
  d.raise_load_notice = std::move(wiring.raise_load_notice);
  d.dismiss_model_notices = std::move(wiring.dismiss_model_notices);
  d.arm64_host = wiring.arm64_host;
  return TranscriptionManager::create(std::move(d));
}

}  // namespace velto::transcription
