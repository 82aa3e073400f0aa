// Long-form chunking: cutting long 16 kHz mono audio into chunks of 5 to 40 s
// at pauses found by a raw voice activity detector, and joining the chunks'
// texts.
//
// Positions are absolute sample indices from the first sample pushed. While
// more than 45 s are pending, each push scores the new whole frames and cuts
// chunks, preferring a long pause about 30 s after the current start; the
// rest is cut the same way by finish(). A detector that cannot be created or
// fails is logged once and the rest is delivered in one piece.
//
// Log target: "velto_app_lib::audio_toolkit::chunking". Used by one thread at
// a time.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio_toolkit/vad/vad.hpp"

namespace velto::audio_toolkit::chunking {

inline constexpr float kSpeechStart = 0.5f;
inline constexpr float kSpeechEnd = 0.35f;
inline constexpr std::size_t kMinSilence = 1600;
inline constexpr std::size_t kMinSpeech = 4000;
inline constexpr std::size_t kSpeechPad = 480;
inline constexpr std::size_t kPendingThreshold = 720000;
inline constexpr std::size_t kFinishThreshold = 640000;
inline constexpr std::size_t kLongestChunk = 640000;
inline constexpr std::size_t kShortestChunk = 80000;

struct SpeechSegment {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  bool operator==(const SpeechSegment&) const = default;
};

struct ChunkCandidate {
  std::size_t position = 0;
  double quality = 0.0;  // length in seconds of the pause it lies in
};

using Chunk = std::vector<float>;
using DetectorFactory = std::function<
    std::expected<std::unique_ptr<vad::RawVoiceActivityDetector>, vad::VadError>()>;

class LongFormChunker {
 public:
  explicit LongFormChunker(DetectorFactory factory);

  // Append samples and return the chunks that are ready, oldest first.
  // next_chunk takes the caller's list (reusing it when nothing is pending).
  std::vector<Chunk> next_chunk(std::vector<float>&& samples);
  std::vector<Chunk> push_and_cut(std::span<const float> samples);
  // All remaining audio as chunks, oldest first. Call once, at the end.
  std::vector<Chunk> finish();

  // Scores the pending whole frames (and with flush the zero-padded partial
  // one); returns the position up to which audio has been analysed.
  std::expected<std::size_t, vad::VadError> frame_probabilities(bool flush);

  std::size_t begin() const noexcept { return begin_; }
  std::size_t end() const noexcept { return end_; }
  bool failed() const noexcept { return failed_; }
  const std::vector<float>& probabilities() const noexcept { return probabilities_; }

 private:
  std::vector<Chunk> cut_after_push();
  void fail(const vad::VadError& error);
  Chunk take_until(std::size_t position);

  std::vector<float> samples_;
  std::vector<float> probabilities_;
  DetectorFactory factory_;
  std::unique_ptr<vad::RawVoiceActivityDetector> detector_;
  std::size_t frame_size_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool failed_ = false;
};

// Speech segments from per-frame probabilities (frame k covers k*F ..
// (k+1)*F), padded by up to 480 samples, within 0..total.
std::vector<SpeechSegment> speech_segments(std::span<const float> probabilities,
                                           std::size_t frame_size, std::size_t total);

// The midpoints of the pauses before and between segments, rated by length.
std::vector<ChunkCandidate> chunk_candidates(std::span<const SpeechSegment> segments);

// Cut positions in ascending order for audio from `start` to `end`.
std::vector<std::size_t> plan_cut_points(std::span<const ChunkCandidate> candidates,
                                         std::size_t end, std::size_t start);

// Joins chunk texts: each trimmed, empty ones skipped, one space between two
// unless either side is a spaceless-script character.
std::string join_chunk_texts(std::span<const std::string> texts);

// Han, Hiragana, Katakana, Bopomofo, Thai, Lao, Khmer, Myanmar (script
// extensions), U+3000..U+303F and U+FF00..U+FFEF.
bool is_spaceless_script_char(char32_t c) noexcept;

}  // namespace velto::audio_toolkit::chunking
