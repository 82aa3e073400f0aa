// libFuzzer target: the WAV reader and the recording check on arbitrary
// bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "audio_toolkit/audio/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/velto-fuzz-wav-" + std::to_string(::getpid()) + ".wav";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  namespace wav = velto::audio_toolkit::wav;
  if (auto reader = wav::open_reader(path)) {
    for (int i = 0; i < 100000; ++i) {
      auto s = reader->read_sample_i16();
      if (!s || !*s) break;
    }
  }
  (void)wav::read_wav_checked(path, size / 2);
  return 0;
}
