/*
 * Adapts the engine binding's voice-activity session to the VadSession interface: the factory
 * creates a binding session and hands it to the caller inside an owning wrapper, whose calls
 * forward to it and turn a failed feed into the error's display text.
 */
#include "engine_supervisor/vad_session/engine_vad_session.hpp"

#include "engine_supervisor/binding/binding.hpp"

namespace velto::audio_toolkit::vad {

namespace {

class EngineVadSession final : public VadSession {
 public:
  explicit EngineVadSession(velto::engine::VadSession session) : session_(std::move(session)) {}

  std::size_t frame_size() const override {
    // A zero or negative size is reported as 0; casting a negative one directly would give a huge
    // size_t.
    return session_.frame_size() > 0 ? static_cast<std::size_t>(session_.frame_size()) : 0;
  }

  std::expected<std::vector<float>, std::string> feed(std::span<const float> samples) override {
    auto r = session_.stream_feed(samples);
    if (!r) return std::unexpected(r.error().display());
    // The explicit move is needed because a member of a local is not moved implicitly on return.
    return std::move(r->probabilities);
  }

  std::expected<void, std::string> reset() override {
    session_.stream_reset();
    return {};
  }

 private:
  velto::engine::VadSession session_;
};

}  // namespace

std::expected<std::unique_ptr<VadSession>, std::string> open_engine_vad_session(
    const std::string& model_path, float threshold) {
  auto s = velto::engine::VadSession::create(model_path, threshold);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::unique_ptr<VadSession>(std::make_unique<EngineVadSession>(std::move(*s)));
}

VadEnvironment engine_vad_environment(
    std::function<std::expected<std::string, std::string>(const std::string& relative)> resolver) {
  VadEnvironment env;
  env.resolve_resource = std::move(resolver);
  env.open_session = &open_engine_vad_session;
  return env;
}

}  // namespace velto::audio_toolkit::vad
