#pragma once
// FLAC encoding in memory (libFLAC): a standard stream with STREAMINFO
// (total samples and the MD5 of the audio) filled in, fixed blocks of 4096
// samples per channel, 16 bits per sample, compression level 5 otherwise.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace velto::improve {

inline constexpr unsigned kFlacBlockSize = 4096;

// `samples` interleaved as `channels` channels at `sample_rate`. The error is
// the encoder's own text.
std::expected<std::string, std::string> encode_flac(std::span<const std::int16_t> samples, unsigned channels,
                                                    unsigned sample_rate);

}  // namespace velto::improve
