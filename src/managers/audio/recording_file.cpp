#include "managers/audio/recording_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "audio_toolkit/audio/wav.hpp"

namespace velto::managers::audio {

std::expected<std::filesystem::path, std::string> save_recording_exclusive(const std::filesystem::path& folder,
                                                                           std::string_view stem,
                                                                           std::span<const float> samples) {
  if (stem.empty() || stem.find('/') != std::string_view::npos || stem == "." || stem == "..")
    return std::unexpected(fmt::format("invalid recording name: {:?}", std::string(stem)));
  for (unsigned n = 0; n < 10000; ++n) {
    const auto name = n == 0 ? fmt::format("{}.wav", stem) : fmt::format("{}-{}.wav", stem, n);
    const auto path = folder / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
    }
    ::close(fd);
    // The name is ours now; the writer fills the empty file we created.
    if (auto w = audio_toolkit::wav::write_wav(path.string(), samples); !w) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      return std::unexpected(w.error().message);
    }
    return path;
  }
  return std::unexpected(fmt::format("no free file name for {:?}", std::string(stem)));
}

}  // namespace velto::managers::audio
