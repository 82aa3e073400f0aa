#pragma once
// Creating the application's TranscriptionManager: the engine supervisor's
// thread (GPU allowed unless the build runs under ARM64 emulation), events
// through the shell's emit, the settings store, and the optional hooks of
// the recording manager and the notice list.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "managers/model/model_manager.hpp"
#include "managers/transcription/manager.hpp"
#include "platform/shell/shell.hpp"

namespace velto::transcription {

struct AppWiring {
  // The process runs an x64 build under ARM64 emulation (never on Linux).
  bool arm64_host = false;
  // The worker executable; empty: this executable.
  std::string worker_executable;
  // The worker that lists the compute devices serves the next model load
  // (see engine_supervisor::SupervisorConfig::keep_device_worker).
  bool keep_device_worker = false;
  // AudioRecordingManager reports a recording in progress; empty: never.
  std::function<bool()> recording_active;
  // Notice hooks of the model-load path; empty: none.
  std::function<void(const std::string& message)> raise_load_notice;
  std::function<void()> dismiss_model_notices;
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
