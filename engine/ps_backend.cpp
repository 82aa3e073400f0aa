#include "ps_backend.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace transcribe_engine {

struct PsRecognizer::Impl {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* ps = nullptr;
  int32 frate = 100;
  // The cepstral mean normalisation a whole-recording decode uses (the
  // model's own setting), and the model's initial mean. The feature
  // computation turns to live normalisation for good once it is fed in
  // pieces, so a whole-recording decode sets its kind again.
  cmn_type_t batch_cmn = CMN_BATCH;
  std::array<float, 13> model_mean{};
  // Whether the stream can steer the mean (a 13-coefficient model).
  bool steer_mean = false;
};

namespace {

// Speech frames (10 ms each) after which a stream decodes its utterance
// again with the mean of its own speech, and the distances between means
// (over all coefficients) below which two count as the same, and above which
// a short utterance decoded with a mean that is not its own is decoded
// again at its end.
constexpr int64_t kRefineFrames = 200;
constexpr double kSameMean = 0.5;
constexpr double kFarMean = 8.0;
// Speech frames a stream needs before its mean stands for the microphone.
constexpr int64_t kChannelFrames = 50;
// How long a stream that ends waits for the last pass of its last paused
// utterance before it keeps the words it has: while the pass's own pace
// says it ends within kFinishWait (and at most kFinishWaitLimit in all).
constexpr std::chrono::milliseconds kFinishWait{250};
constexpr std::chrono::milliseconds kFinishWaitLimit{400};
// The share of a pass's time its end (the second search over the
// utterance and the best path) takes after the last sample.
constexpr double kPassEndShare = 0.2;
// What follows a pause counts as silence while its loudest 30 ms stay below
// this share of the paused utterance's loudest (18 dB quieter).
constexpr float kQuietAfterPause = 0.125f;

double mean_distance(const std::array<float, 13>& a, const std::array<float, 13>& b) {
  double d = 0;
  for (size_t i = 0; i < a.size(); ++i) d += double(a[i] - b[i]) * double(a[i] - b[i]);
  return std::sqrt(d);
}

// Set while an utterance of silence only is ended on purpose (on the thread
// that ends it): the decoder's complaint that it found no words then says
// nothing worth logging.
thread_local bool quiet_decoder = false;

void sphinx_log(void*, err_lvl_t level, const char* fmt, ...) {
  if (quiet_decoder && level != ERR_FATAL) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  int32_t ours = 4;  // the recogniser's chatter is debug output
  // Recoverable decoder complaints (such as an utterance of silence only)
  // are warnings to us; only fatal ones are errors.
  if (level == ERR_WARN || level == ERR_ERROR) ours = 2;
  if (level == ERR_FATAL) ours = 3;
  emit_log(ours, buf);
}

// The name the decoder gives the search it builds from "-lm".
constexpr const char* kSearchName = "_default";

std::optional<uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// An anonymous in-memory file holding `size` bytes of the file at `path`
// from `offset`, which the recogniser opens by its /proc/self/fd path. The
// bytes are copied inside the kernel. Closed when it goes out of scope.
class MemoryFile {
 public:
  MemoryFile(const char* path, uint64_t offset, uint64_t size) {
    int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    struct stat st {};
    if (::fstat(in, &st) == 0 && offset <= uint64_t(st.st_size) && size <= uint64_t(st.st_size) - offset) {
      fd_ = ::memfd_create("velto-lm-dict", MFD_CLOEXEC);
      if (fd_ >= 0 && copy(in, static_cast<off_t>(offset), size)) {
        path_ = "/proc/self/fd/" + std::to_string(fd_);
        if (::access(path_.c_str(), R_OK) != 0) close();
      } else {
        close();
      }
    }
    ::close(in);
  }
  ~MemoryFile() { close(); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  // Empty when the file could not be made (the bytes are not all there).
  const std::string& path() const { return path_; }

 private:
  bool copy(int in, off_t offset, uint64_t size) {
    while (size > 0) {
      ssize_t n = ::sendfile(fd_, in, &offset, static_cast<size_t>(std::min<uint64_t>(size, 1u << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) return copy_through_memory(in, offset, size);
      if (n <= 0) return false;
      size -= static_cast<uint64_t>(n);
    }
    return true;
  }
  // For files the kernel cannot copy from directly.
  bool copy_through_memory(int in, off_t offset, uint64_t size) {
    std::vector<char> buf(1 << 16);
    while (size > 0) {
      ssize_t n = ::pread(in, buf.data(), static_cast<size_t>(std::min<uint64_t>(size, buf.size())), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(fd_, buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += w;
      }
      offset += n;
      size -= static_cast<uint64_t>(n);
    }
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
  }
  int fd_ = -1;
  std::string path_;
};

// The words of a dictionary are never longer than this file's entries.
constexpr uint64_t kMaxLmDictionaryBytes = 64ull << 20;

// The position of the dictionary entries of the language model's words in
// the model file, when it carries them and they were made from the
// dictionary and language model files now at its paths (same sizes).
std::optional<std::pair<uint64_t, uint64_t>> lm_dictionary(const GgufFile& file, const std::string& dict,
                                                           const std::string& lm) {
  auto offset = file.u64("pocketsphinx.lm_dict_offset"), size = file.u64("pocketsphinx.lm_dict_size");
  auto dict_bytes = file.u64("pocketsphinx.dict_bytes"), lm_bytes = file.u64("pocketsphinx.lm_bytes");
  if (!offset || !size || *size == 0 || *size > kMaxLmDictionaryBytes || !dict_bytes || !lm_bytes) return std::nullopt;
  if (file_size(dict) != dict_bytes || file_size(lm) != lm_bytes) {
    emit_log(2, "the model file's dictionary was made from other pocketsphinx data; reading the whole dictionary");
    return std::nullopt;
  }
  return std::pair{*offset, *size};
}

cmd_ln_t* make_config(const std::string& hmm, const std::string& dict, const std::string* lm) {
  if (lm) return cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), "-lm", lm->c_str(), nullptr);
  return cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), nullptr);
}

// Reads the language model the way the decoder itself would (its own copy of
// the configuration, and a log-math object with the decoder's parameters).
ngram_model_t* read_language_model(const std::string& hmm, const std::string& dict, const std::string& lm) {
  cmd_ln_t* config = make_config(hmm, dict, &lm);
  if (!config) return nullptr;
  logmath_t* lmath = logmath_init(static_cast<float64>(cmd_ln_float32_r(config, "-logbase")), 0,
                                  cmd_ln_boolean_r(config, "-bestpath"));
  // The model takes over the log-math object, also when reading fails.
  ngram_model_t* model = lmath ? ngram_model_read(config, lm.c_str(), NGRAM_AUTO, lmath) : nullptr;
  cmd_ln_free_r(config);
  return model;
}

}  // namespace

int32_t PsRecognizer::create(const char* path, const GgufFile& file, std::unique_ptr<PsRecognizer>& out) {
  static std::once_flag once;
  std::call_once(once, [] {
    err_set_logfp(nullptr);  // no configuration dump on standard error
    err_set_callback(&sphinx_log, nullptr);
  });
  const std::string* hmm = file.string("pocketsphinx.hmm");
  const std::string* dict = file.string("pocketsphinx.dict");
  const std::string* lm = file.string("pocketsphinx.lm");
  if (!hmm || !dict || !lm) {
    emit_log(3, "pocketsphinx model file lacks pocketsphinx.hmm, pocketsphinx.dict or pocketsphinx.lm");
    return TRANSCRIBE_ERR_MODEL_DATA;
  }
  for (const std::string* p : {hmm, dict, lm}) {
    if (!file_size(*p)) {
      emit_log(3, "pocketsphinx model data not found: " + *p);
      return TRANSCRIBE_ERR_MODEL_DATA;
    }
  }

  // The language model is read on a second thread while the decoder loads
  // the acoustic model and the dictionary; the n-gram search is then built
  // on it exactly as the decoder builds it from "-lm".
  ngram_model_t* language_model = nullptr;
  std::thread reader;
  try {
    reader = std::thread([&] { language_model = read_language_model(*hmm, *dict, *lm); });
  } catch (const std::system_error&) {
    language_model = read_language_model(*hmm, *dict, *lm);
  }

  std::optional<MemoryFile> lm_dict_file;
  if (auto at = lm_dictionary(file, *dict, *lm)) {
    lm_dict_file.emplace(path, at->first, at->second);
    if (lm_dict_file->path().empty()) {
      emit_log(2, "the model file's dictionary could not be read; reading the whole dictionary");
      lm_dict_file.reset();
    }
  }
  std::unique_ptr<PsRecognizer> r(new PsRecognizer());
  r->impl_ = new Impl();
  if (lm_dict_file) {
    emit_log(4, "pocketsphinx dictionary: the language model's words from the model file");
    r->impl_->config = make_config(*hmm, lm_dict_file->path(), nullptr);
    if (r->impl_->config) r->impl_->ps = ps_init(r->impl_->config);
    if (!r->impl_->ps) emit_log(2, "the model file's dictionary was refused; reading the whole dictionary");
    lm_dict_file.reset();  // the decoder has read it
  }
  if (!r->impl_->ps) {
    if (r->impl_->config) cmd_ln_free_r(r->impl_->config);
    r->impl_->config = make_config(*hmm, *dict, nullptr);
    if (r->impl_->config) r->impl_->ps = ps_init(r->impl_->config);
  }
  if (reader.joinable()) reader.join();
  bool ok = r->impl_->ps && language_model && ps_set_lm(r->impl_->ps, kSearchName, language_model) == 0 &&
            ps_set_search(r->impl_->ps, kSearchName) == 0;
  if (language_model) ngram_model_free(language_model);  // the search holds its own reference
  if (!ok) return TRANSCRIBE_ERR_MODEL_DATA;
  r->impl_->frate = cmd_ln_int32_r(r->impl_->config, "-frate");
  if (r->impl_->frate <= 0) r->impl_->frate = 100;
  if (feat_t* feat = ps_get_feat(r->impl_->ps); feat && feat->cmn_struct && feat->cmn_struct->veclen == 13) {
    r->impl_->batch_cmn = feat->cmn;
    for (int i = 0; i < 13; ++i) r->impl_->model_mean[size_t(i)] = feat->cmn_struct->cmn_mean[i];
    r->impl_->steer_mean = true;
  }
  out = std::move(r);
  return TRANSCRIBE_OK;
}

PsRecognizer::~PsRecognizer() {
  if (!impl_) return;
  stream_abort();
  if (impl_->ps) ps_free(impl_->ps);
  if (impl_->config) cmd_ln_free_r(impl_->config);
  delete impl_;
}

void PsRecognizer::convert(const float* samples, int32_t n) {
  pcm_.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    float s = samples[i];
    if (!(s == s)) s = 0.0f;
    s = std::clamp(s, -1.0f, 1.0f);
    pcm_[static_cast<size_t>(i)] = static_cast<int16_t>(std::lrintf(s * 32767.0f));
  }
}

void PsRecognizer::collect(int64_t offset_samples, std::vector<WordTime>& out, std::string* raw) {
  int32 score = 0;
  const char* hyp = ps_get_hyp(impl_->ps, &score);
  if (raw && hyp) {
    if (!raw->empty() && *hyp) *raw += ' ';
    *raw += hyp;
  }
  logmath_t* lmath = ps_get_logmath(impl_->ps);
  int64_t offset_ms = offset_samples * 1000 / kSampleRate;
  for (ps_seg_t* seg = ps_seg_iter(impl_->ps); seg; seg = ps_seg_next(seg)) {
    const char* w = ps_seg_word(seg);
    if (!w || !*w || w[0] == '<' || w[0] == '[') continue;
    std::string word(w);
    auto paren = word.find('(');
    if (paren != std::string::npos && paren > 0) word.resize(paren);
    int sf = 0, ef = 0;
    ps_seg_frames(seg, &sf, &ef);
    int32 a = 0, l = 0, b = 0;
    int32 prob = ps_seg_prob(seg, &a, &l, &b);
    WordTime wt;
    wt.text = word;
    wt.t0_ms = offset_ms + int64_t(sf) * 1000 / impl_->frate;
    wt.t1_ms = offset_ms + int64_t(ef + 1) * 1000 / impl_->frate;
    wt.p = lmath ? static_cast<float>(logmath_exp(lmath, prob)) : 1.0f;
    out.push_back(std::move(wt));
  }
}

namespace {

// One stretch of speech that the decoder's voice activity detection lets
// through (with the detection's margins of silence around it): its cepstra,
// 13 a frame, and the index of its first frame in the recording.
struct SpeechRun {
  int64_t first_frame = 0;
  std::vector<mfcc_t> cepstra;
};

constexpr size_t kCepstra = 13;

// Computes the cepstra of `pcm` with the decoder's own front end, exactly as
// it does for a decode of the whole recording (the detection dropping the
// frames of silence), and groups the frames it keeps into runs of
// consecutive frames. The samples go in one frame shift at a time, so that
// every call computes at most one frame and the frames it returns end with
// that one (a run's first call returns the frames held back before it).
std::vector<SpeechRun> speech_runs(fe_t* fe, const std::vector<int16_t>& pcm, int32 held_back) {
  int shift = 0, size = 0;
  fe_get_input_size(fe, &shift, &size);
  const size_t burst = size_t(std::max<int32>(held_back, 0)) + 8;
  std::vector<mfcc_t> out(burst * kCepstra);
  std::vector<mfcc_t*> rows(burst);
  for (size_t i = 0; i < burst; ++i) rows[i] = out.data() + i * kCepstra;
  std::vector<SpeechRun> runs;
  // Appends `n` frames of `out` whose last is frame `last`.
  auto keep = [&](int32 n, int64_t last) {
    for (int32 i = 0; i < n; ++i) {
      const int64_t index = last - n + 1 + i;
      if (runs.empty() ||
          runs.back().first_frame + int64_t(runs.back().cepstra.size() / kCepstra) != index)
        runs.push_back(SpeechRun{index, {}});
      runs.back().cepstra.insert(runs.back().cepstra.end(), rows[size_t(i)], rows[size_t(i)] + kCepstra);
    }
  };
  fe_start_utt(fe);
  int64_t fed = 0;
  for (size_t at = 0; at < pcm.size();) {
    const int16* p = pcm.data() + at;
    size_t left = std::min(size_t(shift), pcm.size() - at);
    at += left;
    fed += int64_t(left);
    const int64_t computed = fed < size ? 0 : 1 + (fed - size) / shift;
    int32 n = 0;
    while (left > 0 && n < int32(burst)) {
      int32 got = int32(burst) - n;
      if (fe_process_frames(fe, &p, &left, rows.data() + n, &got, nullptr) < 0 || got == 0) break;
      n += got;
    }
    keep(n, computed - 1);
  }
  // The samples after the last whole frame make one more frame.
  int32 tail = 0;
  fe_end_utt(fe, rows[0], &tail);
  if (tail > 0) keep(1, fed < size ? 0 : 1 + (fed - size) / shift);
  return runs;
}

}  // namespace

int32_t PsRecognizer::decode(const float* samples, int32_t n, std::vector<WordTime>& words, std::string& raw) {
  stream_abort();  // a last pass a finished stream left running ends first
  convert(samples, n);
  ps_decoder_t* ps = impl_->ps;
  ps_start_stream(ps);
  if (!impl_->steer_mean) return decode_as_one(words, raw);
  fe_t* fe = ps_get_fe(ps);
  if (!fe || fe_get_output_size(fe) != int(kCepstra)) return decode_as_one(words, raw);
  std::vector<SpeechRun> runs = speech_runs(fe, pcm_, cmd_ln_int32_r(impl_->config, "-vad_prespeech"));

  // The mean of the whole recording's speech, computed as the decoder's
  // batch normalisation computes it for one utterance of all these frames
  // (in their order, in the same precision, frames of no energy left out),
  // so that a recording without a pause decodes exactly as before.
  std::array<mfcc_t, kCepstra> mean{};
  int32 counted = 0;
  for (const SpeechRun& run : runs) {
    for (size_t at = 0; at < run.cepstra.size(); at += kCepstra) {
      if (run.cepstra[at] < 0) continue;
      for (size_t i = 0; i < kCepstra; ++i) mean[i] += run.cepstra[at + i];
      ++counted;
    }
  }
  if (counted > 0)
    for (mfcc_t& m : mean) m /= static_cast<mfcc_t>(counted);

  int shift = 0, size = 0;
  fe_get_input_size(fe, &shift, &size);
  feat_t* feat = ps_get_feat(ps);
  feat->cmn = CMN_NONE;  // the frames come normalised
  int32_t status = TRANSCRIBE_OK;
  std::vector<mfcc_t*> rows;
  for (SpeechRun& run : runs) {
    const size_t frames = run.cepstra.size() / kCepstra;
    rows.resize(frames);
    for (size_t f = 0; f < frames; ++f) {
      mfcc_t* row = run.cepstra.data() + f * kCepstra;
      for (size_t i = 0; i < kCepstra; ++i) row[i] -= mean[i];
      rows[f] = row;
    }
    if (ps_start_utt(ps) < 0) {
      status = TRANSCRIBE_ERR_BACKEND;
      break;
    }
    ps_process_cep(ps, rows.data(), int32(frames), FALSE, TRUE);
    ps_end_utt(ps);
    collect(run.first_frame * shift, words, &raw);
  }
  feat->cmn = impl_->batch_cmn;
  return status;
}

int32_t PsRecognizer::decode_as_one(std::vector<WordTime>& words, std::string& raw) {
  if (impl_->steer_mean) ps_get_feat(impl_->ps)->cmn = impl_->batch_cmn;
  if (ps_start_utt(impl_->ps) < 0) return TRANSCRIBE_ERR_BACKEND;
  if (!pcm_.empty()) ps_process_raw(impl_->ps, pcm_.data(), pcm_.size(), FALSE, TRUE);
  ps_end_utt(impl_->ps);
  collect(0, words, &raw);
  return TRANSCRIBE_OK;
}

std::array<float, 13> PsRecognizer::stream_mean() const {
  if (stream_frames_ <= 0) return utt_mean_;
  std::array<float, 13> m{};
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<float>(stream_sum_[i] / double(stream_frames_));
  return m;
}

namespace {

// The decoder's mean normalisation, whose running sums the stream empties
// after every step: it never moves the mean by itself then, and the stream
// keeps the exact sums.
cmn_t* mean_state(ps_decoder_t* ps) { return ps_get_feat(ps)->cmn_struct; }

void set_mean(ps_decoder_t* ps, const std::array<float, 13>& m) {
  cmn_t* c = mean_state(ps);
  for (int i = 0; i < 13; ++i) {
    c->cmn_mean[i] = m[size_t(i)];
    c->sum[i] = 0;
  }
  c->nframe = 0;
}

void clear_mean_counts(ps_decoder_t* ps) {
  cmn_t* c = mean_state(ps);
  for (int i = 0; i < 13; ++i) c->sum[i] = 0;
  c->nframe = 0;
}

// Ends an utterance of silence (or one given up) without a word: the
// decoder's complaint that it found none says nothing worth logging then.
void end_quietly(ps_decoder_t* ps) {
  quiet_decoder = true;
  ps_end_utt(ps);
  quiet_decoder = false;
}

// Samples a last pass decodes between looks at whether it is to stop.
constexpr size_t kPassStep = 1600;

// The root mean square of the loudest 30 ms of the samples (0 for none).
float loudest_window(const int16_t* pcm, size_t n) {
  constexpr size_t kWindow = 480;
  double loudest = 0;
  for (size_t at = 0; at < n; at += kWindow) {
    const size_t len = std::min(kWindow, n - at);
    double sum = 0;
    for (size_t i = 0; i < len; ++i) sum += double(pcm[at + i]) * double(pcm[at + i]);
    loudest = std::max(loudest, sum / double(len));
  }
  return static_cast<float>(std::sqrt(loudest));
}

}  // namespace

struct PsRecognizer::Pass {
  std::vector<int16_t> samples;  // the utterance's
  std::array<float, 13> mean{};
  int64_t utt_start = 0;         // its first sample in the stream
  size_t first_word = 0;         // where its words begin in completed_
  std::vector<WordTime> words;
  float loudest = 0;  // the utterance's loudest 30 ms
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::atomic<size_t> decoded{0};  // samples decoded so far
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool whole = false;  // it decoded every sample (was not stopped)
  std::thread thread;
};

size_t PsRecognizer::settled_words() const { return pass_ ? pass_->first_word : completed_.size(); }

void PsRecognizer::take_mean_counts() {
  if (!impl_->steer_mean) return;
  cmn_t* c = mean_state(impl_->ps);
  if (c->nframe > 0) {
    for (int i = 0; i < 13; ++i) {
      utt_sum_[size_t(i)] += c->sum[i];
      stream_sum_[size_t(i)] += c->sum[i];
    }
    utt_frames_ += c->nframe;
    stream_frames_ += c->nframe;
  }
  clear_mean_counts(impl_->ps);
}

void PsRecognizer::stream_process(const int16_t* pcm, size_t n) {
  if (n > 0) ps_process_raw(impl_->ps, pcm, n, FALSE, FALSE);
  take_mean_counts();
}

void PsRecognizer::start_utterance(const std::array<float, 13>& mean) {
  utt_sum_ = {};
  utt_frames_ = 0;
  if (impl_->steer_mean) {
    utt_mean_ = mean;
    utt_refined_ = stream_frames_ >= kRefineFrames;
    set_mean(impl_->ps, mean);
  }
  in_utt_ = ps_start_utt(impl_->ps) >= 0;
}

void PsRecognizer::end_decoder_utterance() {
  if (!in_utt_) return;
  ps_end_utt(impl_->ps);
  in_utt_ = false;
  // Frames held back for the last deltas are normalised at the end.
  take_mean_counts();
}

void PsRecognizer::redecode_utterance(const std::array<float, 13>& mean) {
  end_decoder_utterance();  // the pass with the earlier mean is dropped
  for (size_t i = 0; i < stream_sum_.size(); ++i) stream_sum_[i] -= utt_sum_[i];
  stream_frames_ -= utt_frames_;
  const bool refined = utt_refined_;
  start_utterance(mean);
  utt_refined_ = refined;
  if (!in_utt_) return;
  const size_t from = static_cast<size_t>(utt_start_);
  stream_process(stream_pcm_.data() + from, stream_pcm_.size() - from);
}

void PsRecognizer::end_utterance(bool redecode_far) {
  if (!in_utt_) return;
  end_decoder_utterance();
  // A short utterance decoded with a mean far from its own speech's (the
  // first one after the model loaded, or one from another microphone) is
  // decoded once more with its own.
  if (redecode_far && impl_->steer_mean && !utt_refined_ && utt_frames_ > 0 &&
      mean_distance(stream_mean(), utt_mean_) > kFarMean) {
    redecode_utterance(stream_mean());
    end_decoder_utterance();
  }
  collect(utt_start_, completed_, nullptr);
}

void PsRecognizer::start_pass(size_t first_word) {
  auto pass = std::make_unique<Pass>();
  pass->samples.assign(stream_pcm_.begin() + static_cast<std::ptrdiff_t>(utt_start_), stream_pcm_.end());
  pass->mean = stream_mean();
  pass->utt_start = utt_start_;
  pass->first_word = first_word;
  pass->loudest = loudest_window(pass->samples.data(), pass->samples.size());
  Pass* p = pass.get();
  auto body = [this, p] {
    ps_decoder_t* ps = impl_->ps;
    set_mean(ps, p->mean);
    bool whole = false;
    if (ps_start_utt(ps) >= 0) {
      size_t at = 0;
      while (at < p->samples.size() && !p->stop.load()) {
        const size_t n = std::min(kPassStep, p->samples.size() - at);
        ps_process_raw(ps, p->samples.data() + at, n, FALSE, FALSE);
        at += n;
        p->decoded = at;
      }
      whole = at == p->samples.size();
      if (whole) {
        ps_end_utt(ps);
        collect(p->utt_start, p->words, nullptr);
      } else {
        end_quietly(ps);
      }
    }
    clear_mean_counts(ps);  // the utterance's frames are counted already
    std::lock_guard<std::mutex> g(p->mu);
    p->whole = whole;
    p->done = true;
    p->cv.notify_all();
  };
  try {
    pass->thread = std::thread(body);
  } catch (const std::system_error&) {
    start_utterance(stream_mean());
    return;
  }
  pass_ = std::move(pass);
}

bool PsRecognizer::settle_pass(std::chrono::milliseconds wait, bool need_decoder) {
  if (!pass_) return true;
  {
    std::unique_lock<std::mutex> g(pass_->mu);
    Pass& p = *pass_;
    // Waits in steps while the pass, at its pace so far, ends within `wait`.
    const auto limit = std::chrono::steady_clock::now() + std::max(wait, std::min(wait * 2, kFinishWaitLimit));
    while (!p.done) {
      const auto now = std::chrono::steady_clock::now();
      const size_t decoded = p.decoded.load();
      bool soon = false;
      if (wait.count() > 0 && decoded > 0 && now < limit) {
        const double spent = std::chrono::duration<double>(now - p.began).count();
        const double total = spent * double(p.samples.size()) / double(decoded) * (1.0 + kPassEndShare);
        soon = total - spent <= std::chrono::duration<double>(wait).count();
      }
      if (!soon && (wait.count() == 0 || decoded > 0 || now >= limit)) break;
      p.cv.wait_for(g, std::chrono::milliseconds(20));
    }
    if (!p.done && !need_decoder) return false;
  }
  pass_->thread.join();
  if (pass_->whole && streaming_) {
    completed_.resize(pass_->first_word);
    completed_.insert(completed_.end(), pass_->words.begin(), pass_->words.end());
  }
  pass_.reset();
  return true;
}

void PsRecognizer::continue_after_pass() {
  // What came while the pass ran is decoded now.
  start_utterance(stream_mean());
  if (!in_utt_) return;
  const size_t from = static_cast<size_t>(utt_start_);
  stream_process(stream_pcm_.data() + from, stream_pcm_.size() - from);
  if (ps_get_in_speech(impl_->ps)) had_speech_ = true;
}

void PsRecognizer::stream_begin() {
  stream_abort();
  completed_.clear();
  partial_.clear();
  fed_ = 0;
  utt_start_ = 0;
  had_speech_ = false;
  stream_pcm_.clear();
  stream_sum_ = {};
  stream_frames_ = 0;
  if (impl_->steer_mean) ps_get_feat(impl_->ps)->cmn = CMN_LIVE;
  start_utterance(channel_mean_.value_or(impl_->model_mean));
  streaming_ = in_utt_;
}

bool PsRecognizer::stream_feed(const float* samples, int32_t n) {
  if (!streaming_) return false;
  convert(samples, n);
  stream_pcm_.insert(stream_pcm_.end(), pcm_.begin(), pcm_.end());
  fed_ += n;
  if (pass_) {
    // The samples wait for the decoder while the pass has it; speech after
    // the pause waits for the pass to end instead, so that it is decoded
    // as it comes.
    after_pause_loudest_ = std::max(after_pause_loudest_, loudest_window(pcm_.data(), pcm_.size()));
    if (after_pause_loudest_ <= pass_->loudest * kQuietAfterPause) {
      std::lock_guard<std::mutex> g(pass_->mu);
      if (!pass_->done) return false;
    }
    settle_pass(std::chrono::milliseconds(0), true);
    continue_after_pass();
  } else if (in_utt_) {
    stream_process(pcm_.data(), pcm_.size());
  }
  if (!in_utt_) return false;
  if (impl_->steer_mean && !utt_refined_ && stream_frames_ >= kRefineFrames) {
    utt_refined_ = true;
    const auto own = stream_mean();
    if (mean_distance(own, utt_mean_) > kSameMean) redecode_utterance(own);
    if (!in_utt_) return false;
  }
  bool in_speech = ps_get_in_speech(impl_->ps) != 0;
  if (in_speech) had_speech_ = true;
  if (!in_speech && had_speech_) {
    const size_t first_word = completed_.size();
    end_utterance(false);
    const bool far = impl_->steer_mean && utt_frames_ > 0 && mean_distance(stream_mean(), utt_mean_) > kSameMean;
    partial_.clear();
    had_speech_ = false;
    if (far) {
      after_pause_loudest_ = 0;
      start_pass(first_word);
      utt_start_ = fed_;
    } else {
      utt_start_ = fed_;
      start_utterance(stream_mean());
    }
    return true;
  }
  int32 score = 0;
  const char* hyp = ps_get_hyp(impl_->ps, &score);
  partial_ = hyp ? hyp : "";
  return false;
}

void PsRecognizer::stream_finish() {
  if (pass_) {
    // A last pass still running is waited for only briefly, unless what came
    // after the pause may be speech (which needs the decoder): otherwise it
    // ends by itself later, and its utterance keeps the words it has.
    if (settle_pass(kFinishWait, after_pause_loudest_ > pass_->loudest * kQuietAfterPause)) continue_after_pass();
  }
  if (in_utt_) {
    if (had_speech_ || utt_frames_ > 0) {
      end_utterance(true);
    } else {
      end_quietly(impl_->ps);
      in_utt_ = false;
    }
  }
  streaming_ = false;
  partial_.clear();
  utt_start_ = fed_;
  if (impl_->steer_mean && stream_frames_ >= kChannelFrames) channel_mean_ = stream_mean();
  stream_pcm_.clear();
  stream_pcm_.shrink_to_fit();
}

void PsRecognizer::stream_abort() {
  if (pass_) {
    if (streaming_) pass_->stop = true;
    pass_->thread.join();
    pass_.reset();
  }
  if (in_utt_) {
    end_quietly(impl_->ps);
    in_utt_ = false;
  }
  streaming_ = false;
  partial_.clear();
}

}  // namespace transcribe_engine
