// The Silero detector's session backed by the speech engine binding: a
// VadSession over velto::engine::VadSession (the model loaded on the CPU in
// this process; calls serialised by the binding's model lock).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "audio_toolkit/vad/create.hpp"

namespace velto::audio_toolkit::vad {

// VadSession::create through the engine binding. Errors are the binding's
// texts ("threshold must be between 0.0 and 1.0", "Failed to load VAD model:
// ...", ...).
std::expected<std::unique_ptr<VadSession>, std::string> open_engine_vad_session(
    const std::string& model_path, float threshold);

// A VadEnvironment whose sessions come from the engine binding; the resource
// resolver is the application's.
VadEnvironment engine_vad_environment(
    std::function<std::expected<std::string, std::string>(const std::string& relative)> resolver);

}  // namespace velto::audio_toolkit::vad
