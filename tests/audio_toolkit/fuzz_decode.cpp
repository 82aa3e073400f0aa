// libFuzzer target: audio file decoding on arbitrary bytes (as a WAV, an MP3
// and an extension-less file, so the probe hint varies).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "audio_toolkit/audio/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string base = "/tmp/velto-fuzz-decode-" + std::to_string(::getpid());
  static const char* const kSuffix[] = {".wav", ".mp3", ""};
  const std::string path = base + kSuffix[size % 3];
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  (void)velto::audio_toolkit::decode::decode_audio_file(path);
  std::remove(path.c_str());
  return 0;
}
