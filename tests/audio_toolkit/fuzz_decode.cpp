// libFuzzer target: audio file decoding on arbitrary bytes, read from memory
// under a WAV, an MP3 and an extension-less name, so the probe hint varies.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "audio_toolkit/audio/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kNames[] = {"input.wav", "input.mp3", "input"};
  (void)velto::audio_toolkit::decode::decode_audio_memory(std::span<const std::uint8_t>(data, size),
                                                           kNames[size % 3]);
  return 0;
}
