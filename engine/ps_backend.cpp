#include "ps_backend.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
};

namespace {

void sphinx_log(void*, err_lvl_t level, const char* fmt, ...) {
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
  out = std::move(r);
  return TRANSCRIBE_OK;
}

PsRecognizer::~PsRecognizer() {
  if (!impl_) return;
  if (impl_->ps) ps_free(impl_->ps);
  if (impl_->config) cmd_ln_free_r(impl_->config);
  delete impl_;
}

void PsRecognizer::feed_raw(const float* samples, int32_t n, bool full_utt) {
  pcm_.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    float s = samples[i];
    if (!(s == s)) s = 0.0f;
    s = std::clamp(s, -1.0f, 1.0f);
    pcm_[static_cast<size_t>(i)] = static_cast<int16_t>(std::lrintf(s * 32767.0f));
  }
  if (n > 0) ps_process_raw(impl_->ps, pcm_.data(), static_cast<size_t>(n), FALSE, full_utt ? TRUE : FALSE);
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

int32_t PsRecognizer::decode(const float* samples, int32_t n, std::vector<WordTime>& words, std::string& raw) {
  if (ps_start_utt(impl_->ps) < 0) return TRANSCRIBE_ERR_BACKEND;
  feed_raw(samples, n, true);
  ps_end_utt(impl_->ps);
  collect(0, words, &raw);
  return TRANSCRIBE_OK;
}

void PsRecognizer::stream_begin() {
  stream_abort();
  completed_.clear();
  partial_.clear();
  fed_ = 0;
  utt_start_ = 0;
  had_speech_ = false;
  in_utt_ = ps_start_utt(impl_->ps) >= 0;
}

bool PsRecognizer::stream_feed(const float* samples, int32_t n) {
  if (!in_utt_) return false;
  feed_raw(samples, n, false);
  fed_ += n;
  bool in_speech = ps_get_in_speech(impl_->ps) != 0;
  if (in_speech) had_speech_ = true;
  if (!in_speech && had_speech_) {
    ps_end_utt(impl_->ps);
    collect(utt_start_, completed_, nullptr);
    partial_.clear();
    utt_start_ = fed_;
    had_speech_ = false;
    in_utt_ = ps_start_utt(impl_->ps) >= 0;
    return true;
  }
  int32 score = 0;
  const char* hyp = ps_get_hyp(impl_->ps, &score);
  partial_ = hyp ? hyp : "";
  return false;
}

void PsRecognizer::stream_finish() {
  if (in_utt_) {
    ps_end_utt(impl_->ps);
    collect(utt_start_, completed_, nullptr);
    in_utt_ = false;
  }
  partial_.clear();
  utt_start_ = fed_;
}

void PsRecognizer::stream_abort() {
  if (in_utt_) {
    ps_end_utt(impl_->ps);
    in_utt_ = false;
  }
  partial_.clear();
}

}  // namespace transcribe_engine
