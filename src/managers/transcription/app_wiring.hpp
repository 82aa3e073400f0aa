#pragma once
// Creating the TranscriptionManager of the headless commands: the engine
// supervisor's thread (GPU allowed unless the build runs under ARM64
// emulation), events through the shell's emit and the settings store. The
// headless commands have no recording manager and no notice list: no
// recording is ever in progress, and a model that fails to load is reported
// by the command itself.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "managers/model/model_manager.hpp"
#include "managers/transcription/manager.hpp"
#include "platform/shell/shell.hpp"

namespace velto::transcription {

struct AppWiring {
  // Whether the process runs an x64 build under ARM64 emulation.
  std::function<bool()> is_arm64_host;
  // The worker executable; empty: this executable.
  std::string worker_executable;
  // The worker that lists the compute devices serves the next model load
  // (see engine_supervisor::SupervisorConfig::keep_device_worker).
  bool keep_device_worker = false;
};

// The engine supervisor made ahead of the rest of the set-up. With
// keep_device_worker its device listing, which starts the worker that will
// then load the model, begins at once on a thread of its own, so the
// worker's start overlaps the work that comes before the first load.
class EarlyEngine {
 public:
  explicit EarlyEngine(const AppWiring& wiring);
  EarlyEngine(const EarlyEngine&) = delete;
  EarlyEngine& operator=(const EarlyEngine&) = delete;
  // Waits for the listing; the supervisor goes with it unless taken.
  ~EarlyEngine();

  // The supervisor for create_for_app (once). The listing may still run: it
  // ends before this object does, which the caller keeps until the manager
  // holds the supervisor.
  std::unique_ptr<engine_supervisor::EngineSupervisor> take() { return std::move(supervisor_); }

 private:
  std::unique_ptr<engine_supervisor::EngineSupervisor> supervisor_;
  std::thread listing_;
};

// `supervisor`: one made by EarlyEngine; null makes it here.
std::shared_ptr<TranscriptionManager> create_for_app(
    const platform::shell::AppHandle& app, std::shared_ptr<model::ModelManager> models, AppWiring wiring = {},
    std::unique_ptr<engine_supervisor::EngineSupervisor> supervisor = nullptr);

}  // namespace velto::transcription
