/*
 * Builds a raw detector for the chosen back end and, on request, wraps it in smoothing. The Silero
 * path runs in a fixed order: resolve the model path, open a session on it, check the session,
 * then hand it to the detector. Each step that fails returns its own message.
 */
#include "audio_toolkit/vad/create.hpp"

#include "audio_toolkit/vad/predictor_vad.hpp"

namespace velto::audio_toolkit::vad {

std::expected<std::unique_ptr<RawVoiceActivityDetector>, VadError> create_detector(
    VadBackend backend, const VadEnvironment& env) {
  // This back end returns before env is read, so it works with both functions unset.
  if (backend == VadBackend::Predictor) {
    return std::unique_ptr<RawVoiceActivityDetector>(std::make_unique<PredictorVad>());
  }
  if (!env.resolve_resource) {
    return std::unexpected(VadError{"Failed to resolve VAD path: no resource folder"});
  }
  auto path = env.resolve_resource(kSileroModelPath);
  if (!path) return std::unexpected(VadError{"Failed to resolve VAD path: " + path.error()});
  if (!env.open_session) {
    return std::unexpected(
        VadError{"Failed to create SileroVad: the speech engine's VAD is not available"});
  }
  auto session = env.open_session(*path, SileroVad::kThreshold);
  if (!session) return std::unexpected(VadError{"Failed to create SileroVad: " + session.error()});
  // The SileroVad constructor dereferences the session, and SmoothedVad aborts on a zero frame
  // size, so both cases become errors here.
  if (!*session || (*session)->frame_size() == 0) {
    return std::unexpected(VadError{"Failed to create SileroVad: the session has no frame size"});
  }
  return std::unique_ptr<RawVoiceActivityDetector>(std::make_unique<SileroVad>(std::move(*session)));
}

std::expected<std::unique_ptr<SmoothedVad>, VadError> create_smoothed(VadBackend backend,
                                                                      const VadEnvironment& env) {
  auto inner = create_detector(backend, env);
  if (!inner) return std::unexpected(std::move(inner.error()));
  return std::make_unique<SmoothedVad>(std::move(*inner));
}

}  // namespace velto::audio_toolkit::vad
