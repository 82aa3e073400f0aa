/*
 * Connects the transcription manager to the engine supervisor and the voice detector to the
 * engine's own sessions. One adapter forwards the manager's load, unload, transcribe and device
 * requests to the supervisor it owns. The default voice-activity environment supplies two
 * functions: one finds a model file beside the executable, the other opens a session on such a
 * path and wraps it in the second adapter. Failures are passed back as values, with engine errors
 * turned into text for the detector.
 */
#include <filesystem>

#include "engine_supervisor/binding/binding.hpp"
#include "engine_supervisor/binding/engine_api.hpp"
#include "managers/transcription/manager.hpp"

namespace velto::transcription {

namespace {

class SupervisorEngine final : public EnginePort {
 public:
  explicit SupervisorEngine(std::unique_ptr<engine_supervisor::EngineSupervisor> s) : s_(std::move(s)) {}
  std::expected<engine::LoadedInfo, EngineFailure> request_load(engine_supervisor::ModelRequest request) override {
    return s_->request_load(std::move(request));
  }
  std::optional<std::future<void>> request_unload() override { return s_->request_unload(); }
  std::expected<engine::Transcript, EngineFailure> request_transcribe(std::uint64_t cancel_count,
                                                                      std::vector<float> samples,
                                                                      engine::RunOptions options) override {
    return s_->request_transcribe(cancel_count, std::move(samples), std::move(options));
  }
  std::uint64_t cancel_epoch() const override { return s_->cancel_epoch(); }
  std::optional<engine::LoadedInfo> loaded_info() const override { return s_->loaded_info(); }
  std::optional<std::vector<engine::DeviceInfo>> list_devices() override { return s_->list_devices(); }

 private:
  std::unique_ptr<engine_supervisor::EngineSupervisor> s_;
};

// An engine voice-activity session behind the detector's interface.
class BindingVadSession final : public audio_toolkit::vad::VadSession {
 public:
  explicit BindingVadSession(engine::VadSession s) : s_(std::move(s)) {}
  std::size_t frame_size() const override {
    // A session that reports zero or a negative frame size is presented as having frames of one
    // sample, so callers that step or divide by the size get a positive number.
    return s_.frame_size() > 0 ? static_cast<std::size_t>(s_.frame_size()) : 1;
  }
  std::expected<std::vector<float>, std::string> feed(std::span<const float> samples) override {
    auto r = s_.stream_feed(samples);
    if (!r) return std::unexpected(r.error().display());
    return std::move(r->probabilities);
  }
  // The interface allows a reset to fail, but this adapter reports success on every call.
  std::expected<void, std::string> reset() override {
    s_.stream_reset();
    return {};
  }

 private:
  engine::VadSession s_;
};

}  // namespace

// Ownership of the supervisor moves into the returned port, which destroys it when the last shared
// reference goes.
std::shared_ptr<EnginePort> supervisor_engine(std::unique_ptr<engine_supervisor::EngineSupervisor> supervisor) {
  return std::make_shared<SupervisorEngine>(std::move(supervisor));
}

audio_toolkit::vad::VadEnvironment default_vad_environment() {
  audio_toolkit::vad::VadEnvironment env;
  env.resolve_resource = [](const std::string& relative) -> std::expected<std::string, std::string> {
    // Resources are looked up relative to the executable's folder, so the process's working
    // directory has no influence on the result.
    const std::filesystem::path dir = engine::executable_dir();
    if (dir.empty()) return std::unexpected(std::string("cannot find the executable's folder"));
    std::error_code ec;
    const std::filesystem::path wanted = dir / relative;
    // The error_code overload does not throw on file system errors. An unreadable path therefore
    // ends in the same "resource not found" text as a missing one.
    if (std::filesystem::is_regular_file(wanted, ec)) return wanted.string();
    return std::unexpected("resource not found: " + wanted.string());
  };
  env.open_session = [](const std::string& path,
                        float threshold) -> std::expected<std::unique_ptr<audio_toolkit::vad::VadSession>, std::string> {
    // Backends must be initialised before a session is created; a failure there is returned and no
    // session is attempted.
    if (auto init = init_backends_once(); !init) return std::unexpected(init.error());
    auto s = engine::VadSession::create(path, threshold);
    if (!s) return std::unexpected(s.error());
    return std::make_unique<BindingVadSession>(std::move(*s));
  };
  return env;
}

}  // namespace velto::transcription
