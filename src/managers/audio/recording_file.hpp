#pragma once
// Saving a recording as a WAV file without ever replacing one: the file is
// created exclusively as "<stem>.wav" in the folder, or, when that name is
// taken, "<stem>-1.wav", "<stem>-2.wav", ... (16 kHz mono 16-bit PCM).

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace velto::managers::audio {

// Returns the path written, or the file system's or the writer's text. A
// file created here whose writing fails is removed again.
std::expected<std::filesystem::path, std::string> save_recording_exclusive(const std::filesystem::path& folder,
                                                                           std::string_view stem,
                                                                           std::span<const float> samples);

}  // namespace velto::managers::audio
