// WAV recordings: writing 16 kHz mono 16-bit PCM files with an exact 44-byte
// header, reading WAV headers back, and checking a written recording.
//
// Log target: "velto_app_lib::audio_toolkit::audio::utils".
//
// Limits of the format: both size fields are unsigned 32-bit, so a recording
// whose data would not fit them (more than kMaxWavSamples samples) is refused
// before the file is touched. The check of a written recording also requires
// the file to hold every sample byte its header announces.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace velto::audio_toolkit::wav {

// A failure: the file system's text, or "Ill-formed WAVE file: {reason}",
// or one of the texts named below.
struct WavError {
  std::string message;
};

// The most samples a 16-bit mono file can describe: 36 + data bytes must fit
// in 32 bits and the data is whole samples.
inline constexpr std::uint64_t kMaxWavSamples = (0xFFFFFFFFull - 36) / 2;

// Converts one sample to 16-bit PCM: x * 32767 in single precision, clamped
// to -32768..32767, truncated toward zero; NaN gives 0.
std::int16_t to_pcm16(float x) noexcept;

// Writes `samples` (16 kHz mono) to `path`, created or truncated; when it
// returns success the file's bytes and its name are on the disk (flushed),
// so a history entry may point at it. Errors: the file system's text, or
// "too much audio for a WAV file: {n} samples (at most 2147483629)" before
// anything is created. Logs "Saved WAV file: {path:?}" at debug level.
std::expected<void, WavError> write_wav(const std::string& path, std::span<const float> samples);

enum class SampleFormat { Int, Float };

struct WavSpec {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  SampleFormat sample_format = SampleFormat::Int;
};

// A WAV file opened for reading behind an 8 KiB buffer (or read in place from
// memory), positioned at the first sample.
class WavReader {
 public:
  // Parses "RIFF", "WAVE" and the chunks up to "data" ("fmt " must come
  // before it). Errors: the file system's text (a directory or FIFO is
  // refused without blocking), or "Ill-formed WAVE file: " + one of "no RIFF
  // tag found", "no WAVE tag found", "missing fmt chunk", "invalid fmt chunk
  // size", "file contains zero channels", "sample rate is 0", "bits per
  // sample is 0", "block align does not match the channels and sample
  // size", "data chunk length is not a multiple of sample size", "invalid
  // data chunk length"; "Unsupported WAVE file: ..." for formats other than
  // integer PCM and IEEE float.
  static std::expected<WavReader, WavError> open(const std::string& path);
  // The same reader over a WAV file held in memory; `bytes` must outlive the
  // reader. Same errors, less the file system's; file_size() is bytes.size().
  static std::expected<WavReader, WavError> open_memory(std::span<const std::uint8_t> bytes);

  WavReader(WavReader&&) noexcept;
  WavReader& operator=(WavReader&&) noexcept;
  ~WavReader();

  const WavSpec& spec() const noexcept;
  // Samples announced by the header (all channels), data length / bytes per
  // sample.
  std::uint32_t len() const noexcept;
  // Data bytes announced by the header.
  std::uint32_t data_bytes() const noexcept;
  // Offset of the first data byte in the file.
  std::uint64_t data_offset() const noexcept;
  // Size of the file on disk when it was opened.
  std::uint64_t file_size() const noexcept;

  // The next sample as a signed 16-bit integer (8-bit files are re-centred),
  // or nothing after the last announced sample. Errors: "sample has more
  // bits than the destination type" for wider or float files, the file
  // system's text, "unexpected end of file" when the data stops early.
  std::expected<std::optional<std::int16_t>, WavError> read_sample_i16();
  // The next samples in a block, as read_sample_i16 reads them one by one:
  // fills up to out.size() samples and returns how many, 0 after the last
  // announced sample. Same errors.
  std::expected<std::size_t, WavError> read_i16(std::span<std::int16_t> out);
  // len() bounded by the bytes the file really holds after the data offset:
  // what a reader may reserve room for (a header can announce 2 GiB in a
  // 44-byte file).
  std::uint32_t len_on_disk() const noexcept;

 private:
  struct Impl;
  explicit WavReader(std::unique_ptr<Impl> impl) noexcept;
  // Reads the header from a source set up by open or open_memory.
  static std::expected<WavReader, WavError> parse(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// wav::open_reader: WavReader::open.
std::expected<WavReader, WavError> open_reader(const std::string& path);

// Checks a written recording: the header parses, announces exactly
// `expected_count` samples ("WAV sample count mismatch: expected {}, got
// {}"), and the file holds all of their bytes ("WAV file is truncated:
// header announces {} data bytes, file holds {}").
std::expected<void, WavError> read_wav_checked(const std::string& path,
                                               std::uint64_t expected_count);
// The same check of a recording held in memory.
std::expected<void, WavError> read_wav_checked(std::span<const std::uint8_t> bytes,
                                               std::uint64_t expected_count);

}  // namespace velto::audio_toolkit::wav
