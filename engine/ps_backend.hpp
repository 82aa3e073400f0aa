// The pocketsphinx back end: English recognition with CMU PocketSphinx.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

  // Decodes a whole recording of 16 kHz samples. It is cut into utterances
  // where the decoder's voice activity detection finds a pause (half a
  // second of silence or more), as the decoder's own tools cut a recording,
  // and each utterance is decoded on its own, all with the mean of the whole
  // recording's speech. As one long utterance, the detection dropped the
  // pauses' frames and the search carried the words before a pause into the
  // sentence after it: that sentence began as a continuation, not as a
  // sentence, and the words after the first pause got times too early.
  // The decoder's noise estimate starts afresh for every recording, so a
  // decode does not depend on what the decoder heard before.
  int32_t decode(const float* samples, int32_t n, std::vector<WordTime>& words, std::string& raw);

  // Streaming: an utterance ends at every pause the decoder detects; its
  // words become "completed". The partial hypothesis of the current
  // utterance is the tentative text.
  //
  // The acoustic model expects cepstra with their mean removed. A decode of
  // a whole recording takes the mean of all its speech; a stream only knows
  // the speech heard so far, and words shift with the mean. So a stream
  // starts from the mean of the previous stream's speech (this microphone's;
  // the model's own before any), decodes its utterance again with the mean
  // of its own speech once there is enough of it (kRefineFrames), and, when
  // the utterance ends at a pause, decodes it once more with the exact mean
  // of its speech on a thread of its own while the user is silent. Those
  // words replace the utterance's when that last pass is done before the
  // stream ends (a stream that ends waits for it only briefly); the
  // utterance's words stay tentative until then. A short utterance that
  // never had its own mean and ends with the stream is decoded again there
  // when its mean was far from its own (the first one after the model
  // loaded). A stream's words then read as a decode of its recording does.
  void stream_begin();
  // Feeds samples; returns true when an utterance completed in this feed.
  bool stream_feed(const float* samples, int32_t n);
  void stream_finish();
  void stream_abort();
  const std::vector<WordTime>& completed() const { return completed_; }
  // The completed words that no later pass changes (the others wait for
  // the last pass of their utterance).
  size_t settled_words() const;
  const std::string& partial() const { return partial_; }
  int64_t samples_fed() const { return fed_; }
  int64_t committed_samples() const { return utt_start_; }

 private:
  PsRecognizer() = default;
  void collect(int64_t offset_samples, std::vector<WordTime>& out, std::string* raw);
  // The whole-recording decode of a model whose mean the back end cannot
  // set: the recording as one utterance.
  int32_t decode_as_one(std::vector<WordTime>& words, std::string& raw);
  // Samples as the decoder takes them, into pcm_.
  void convert(const float* samples, int32_t n);
  // Stream helpers: moves the speech frames the decoder's mean
  // normalisation counted into the stream's sums; feeds the utterance in
  // progress (and counts); starts an utterance with a mean; ends the
  // decoder's utterance; decodes the utterance again from its first sample
  // with `mean`; ends the utterance and collects its words.
  void take_mean_counts();
  void stream_process(const int16_t* pcm, size_t n);
  void start_utterance(const std::array<float, 13>& mean);
  void end_decoder_utterance();
  void redecode_utterance(const std::array<float, 13>& mean);
  void end_utterance(bool redecode_far);
  std::array<float, 13> stream_mean() const;
  // The last pass of a paused utterance whose words begin at `first_word`:
  // started; taken in once done (its words replace the utterance's while the
  // stream runs), waiting at most `wait` unless the decoder is needed (false:
  // it still runs); after it, the samples that came meanwhile are decoded.
  struct Pass;
  void start_pass(size_t first_word);
  bool settle_pass(std::chrono::milliseconds wait, bool need_decoder);
  void continue_after_pass();

  struct Impl;
  Impl* impl_ = nullptr;
  std::vector<int16_t> pcm_;
  std::vector<WordTime> completed_;
  std::string partial_;
  int64_t fed_ = 0;
  int64_t utt_start_ = 0;
  bool streaming_ = false;
  bool in_utt_ = false;
  bool had_speech_ = false;
  // Every sample of the stream, the mean of its speech frames so far (sums
  // over the frames the decoder counted), the mean the utterance in progress
  // is decoded with and whether that is already its own speech's.
  std::vector<int16_t> stream_pcm_;
  std::array<double, 13> stream_sum_{};
  int64_t stream_frames_ = 0;
  std::array<double, 13> utt_sum_{};
  int64_t utt_frames_ = 0;
  std::array<float, 13> utt_mean_{};
  bool utt_refined_ = false;
  // The mean of the last stream's speech: where the next one starts.
  std::optional<std::array<float, 13>> channel_mean_;
  std::unique_ptr<Pass> pass_;
  float after_pause_loudest_ = 0;  // the loudest 30 ms since the pass began
};

}  // namespace transcribe_engine
