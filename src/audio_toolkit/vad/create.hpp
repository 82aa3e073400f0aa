// Building detectors for a VadBackend.
#pragma once

#include <functional>
#include <memory>

#include "audio_toolkit/vad/silero_vad.hpp"
#include "audio_toolkit/vad/smoothed_vad.hpp"

namespace velto::audio_toolkit::vad {

// The relative resource path of the voice-activity model behind the
// "silero" back end: our engine's own VAD model file, written at build time.
inline constexpr const char* kSileroModelPath = "resources/velto-vad.gguf";

// What creation needs from the application: the shell's resource path
// resolver and the engine binding's VAD session constructor
// (VadSession::create: model path, threshold).
struct VadEnvironment {
  std::function<std::expected<std::string, std::string>(const std::string& relative)>
      resolve_resource;
  std::function<std::expected<std::unique_ptr<VadSession>, std::string>(const std::string& path,
                                                                          float threshold)>
      open_session;
};

// Predictor: a new PredictorVad. Silero: "Failed to resolve VAD path: {}" or
// "Failed to create SileroVad: {}" (also when the environment lacks either
// function).
std::expected<std::unique_ptr<RawVoiceActivityDetector>, VadError> create_detector(
    VadBackend backend, const VadEnvironment& env);

std::expected<std::unique_ptr<SmoothedVad>, VadError> create_smoothed(VadBackend backend,
                                                                      const VadEnvironment& env);

}  // namespace velto::audio_toolkit::vad
