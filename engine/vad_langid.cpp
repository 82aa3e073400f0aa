// Voice activity detection and spoken-language identification: our own
// deterministic algorithms (see transcribe.h), or scripted results.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine_objects.hpp"

using namespace transcribe_engine;

// State kept from one feed to the next, so audio may arrive in chunks of any length. It borrows
// the model and does not delete it, so the model must outlive the session.
struct transcribe_vad_session {
  transcribe_model* model = nullptr;
  std::vector<float> pending;  // samples of an incomplete frame
  std::vector<float> probs;    // probabilities of the last feed
  // Finished (start, end) pairs in milliseconds. They pile up over feeds until a reset, unlike
  // probs.
  std::vector<std::pair<int64_t, int64_t>> segments;
  int64_t samples_seen = 0;
  // Doubles as the index of the next frame to score, and so is the clock for segment times.
  int64_t frames_seen = 0;
  // First frame of the speech run still open, or -1 during silence.
  int64_t speech_start_frame = -1;
  size_t feed_index = 0;
};

struct transcribe_langid_session {
  transcribe_model* model = nullptr;
  // index is the position in the model's full language list, not in this sorted and filtered list.
  // score is the exponent behind probability in the computed path.
  struct Candidate { std::string label, name; int32_t index; float probability, score; };
  std::vector<Candidate> candidates;
  float audio_ms = 0.0f;
  size_t run_index = 0;
};

namespace {

// Callers treat any non-zero result as failure and return it unchanged. The size must match
// exactly, so a struct has to go through its init function before it is passed in.
template <class T>
int32_t check_struct(const T* p) {
  if (!p) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return p->struct_size == sizeof(T) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_BAD_STRUCT_SIZE;
}
template <class T>
void init_struct(T* p) {
  if (!p) return;
  // The size is written after the memset, which would otherwise wipe it.
  std::memset(static_cast<void*>(p), 0, sizeof(T));
  p->struct_size = sizeof(T);
}
// Past the end the last entry repeats: with two entries, indexes 0, 1, 2 and 5 give entries 0, 1,
// 1 and 1. The empty value is static because a reference to it is returned.
const ScriptValue& nth(const ScriptValue& list, size_t i) {
  static const ScriptValue none;
  if (!list.is_array() || list.items().empty()) return none;
  return list.items()[std::min(i, list.items().size() - 1)];
}
bool scripted(const transcribe_model* m) { return m->engine == "scripted"; }

// Integer division: a frame length that is not a whole number of milliseconds is rounded down.
constexpr int64_t kFrameMs = int64_t(kVadFrame) * 1000 / kSampleRate;

}  // namespace

extern "C" {

void transcribe_vad_info_init(transcribe_vad_info* x) { init_struct(x); }
void transcribe_vad_session_params_init(transcribe_vad_session_params* x) { init_struct(x); }
void transcribe_vad_result_init(transcribe_vad_result* x) { init_struct(x); }
void transcribe_vad_segment_init(transcribe_vad_segment* x) { init_struct(x); }

transcribe_status transcribe_vad_get_info(const transcribe_model* m, transcribe_vad_info* info) {
  if (!m) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_struct(info)) return st;
  info->sample_rate = kSampleRate;
  info->frame_size = kVadFrame;
  if (scripted(m)) {
    // The real values are already in place and serve as the defaults for keys the script leaves
    // out.
    const ScriptValue& a = m->script["vad"]["info"];
    if (int32_t st = perform_action(a)) return st;
    info->sample_rate = int32_t(a["sample_rate"].as_int(kSampleRate));
    info->frame_size = int32_t(a["frame_size"].as_int(kVadFrame));
  }
  return TRANSCRIBE_OK;
}

// Once both pointers are known to be non-null, *out is cleared first, so a later failure leaves
// the caller with null instead of a stale handle. From the params only the struct size is read.
transcribe_status transcribe_vad_session_init(transcribe_model* m, const transcribe_vad_session_params* p,
                                              transcribe_vad_session** out) {
  if (!m || !out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (int32_t st = check_struct(p)) return st;
  if (scripted(m)) {
    if (int32_t st = perform_action(m->script["vad"]["session"])) return st;
  }
  auto* v = new transcribe_vad_session();
  v->model = m;
  *out = v;
  return TRANSCRIBE_OK;
}

// Each feed replaces probs and appends to segments, so callers must fetch the probabilities before
// feeding again. A feed too short to complete a frame succeeds with no probabilities.
transcribe_status transcribe_vad_stream_feed(transcribe_vad_session* v, const float* samples, int32_t n) {
  if (!v || n < 0 || (n > 0 && !samples)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  v->probs.clear();
  v->samples_seen += n;
  if (scripted(v->model)) {
    // The index moves on even when the scripted action fails, so the next feed gets the next
    // entry.
    const ScriptValue& f = nth(v->model->script["vad"]["feeds"], v->feed_index++);
    if (int32_t st = perform_action(f)) return st;
    for (const ScriptValue& p : f["probs"].items()) v->probs.push_back(float(p.as_double()));
    for (const ScriptValue& s : f["segments"].items())
      v->segments.emplace_back(nth(s, 0).as_int(), nth(s, 1).as_int());
    return TRANSCRIBE_OK;
  }
  v->pending.insert(v->pending.end(), samples, samples + n);
  size_t off = 0;
  // Scores whole frames only. With half a frame left over and one full frame arriving, one
  // probability comes out and half a frame stays pending.
  while (v->pending.size() - off >= size_t(kVadFrame)) {
    float p = vad_frame_probability(v->pending.data() + off, kVadFrame);
    v->probs.push_back(p);
    if (p >= 0.5f && v->speech_start_frame < 0) v->speech_start_frame = v->frames_seen;
    // A segment is listed only once a frame below 0.5 ends it; exactly 0.5 counts as speech. The
    // end is exclusive: probabilities 0.2, 0.7, 0.9, 0.3 open at frame 1 and close at frame 3,
    // giving 1 * kFrameMs to 3 * kFrameMs.
    if (p < 0.5f && v->speech_start_frame >= 0) {
      v->segments.emplace_back(v->speech_start_frame * kFrameMs, v->frames_seen * kFrameMs);
      v->speech_start_frame = -1;
    }
    ++v->frames_seen;
    off += size_t(kVadFrame);
  }
  // Used samples are dropped once after the loop, so the remainder is not shifted for every frame.
  v->pending.erase(v->pending.begin(), v->pending.begin() + static_cast<std::ptrdiff_t>(off));
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_vad_get_result(const transcribe_vad_session* v, transcribe_vad_result* r) {
  if (!v) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_struct(r)) return st;
  r->n_probs = int32_t(v->probs.size());
  r->n_segments = int32_t(v->segments.size());
  r->samples_seen = v->samples_seen;
  return TRANSCRIBE_OK;
}

// Points into the session: the next feed, reset or free invalidates it. The length is n_probs from
// transcribe_vad_get_result.
const float* transcribe_vad_probs(const transcribe_vad_session* v) {
  return v && !v->probs.empty() ? v->probs.data() : nullptr;
}

transcribe_status transcribe_vad_get_segment(const transcribe_vad_session* v, int32_t i, transcribe_vad_segment* out) {
  if (!v || i < 0 || size_t(i) >= v->segments.size()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_struct(out)) return st;
  out->start_ms = v->segments[size_t(i)].first;
  out->end_ms = v->segments[size_t(i)].second;
  return TRANSCRIBE_OK;
}

// Frame numbering restarts, so later segment times count from zero again. A speech run still open
// is dropped without becoming a segment.
void transcribe_vad_stream_reset(transcribe_vad_session* v) {
  if (!v) return;
  v->pending.clear();
  v->probs.clear();
  v->segments.clear();
  v->samples_seen = 0;
  v->frames_seen = 0;
  v->speech_start_frame = -1;
}

void transcribe_vad_session_free(transcribe_vad_session* v) { delete v; }

void transcribe_langid_session_params_init(transcribe_langid_session_params* x) { init_struct(x); }
void transcribe_langid_params_init(transcribe_langid_params* x) { init_struct(x); }
void transcribe_langid_result_init(transcribe_langid_result* x) { init_struct(x); }
void transcribe_langid_candidate_init(transcribe_langid_candidate* x) { init_struct(x); }

transcribe_status transcribe_langid_session_init(transcribe_model* m, const transcribe_langid_session_params* p,
                                                 transcribe_langid_session** out) {
  if (!m || !out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (int32_t st = check_struct(p)) return st;
  if (scripted(m)) {
    if (int32_t st = perform_action(m->script["langid"]["session"])) return st;
  }
  auto* l = new transcribe_langid_session();
  l->model = m;
  *out = l;
  return TRANSCRIBE_OK;
}

// Arguments are checked before the old candidates are cleared, so a rejected call leaves the
// previous result readable.
transcribe_status transcribe_langid_run(transcribe_langid_session* l, const float* samples, int32_t n,
                                        const transcribe_langid_params* p) {
  if (!l || n < 0 || (n > 0 && !samples)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_struct(p)) return st;
  if (p->n_allowed < 0 || (p->n_allowed > 0 && !p->allowed)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  l->candidates.clear();
  l->audio_ms = float(n) * 1000.0f / float(kSampleRate);
  // A null list allows every language, while a non-null list with n_allowed 0 allows none. Null
  // entries are skipped.
  auto allowed = [p](const std::string& label) {
    if (!p->allowed) return true;
    for (int32_t i = 0; i < p->n_allowed; ++i)
      if (p->allowed[i] && label == p->allowed[i]) return true;
    return false;
  };
  if (scripted(l->model)) {
    const ScriptValue& r = nth(l->model->script["langid"]["runs"], l->run_index++);
    if (int32_t st = perform_action(r)) return st;
    for (const ScriptValue& c : r["candidates"].items()) {
      if (!allowed(c["label"].as_string())) continue;
      l->candidates.push_back({c["label"].as_string(), c["name"].as_string(), int32_t(c["index"].as_int()),
                               float(c["probability"].as_double()), float(c["score"].as_double())});
    }
    // The script may replace the duration computed from n; without the key the computed one stays.
    if (r.has("audio_ms")) l->audio_ms = float(r["audio_ms"].as_double());
    return TRANSCRIBE_OK;
  }
  // Candidates are the model's languages; the feature is the zero-crossing
  // rate, a stand-in for the spectral centroid.
  std::vector<std::pair<std::string, int32_t>> known;
  // The index is taken before filtering: if only the third language is allowed, it keeps index 2.
  for (size_t i = 0; i < l->model->languages.size(); ++i)
    if (allowed(l->model->languages[i])) known.emplace_back(l->model->languages[i], int32_t(i));
  // No permitted language is a success with zero candidates.
  if (known.empty()) return TRANSCRIBE_OK;
  int crossings = 0;
  // Zero counts as positive, so 0.1, -0.1, 0, 0.2 has two crossings in three steps, a feature of
  // 2/3.
  for (int32_t i = 1; i < n; ++i)
    if ((samples[i] >= 0) != (samples[i - 1] >= 0)) ++crossings;
  double feature = n > 1 ? double(crossings) / (n - 1) : 0.0;
  std::vector<double> scores;
  double total = 0.0;
  for (size_t i = 0; i < known.size(); ++i) {
    // Centres are spaced evenly between 0 and 0.5 over the permitted languages, so filtering moves
    // them. Three languages get 0.125, 0.25 and 0.375; a feature of 0.25 scores them -2.5, 0 and
    // -2.5.
    double centre = double(i + 1) / double(known.size() + 1) * 0.5;
    double sc = -std::fabs(feature - centre) * 20.0;
    scores.push_back(sc);
    total += std::exp(sc);
  }
  // Softmax over the scores: -2.5, 0, -2.5 become about 0.07, 0.86, 0.07. Scores stay above -20,
  // so total cannot underflow to zero.
  for (size_t i = 0; i < known.size(); ++i)
    l->candidates.push_back({known[i].first, known[i].first, known[i].second, float(std::exp(scores[i]) / total),
                             float(scores[i])});
  // Best first; the stable sort keeps equal probabilities in model language order.
  std::stable_sort(l->candidates.begin(), l->candidates.end(),
                   [](const auto& a, const auto& b) { return a.probability > b.probability; });
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_langid_get_result(const transcribe_langid_session* l, transcribe_langid_result* r) {
  if (!l) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_struct(r)) return st;
  r->n_candidates = int32_t(l->candidates.size());
  r->audio_ms = l->audio_ms;
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_langid_get_candidate(const transcribe_langid_session* l, int32_t i,
                                                  transcribe_langid_candidate* out) {
  if (!l || i < 0 || size_t(i) >= l->candidates.size()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_struct(out)) return st;
  const auto& c = l->candidates[size_t(i)];
  // Both strings stay owned by the session and are valid until its next run or its release.
  out->label = c.label.c_str();
  out->name = c.name.c_str();
  out->index = c.index;
  out->probability = c.probability;
  out->score = c.score;
  return TRANSCRIBE_OK;
}

void transcribe_langid_session_free(transcribe_langid_session* l) { delete l; }

}  // extern "C"
