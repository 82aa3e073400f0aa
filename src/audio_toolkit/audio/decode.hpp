// Audio file decoding: any supported audio or video file to 16 kHz mono
// 32-bit float samples, decoded whole into memory on the calling thread.
//
// Containers: ADTS (raw AAC), AIFF, WAVE, MPEG audio, ISO base media (MP4,
// M4A, MOV, ...), Matroska/WebM, Ogg and native FLAC, read by FFmpeg's
// libavformat through our own I/O callbacks over a file we opened or a block
// of memory (the path is never interpreted as a URL, and nested files are
// never opened). Codecs:
// AAC, Microsoft and IMA-WAV ADPCM, ALAC, FLAC, MPEG Layer 3, Vorbis, Opus
// (libopus where FFmpeg has it) and 20 PCM forms, decoded by libavcodec.
// MPEG Layers 1 and 2 are recognised but refused. The resampling to 16 kHz
// is ours (velto_resample: 1024-frame calls, four FFT blocks aimed at per
// call; the resampler's delay is dropped from the start and the output is
// cut to exactly ceil(frames * 16000 / rate) samples).
//
// Bounds: only regular files are opened (a FIFO, device or directory is
// refused without blocking); audio longer than 279 minutes is refused once
// that much has been decoded, before memory runs out; sample rates above
// 768 kHz are refused by the resampler.
//
// FFmpeg is not linked: its libraries (libavutil, libavcodec, libavformat,
// of the major versions the build's headers declare) are opened on the
// first decode (utils/shared_library.hpp), once for the program's life; when
// one of them or one of its functions is missing, every decode fails with
// the reason.
//
// Log target: "velto_app_lib::audio_toolkit::audio::decode". FFmpeg's own
// console logging is silenced on first use.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velto::audio_toolkit::decode {

// The longest audio accepted, in minutes.
inline constexpr unsigned kMaxMinutes = 279;

struct DecodeError {
  std::string message;               // one of the texts below
  std::optional<std::string> cause;  // for "Failed to open {}" and FFmpeg's loading

  // The message followed by ": cause" when there is a cause.
  std::string full() const;
};

// Texts: "Failed to open {path}" (cause: the system's text), "Failed to load
// {library}" and "Failed to find {function} in {library}" (cause: the dynamic
// loader's text), "Not a supported audio or video file: {}", "The file has no
// audio track", "The file's audio format is not supported: {}", "Failed to
// read the file: {}", "Failed to decode the file: {}", "Failed to set up
// resampling from {} Hz: {}", "The file's sample rate changes partway
// through", "Failed to resample: {}", "The file has no audio", "The file is
// longer than 279 minutes, which is more than can be transcribed". A corrupt
// packet is skipped with the warning "Skipping an undecodable packet: {}".
std::expected<std::vector<float>, DecodeError> decode_audio_file(const std::string& path);

// The same decoding of a file held in memory. `name` stands for the file's
// path: its extension is the probe's hint, and it names the file in the log.
// Same texts, less "Failed to open {}".
std::expected<std::vector<float>, DecodeError> decode_audio_memory(std::span<const std::uint8_t> bytes,
                                                                   const std::string& name);

}  // namespace velto::audio_toolkit::decode
