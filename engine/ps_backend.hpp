// The pocketsphinx back end: English recognition with CMU PocketSphinx.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine_internal.hpp"

namespace transcribe_engine {

class PsRecognizer {
 public:
  // Creates the decoder from the hmm, dict and lm paths of the model file
  // at `path` (and the dictionary entries it may carry). Returns a status;
  // out is set on success.
  static int32_t create(const char* path, const GgufFile& file, std::unique_ptr<PsRecognizer>& out);
  ~PsRecognizer();

  // Decodes a whole block of 16 kHz samples as one utterance.
  int32_t decode(const float* samples, int32_t n, std::vector<WordTime>& words, std::string& raw);

  // Streaming: an utterance ends at every pause the decoder detects; its
  // words become "completed". The partial hypothesis of the current
  // utterance is the tentative text.
  void stream_begin();
  // Feeds samples; returns true when an utterance completed in this feed.
  bool stream_feed(const float* samples, int32_t n);
  void stream_finish();
  void stream_abort();
  const std::vector<WordTime>& completed() const { return completed_; }
  const std::string& partial() const { return partial_; }
  int64_t samples_fed() const { return fed_; }
  int64_t committed_samples() const { return utt_start_; }

 private:
  PsRecognizer() = default;
  void collect(int64_t offset_samples, std::vector<WordTime>& out, std::string* raw);
  void feed_raw(const float* samples, int32_t n, bool full_utt);

  struct Impl;
  Impl* impl_ = nullptr;
  std::vector<int16_t> pcm_;
  std::vector<WordTime> completed_;
  std::string partial_;
  int64_t fed_ = 0;
  int64_t utt_start_ = 0;
  bool in_utt_ = false;
  bool had_speech_ = false;
};

}  // namespace transcribe_engine
