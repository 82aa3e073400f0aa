// libFuzzer target: the WAV reader and the recording check on arbitrary
// bytes, read from memory. The samples are read twice, one by one and in
// blocks, and both reads must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "audio_toolkit/audio/wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wav = velto::audio_toolkit::wav;
  const std::span<const std::uint8_t> bytes(data, size);
  auto one = wav::WavReader::open_memory(bytes);
  auto blocks = wav::WavReader::open_memory(bytes);
  if (one.has_value() != blocks.has_value()) std::abort();
  if (one) {
    if (one->len_on_disk() > one->len() || one->data_offset() > size) std::abort();
    // A block read fails whole where the sample reads fail part way, so the
    // samples are compared up to the first failed block; after it the
    // sample reads must fail too before the announced end.
    std::int16_t block[37];
    for (;;) {
      auto got = blocks->read_i16(block);
      if (!got) {
        for (;;) {
          auto s = one->read_sample_i16();
          if (!s) break;
          if (!*s) std::abort();
        }
        break;
      }
      if (*got == 0) {
        auto end = one->read_sample_i16();
        if (!end || *end) std::abort();
        break;
      }
      for (std::size_t i = 0; i < *got; ++i) {
        auto s = one->read_sample_i16();
        if (!s || !*s || **s != block[i]) std::abort();
      }
    }
  }
  (void)wav::read_wav_checked(bytes, size / 2);
  return 0;
}
