// WAV bytes for the audio toolkit tests (the temporary folder is the shared one).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace velto::test {

// A file that can't be opened gives an empty vector, the same as an empty file.
inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file; a failed open or write isn't reported to the caller.
inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Appends the low `bytes` bytes of x, lowest first, and drops the rest: 0x1234 in 2 bytes becomes
// 34 12.
inline void put_le(std::vector<std::uint8_t>& v, std::uint64_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// A plain WAV header (format tag, channels, rate, bits) followed by `data`;
// `declared` overrides the data size field.
inline std::vector<std::uint8_t> make_wav(std::uint16_t tag, std::uint16_t channels,
                                          std::uint32_t rate, std::uint16_t bits,
                                          const std::vector<std::uint8_t>& data,
                                          std::int64_t declared = -1) {
  // The chosen size also goes into the RIFF size field, so an overridden header stays consistent
  // with itself while disagreeing with the real data.
  const std::uint32_t ds = declared >= 0 ? static_cast<std::uint32_t>(declared)
                                         : static_cast<std::uint32_t>(data.size());
  // Bytes per frame, with odd bit depths rounded up to whole bytes: 12-bit stereo gives 2 * 2 = 4.
  const std::uint16_t align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
  std::vector<std::uint8_t> v = {'R', 'I', 'F', 'F'};
  // The 36 bytes are what follows this field before the data: 4 for WAVE, 24 for the format chunk
  // and 8 for the data chunk's header.
  put_le(v, 36u + ds, 4);
  for (char c : std::string("WAVEfmt ")) v.push_back(static_cast<std::uint8_t>(c));
  put_le(v, 16, 4);
  put_le(v, tag, 2);
  put_le(v, channels, 2);
  put_le(v, rate, 4);
  // Widened to 64 bits so the product can't overflow before it is cut to the 4-byte field.
  put_le(v, static_cast<std::uint64_t>(rate) * align, 4);
  put_le(v, align, 2);
  put_le(v, bits, 2);
  for (char c : std::string("data")) v.push_back(static_cast<std::uint8_t>(c));
  put_le(v, ds, 4);
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

// Interleaved float samples as 32-bit float WAV data.
inline std::vector<std::uint8_t> f32_bytes(const std::vector<float>& s) {
  // Copies the floats in memory order, which matches WAV on a little-endian machine.
  std::vector<std::uint8_t> v(s.size() * 4);
  std::memcpy(v.data(), s.data(), v.size());
  return v;
}

// Samples as 16-bit PCM WAV data.
inline std::vector<std::uint8_t> s16_bytes(const std::vector<float>& s) {
  std::vector<std::uint8_t> v;
  // Samples must lie within -1 to 1 to fit. The conversion truncates, so 0.5 becomes 16383, and
  // the unsigned cast keeps the two's complement bits of negative values.
  for (float x : s) put_le(v, static_cast<std::uint16_t>(static_cast<std::int16_t>(x * 32767.0f)), 2);
  return v;
}

inline std::vector<float> sine_wave(std::uint32_t rate, double hz, std::size_t frames,
                                    double amp = 0.5) {
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    v[i] = static_cast<float>(amp * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
  }
  return v;
}

}  // namespace velto::test
