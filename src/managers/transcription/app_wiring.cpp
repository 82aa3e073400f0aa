/*
 * Builds the engine supervisor and joins it with the model registry and the shell into a
 * TranscriptionManager. The supervisor is made either ahead of time by EarlyEngine or on the spot
 * by create_for_app, in both cases through make_supervisor.
 */
#include "managers/transcription/app_wiring.hpp"

namespace velto::transcription {

namespace {

std::unique_ptr<engine_supervisor::EngineSupervisor> make_supervisor(const AppWiring& wiring) {
  engine_supervisor::SupervisorConfig sc;
  sc.gpu_allowed = !(wiring.is_arm64_host && wiring.is_arm64_host());
  sc.worker.executable = wiring.worker_executable;
  sc.keep_device_worker = wiring.keep_device_worker;
  return engine_supervisor::EngineSupervisor::spawn_engine_thread(sc);
}

}  // namespace

EarlyEngine::EarlyEngine(const AppWiring& wiring) : supervisor_(make_supervisor(wiring)) {
  // The thread holds a plain pointer, so take() may hand over ownership while the listing runs, as
  // long as the supervisor itself lives until the join.
  if (wiring.keep_device_worker) listing_ = std::thread([s = supervisor_.get()] { (void)s->list_devices(); });
}

EarlyEngine::~EarlyEngine() {
  if (listing_.joinable()) listing_.join();
}

std::shared_ptr<TranscriptionManager> create_for_app(const platform::shell::AppHandle& app,
                                                     std::shared_ptr<model::ModelManager> models, AppWiring wiring,
                                                     std::unique_ptr<engine_supervisor::EngineSupervisor> supervisor) {
  // Held weakly, so the manager does not keep the shell alive; events after its end are dropped.
  std::weak_ptr<platform::shell::Shell> weak = app.shell_ptr();
  // Members are initialised in written order: make_supervisor reads is_arm64_host before the last
  // line moves it away.
  TranscriptionDeps d{
      .engine = supervisor_engine(supervisor ? std::move(supervisor) : make_supervisor(wiring)),
      .models = std::move(models),
      .emit =
          [weak](std::string_view event, const std::string& payload) {
            if (auto s = weak.lock()) s->emit(event, payload);
          },
      .recording_active = [] { return false; },
      .raise_load_notice = [](const std::string&) {},
      .dismiss_model_notices = [] {},
      .is_arm64_host = std::move(wiring.is_arm64_host),
  };
  return TranscriptionManager::create(std::move(d));
}

}  // namespace velto::transcription
