#include "ps_backend.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>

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

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int32_t PsRecognizer::create(const GgufFile& file, std::unique_ptr<PsRecognizer>& out) {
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
    if (!exists(*p)) {
      emit_log(3, "pocketsphinx model data not found: " + *p);
      return TRANSCRIBE_ERR_MODEL_DATA;
    }
  }
  std::unique_ptr<PsRecognizer> r(new PsRecognizer());
  r->impl_ = new Impl();
  r->impl_->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm->c_str(), "-dict", dict->c_str(), "-lm",
                                 lm->c_str(), nullptr);
  if (!r->impl_->config) return TRANSCRIBE_ERR_MODEL_DATA;
  r->impl_->ps = ps_init(r->impl_->config);
  if (!r->impl_->ps) return TRANSCRIBE_ERR_MODEL_DATA;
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
