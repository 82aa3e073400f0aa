/*
 * Reserves a free name by creating an empty file, then lets the WAV writer fill that path.
 * Failures of either step come back as text.
 */
#include "managers/audio/recording_file.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "audio_toolkit/audio/wav.hpp"
#include "utils/files.hpp"

namespace velto::managers::audio {

std::expected<std::filesystem::path, std::string> save_recording_exclusive(const std::filesystem::path& folder,
                                                                           std::string_view stem,
                                                                           std::span<const float> samples) {
  // The stem becomes part of a file name, so one such as "a/b" is refused before it can point into
  // another folder.
  if (stem.empty() || stem.find('/') != std::string_view::npos || stem == "." || stem == "..")
    return std::unexpected(fmt::format("invalid recording name: {:?}", std::string(stem)));
  // Mode 0600 gives access to the owner alone.
  auto made = utils::create_exclusive_file(folder, stem, ".wav", 10000, 0600);
  if (!made) {
    const int e = made.error().error;
    if (e == EEXIST) return std::unexpected(fmt::format("no free file name for {:?}", std::string(stem)));
    return std::unexpected(fmt::format("{} (os error {})", std::strerror(e), e));
  }
  // The name is ours now; the writer fills the empty file we created.
  if (auto w = audio_toolkit::wav::write_wav(made->string(), samples); !w) {
    // With an error_code, remove does not throw on a failed removal, so the writer's message still
    // reaches the caller.
    std::error_code ec;
    std::filesystem::remove(*made, ec);
    return std::unexpected(w.error().message);
  }
  return *made;
}

}  // namespace velto::managers::audio
