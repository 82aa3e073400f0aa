// libtranscribe: the C interface over the two back ends.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine_internal.hpp"
#include "engine_objects.hpp"

using namespace transcribe_engine;

namespace {

constexpr const char* kVersion = "0.4.2";

// Two guards share the work here. The mutex covers the log callback and its user pointer, which
// may change at any time. The fields from the once flag down are written inside the one call of
// load_library_script and then read without a lock, so a reader has to call that function first.
struct Library {
  std::mutex mu;
  transcribe_log_callback cb = nullptr;
  void* cb_user = nullptr;

  std::once_flag loaded;
  ScriptValue script;            // the "library" section of TRANSCRIBE_SCRIPT
  bool scripted_version = false; // the script sets the version (maybe null)
  // Holds no value when the script gives a version that is not a string; transcribe_version then
  // returns null.
  std::optional<std::string> version;
  // Each device is allocated on its own, so the raw pointers handed out by transcribe_device_get
  // and kept in models stay valid for the life of the process.
  std::vector<std::unique_ptr<transcribe_device>> devices;
};

Library& lib() {
  static Library* l = new Library();  // never destroyed: callbacks may outlive statics
  return *l;
}

// A file that can't be opened gives an empty string, not an error; the caller passes that on to
// the JSON parser.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the text after the colon of the first "model name" line, without its leading spaces. Where
// /proc/cpuinfo is absent or has no such line, the answer is plain "CPU".
std::string cpu_description() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        auto s = line.substr(colon + 1);
        // A value made of nothing but spaces becomes empty: the search returns npos, and erasing
        // npos characters removes the whole string.
        s.erase(0, s.find_first_not_of(' '));
        return s;
      }
    }
  }
  return "CPU";
}

// The values are copied from the script unchecked. A nonzero info_status makes
// transcribe_device_get_info return that status and fill nothing in, which is how a script makes a
// device query fail.
void fill_device(transcribe_device& d, const ScriptValue& v) {
  d.name = v["name"].as_string();
  d.description = v["description"].as_string();
  d.kind = v["kind"].as_string();
  d.device_id = v["device_id"].as_string();
  d.memory_total = static_cast<uint64_t>(v["memory_total"].as_int(0));
  d.memory_free = static_cast<uint64_t>(v["memory_free"].as_int(0));
  d.device_type = static_cast<int32_t>(v["device_type"].as_int(0));
  d.info_status = static_cast<int32_t>(v["info_status"].as_int(0));
}

// Reads TRANSCRIBE_SCRIPT once: a JSON file, or one of our GGUF model files
// whose "velto.script" holds the JSON; its "library" section scripts the
// process-wide behaviour.
void load_library_script() {
  Library& l = lib();
  // Threads that arrive while the first call is still loading wait here until it is done, so none
  // of them sees half-filled devices. Later calls cost little, which is why the entry points that
  // need the script can all begin with it.
  std::call_once(l.loaded, [&l] {
    // Set before the script is looked at, so the built-in version stands when there is no script
    // or the script leaves the version out.
    l.version = kVersion;
    const char* path = std::getenv("TRANSCRIBE_SCRIPT");
    std::optional<ScriptValue> doc;
    if (path && *path) {
      GgufFile file;
      // GGUF is tried first. Any error from the reader, a missing file included, leads to reading
      // the path as plain JSON. A readable GGUF file without "velto.script" leaves doc empty and
      // so acts as if no script were set.
      if (read_gguf(path, file) == GgufError::None) {
        if (const std::string* s = file.string("velto.script")) doc = ScriptValue::parse(*s);
      } else {
        doc = ScriptValue::parse(read_file(path));
      }
    }
    if (doc) l.script = (*doc)["library"];
    if (l.script.has("version")) {
      l.scripted_version = true;
      const ScriptValue& v = l.script["version"];
      l.version = v.is_string() ? std::optional<std::string>(v.as_string()) : std::nullopt;
    }
    // An array replaces the real machine completely, even when it is empty: "devices": [] gives a
    // device count of 0. Any other value, or none, leads to the single CPU device below.
    if (l.script["devices"].is_array()) {
      for (const ScriptValue& v : l.script["devices"].items()) {
        auto d = std::make_unique<transcribe_device>();
        fill_device(*d, v);
        l.devices.push_back(std::move(d));
      }
    } else {
      auto d = std::make_unique<transcribe_device>();
      d->name = "CPU";
      d->description = cpu_description();
      d->kind = "CPU";
      // sysconf returns -1 for a value it can't give, hence the tests for positive numbers. The
      // factors are widened before multiplying, so 4,000,000 pages of 4096 bytes give
      // 16,384,000,000 and don't overflow 32 bits.
      long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
      long avail = sysconf(_SC_AVPHYS_PAGES);
      if (pages > 0 && page > 0) d->memory_total = uint64_t(pages) * uint64_t(page);
      if (avail > 0 && page > 0) d->memory_free = uint64_t(avail) * uint64_t(page);
      d->device_type = TRANSCRIBE_DEVICE_CPU;
      l.devices.push_back(std::move(d));
    }
  });
}

template <class T>
int32_t check_struct(const T* p) {
  if (!p) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return p->struct_size == sizeof(T) ? TRANSCRIBE_OK : TRANSCRIBE_ERR_BAD_STRUCT_SIZE;
}

template <class T>
void init_struct(T* p) {
  if (!p) return;
  std::memset(static_cast<void*>(p), 0, sizeof(T));
  p->struct_size = sizeof(T);
}

// The strings are literals, so a caller may keep the pointer. An unknown code gives null, not a
// generic text.
const char* status_text(int32_t s) {
  switch (s) {
    case TRANSCRIBE_OK: return "ok";
    case TRANSCRIBE_ERR_INVALID_ARGUMENT: return "invalid argument";
    case TRANSCRIBE_ERR_NOT_IMPLEMENTED: return "not implemented";
    case TRANSCRIBE_ERR_MODEL_FILE_NOT_FOUND: return "model file not found";
    case TRANSCRIBE_ERR_MODEL_FORMAT: return "not a transcribe model file";
    case TRANSCRIBE_ERR_MODEL_ARCH: return "unknown model architecture";
    case TRANSCRIBE_ERR_MODEL_DATA: return "model data missing or corrupt";
    case TRANSCRIBE_ERR_OUT_OF_MEMORY: return "out of memory";
    case TRANSCRIBE_ERR_BACKEND: return "compute backend failure";
    case TRANSCRIBE_ERR_INVALID_STATE: return "invalid state";
    case TRANSCRIBE_ERR_UNSUPPORTED_TASK: return "task not supported by this model";
    case TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE: return "language not supported by this model";
    case TRANSCRIBE_ERR_UNSUPPORTED_STREAMING: return "streaming not supported by this model";
    case TRANSCRIBE_ERR_ABORTED: return "aborted";
    case TRANSCRIBE_ERR_BAD_STRUCT_SIZE: return "struct size mismatch";
    case TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS: return "timestamp kind not supported by this model";
    case TRANSCRIBE_ERR_UNSUPPORTED_FEATURE: return "feature not supported by this model";
    case TRANSCRIBE_ERR_INPUT_TOO_LONG: return "input too long";
    case TRANSCRIBE_ERR_OUTPUT_TRUNCATED: return "output truncated";
    case TRANSCRIBE_ERR_OUTPUT_REPETITION: return "output repetition";
    case TRANSCRIBE_ERR_UNSUPPORTED_ROLE: return "unsupported role";
    case TRANSCRIBE_ERR_INPUT_TOO_SHORT: return "input too short";
    default: return nullptr;
  }
}

// One write may take only part of the text, so the loop goes on from the offset reached. An
// interrupted call is tried again; any other error drops the rest without telling the caller.
void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace

namespace transcribe_engine {

// The callback and its pointer are copied together under the lock and called after it is released.
// A callback can therefore call transcribe_log_set itself without a deadlock, and the pair never
// mixes an old function with a new pointer. A callback that has just been replaced may still run
// once more.
void emit_log(int32_t level, const std::string& text) {
  transcribe_log_callback cb;
  void* ud;
  {
    std::lock_guard<std::mutex> g(lib().mu);
    cb = lib().cb;
    ud = lib().cb_user;
  }
  if (cb) cb(level, text.c_str(), ud);
}

// Plays one scripted step in a fixed order: log entries, stdout, stderr lines, crash, delay, hang,
// then the status it returns. Output comes first so that it is already written when the step then
// aborts, sleeps or hangs. Anything but an object counts as success with nothing done, so a step
// left out of a script is harmless.
int32_t perform_action(const ScriptValue& a) {
  if (!a.is_object()) return TRANSCRIBE_OK;
  for (const ScriptValue& l : a["log"].items()) emit_log(static_cast<int32_t>(l["level"].as_int(1)), l["text"].as_string());
  if (a["stdout"].is_string()) write_all(1, a["stdout"].as_string());
  int64_t lines = a["native_lines"].as_int(0);
  // Written straight to descriptor 2, past the log callback. With native_lines set to 3, the lines
  // end in 1, 2 and 3.
  for (int64_t i = 0; i < lines; ++i) write_all(2, "scripted engine native output line " + std::to_string(i + 1) + "\n");
  if (a["crash"].as_bool()) std::abort();
  if (int64_t ms = a["delay_ms"].as_int(0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (a["hang"].as_bool()) {
    // A deliberately stuck engine: only ending the process stops it.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return static_cast<int32_t>(a["status"].as_int(0));
}

// Rebuilds text, segments, words and tokens from a flat word list. Each input word becomes exactly
// one word and one token, so word i and token i point at each other and a segment's word and token
// ranges are equal. Raw text, language and timings are left alone for the caller to set.
void Results::from_words(const std::vector<WordTime>& in, int32_t kind) {
  segments.clear();
  words.clear();
  tokens.clear();
  speakers.clear();
  timestamp_kind = kind;
  text.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    const WordTime& w = in[i];
    // A pause of 500 ms or more starts a new segment: after a word ending at 1200, one starting at
    // 1700 opens a segment and one starting at 1699 does not. The test for no segments comes first
    // and keeps in[i - 1] from being read at i = 0.
    bool new_seg = segments.empty() || w.t0_ms - in[i - 1].t1_ms >= 500;
    if (new_seg) {
      // The starting indexes are taken before the word is added, so they name that word itself.
      // The counts start at 0 and grow below, and the end time moves on with each word.
      segments.push_back(Seg{w.t0_ms, w.t1_ms, int32_t(words.size()), 0, int32_t(tokens.size()), 0, {}, 0});
    }
    Seg& s = segments.back();
    s.t1 = w.t1_ms;
    if (!s.text.empty()) s.text += ' ';
    s.text += w.text;
    ++s.nw;
    ++s.nt;
    int32_t seg_index = int32_t(segments.size() - 1);
    // The token is added before its word, so words.size() is the index the word is about to get,
    // while the next line uses tokens.size() - 1 for the token just added. Swapping the two lines
    // would need both indexes changed.
    tokens.push_back(Tok{int32_t(i), w.p, w.t0_ms, w.t1_ms, seg_index, int32_t(words.size()), w.text});
    words.push_back(Wrd{w.t0_ms, w.t1_ms, seg_index, int32_t(tokens.size() - 1), 1, w.text});
    if (!text.empty()) text += ' ';
    text += w.text;
  }
}

// Turns loudness into a speech probability with a logistic curve that passes 0.5 at -42 dB. A
// frame with an RMS of 0.01 is at -40 dB and gives 1 / (1 + e^-0.7), about 0.67. An empty frame
// gives 0.
float vad_frame_probability(const float* frame, int32_t n) {
  if (n <= 0) return 0.0f;
  double energy = 0.0;
  int crossings = 0;
  for (int32_t i = 0; i < n; ++i) {
    // One NaN or infinity would spoil the whole sum, so such samples count as silence in the
    // energy.
    double s = std::isfinite(frame[i]) ? frame[i] : 0.0;
    energy += s * s;
    if (i > 0 && ((frame[i] >= 0) != (frame[i - 1] >= 0))) ++crossings;
  }
  double rms = std::sqrt(energy / n);
  // The small constant keeps the logarithm finite for pure silence, which comes out at -180 dB and
  // so at a probability of almost 0.
  double db = 20.0 * std::log10(rms + 1e-9);
  double p = 1.0 / (1.0 + std::exp(-0.35 * (db + 42.0)));
  double zcr = double(crossings) / n;
  // A signal that changes sign in more than 35% of its samples is more like hiss than voice, so
  // its probability is halved. In a frame of 512 samples that takes 180 crossings; 179 is just
  // under the limit.
  if (zcr > 0.35) p *= 0.5;
  return static_cast<float>(p);
}

}  // namespace transcribe_engine

// ---- model and session objects ---------------------------------------------

namespace {

// Past the end of the list the last entry repeats: with two entries, calls 0, 1, 2 and 3 get
// entries 0, 1, 1 and 1. A missing or empty list gives an empty value. The result is a reference
// into the list, which has to stay alive while it is used.
const ScriptValue& nth(const ScriptValue& list, size_t i) {
  static const ScriptValue none;
  if (!list.is_array() || list.items().empty()) return none;
  return list.items()[std::min(i, list.items().size() - 1)];
}

// Accepts a number as it is, or one of the names below, whose position is the number returned:
// "Word" gives 3. The order of the names is therefore part of the result. An unknown name gives
// the fallback.
int32_t ts_kind_of(const ScriptValue& v, int32_t fallback) {
  static const char* names[] = {"None", "Auto", "Segment", "Word", "Token"};
  if (v.is_number()) return static_cast<int32_t>(v.as_int(fallback));
  for (int32_t i = 0; i < 5; ++i)
    if (v.as_string() == names[i]) return i;
  return fallback;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // is not expanded again. The searched text must not be empty, as it would match at every step
  // without end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

// Fills the session's results from a scripted transcript object.
void script_results(transcribe_session* s, const ScriptValue& r, const float* samples, int32_t n) {
  Results& out = s->results;
  out = Results{};
  std::string text = r["text"].as_string();
  double sum = 0.0;
  // The sum and the sample count can be put into the scripted text, which lets the transcript show
  // what audio reached the engine. For the samples 0.5 and 0.25, "{n_samples} {sum}" becomes "2
  // 0.75".
  for (int32_t i = 0; i < n; ++i) sum += samples[i];
  char sumbuf[64];
  std::snprintf(sumbuf, sizeof sumbuf, "%.6g", sum);
  replace_all(text, "{n_samples}", std::to_string(n));
  replace_all(text, "{sum}", sumbuf);
  out.text = text;
  // A scripted raw_text is used word for word, its placeholders not filled in; without one, the
  // text after replacement serves for both.
  out.raw_text = r.has("raw_text") ? r["raw_text"].as_string() : text;
  if (r["language"].is_string()) out.language = r["language"].as_string();
  out.timestamp_kind = ts_kind_of(r["timestamp_kind"], TRANSCRIBE_TS_SEGMENT);
  // The indexes and counts in these lists are taken from the script as written and not checked
  // against each other, so a script can describe a transcript that does not add up. A missing
  // probability becomes NaN, which tells it apart from a real 0.
  for (const ScriptValue& v : r["segments"].items())
    out.segments.push_back({v["t0_ms"].as_int(), v["t1_ms"].as_int(), int32_t(v["first_word"].as_int()),
                            int32_t(v["n_words"].as_int()), int32_t(v["first_token"].as_int()),
                            int32_t(v["n_tokens"].as_int()), v["text"].as_string(), int32_t(v["speaker_id"].as_int())});
  for (const ScriptValue& v : r["words"].items())
    out.words.push_back({v["t0_ms"].as_int(), v["t1_ms"].as_int(), int32_t(v["seg_index"].as_int()),
                         int32_t(v["first_token"].as_int()), int32_t(v["n_tokens"].as_int()), v["text"].as_string()});
  for (const ScriptValue& v : r["tokens"].items())
    out.tokens.push_back({int32_t(v["id"].as_int()), float(v["p"].as_double(NAN)), v["t0_ms"].as_int(),
                          v["t1_ms"].as_int(), int32_t(v["seg_index"].as_int()), int32_t(v["word_index"].as_int()),
                          v["text"].as_string()});
  for (const ScriptValue& v : r["speaker_segments"].items())
    out.speakers.push_back({v["t0_ms"].as_int(), v["t1_ms"].as_int(), int32_t(v["speaker_id"].as_int()),
                            float(v["p"].as_double(NAN))});
  const ScriptValue& t = r["timings"];
  out.load_ms = float(t["load_ms"].as_double());
  out.mel_ms = float(t["mel_ms"].as_double());
  out.encode_ms = float(t["encode_ms"].as_double());
  out.decode_ms = float(t["decode_ms"].as_double());
}

// Copies what the script says without comparing it with the audio fed or the session's text, so
// the flags and times are as consistent as the script makes them.
void fill_update(transcribe_stream_update* u, const ScriptValue& v) {
  u->result_changed = v["result_changed"].as_bool();
  u->is_final = v["is_final"].as_bool();
  u->revision = int32_t(v["revision"].as_int());
  u->input_received_ms = v["input_received_ms"].as_int();
  u->audio_committed_ms = v["audio_committed_ms"].as_int();
  u->buffered_ms = v["buffered_ms"].as_int();
  u->committed_changed = v["committed_changed"].as_bool();
  u->tentative_changed = v["tentative_changed"].as_bool();
}

void script_text(transcribe_session* s, const ScriptValue& t) {
  // A step without a text object keeps the texts of the step before it.
  if (!t.is_object()) return;
  s->full = t["full"].as_string();
  s->committed = t["committed"].as_string();
  s->tentative = t["tentative"].as_string();
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

// Takes the half-open range from..to, cut off at the end of the list. An empty range gives an
// empty string, which join then leaves out without a stray space.
std::string words_text(const std::vector<WordTime>& w, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < w.size(); ++i) out = join(out, w[i].text);
  return out;
}

// Pocketsphinx stream text after a step; returns (committed changed, tentative changed).
std::pair<bool, bool> ps_update_text(transcribe_session* s, bool final_step) {
  // The recognizer belongs to the model, not to the session; the session keeps the texts and the
  // number of committed words.
  PsRecognizer& r = *s->model->ps;
  const auto& done = r.completed();
  std::string old_c = s->committed, old_t = s->tentative;
  // Words a last pass may still change stay tentative until it is done.
  if (final_step) s->committed_words = done.size();
  else if (s->commit_policy != TRANSCRIBE_COMMIT_ON_FINALIZE) s->committed_words = r.settled_words();
  // The first committed_words words are committed; the other completed words and the unfinished
  // partial text are tentative. With 5 completed and 3 settled words, words 4 and 5 and the
  // partial text stay tentative. The final step commits all completed words and leaves the partial
  // out, so tentative ends up empty. Under commit on finalize the count stays at the 0 set by
  // transcribe_stream_begin until then.
  s->committed = words_text(done, 0, s->committed_words);
  s->tentative = join(words_text(done, s->committed_words, done.size()), final_step ? std::string() : r.partial());
  s->full = join(s->committed, s->tentative);
  return {s->committed != old_c, s->tentative != old_t};
}

}  // namespace

// ---- C interface ----------------------------------------------------------

extern "C" {

// The pointer stays good for the life of the process, because the library object is never
// destroyed and the version no longer changes once loaded.
const char* transcribe_version(void) {
  load_library_script();
  return lib().version ? lib().version->c_str() : nullptr;
}

const char* transcribe_status_string(transcribe_status status) { return status_text(status); }

void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
  std::lock_guard<std::mutex> g(lib().mu);
  lib().cb = callback;
  lib().cb_user = user_data;
}

void transcribe_backend_init_params_init(transcribe_backend_init_params* p) { init_struct(p); }

transcribe_status transcribe_init_backends_default(void) {
  load_library_script();
  return perform_action(lib().script["init"]);
}

transcribe_status transcribe_init_backends_ex(const transcribe_backend_init_params* p) {
  if (int32_t st = check_struct(p)) return st;
  load_library_script();
  // A script can give this entry point its own behaviour under "init_cpu"; otherwise it acts like
  // transcribe_init_backends_default. Of the parameters only the struct size is looked at.
  const ScriptValue& a = lib().script["init_cpu"];
  return perform_action(a.is_object() ? a : lib().script["init"]);
}

uint32_t transcribe_allowed_backends(void) {
  load_library_script();
  // A bit mask with one bit per backend number; without a script only the CPU bit is set.
  return static_cast<uint32_t>(lib().script["allowed_backends"].as_int(1 << TRANSCRIBE_BACKEND_CPU));
}

void transcribe_device_info_init(transcribe_device_info* info) { init_struct(info); }

int32_t transcribe_device_count(void) {
  load_library_script();
  return static_cast<int32_t>(lib().devices.size());
}

// The library keeps ownership, so the caller must not free the device. An index out of range gives
// null.
transcribe_device* transcribe_device_get(int32_t index) {
  load_library_script();
  if (index < 0 || static_cast<size_t>(index) >= lib().devices.size()) return nullptr;
  return lib().devices[static_cast<size_t>(index)].get();
}

transcribe_status transcribe_device_get_info(const transcribe_device* d, transcribe_device_info* info) {
  if (!d) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_struct(info)) return st;
  // Returns before a field is written, so a failed query leaves the caller's struct as it was.
  if (d->info_status != 0) return d->info_status;
  // The strings are lent from the device, not copied. An empty device id is reported as null so
  // that callers can tell that there is none.
  info->name = d->name.c_str();
  info->description = d->description.c_str();
  info->kind = d->kind.c_str();
  info->device_id = d->device_id.empty() ? nullptr : d->device_id.c_str();
  info->memory_total = d->memory_total;
  info->memory_free = d->memory_free;
  info->device_type = d->device_type;
  return TRANSCRIBE_OK;
}

void transcribe_model_load_params_init(transcribe_model_load_params* p) { init_struct(p); }

transcribe_status transcribe_model_load_file(const char* path, const transcribe_model_load_params* p,
                                             transcribe_model** out) {
  if (!path || !out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  // By now *out is null, so each failure from here on leaves the caller with a null model, not an
  // old pointer. The unique_ptr below frees a partly filled model on those same paths.
  if (int32_t st = check_struct(p)) return st;
  if (p->backend < 0 || p->backend > TRANSCRIBE_BACKEND_ROCM) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  load_library_script();
  auto m = std::make_unique<transcribe_model>();
  switch (read_gguf(path, m->file)) {
    case GgufError::None: break;
    case GgufError::NotFound: return TRANSCRIBE_ERR_MODEL_FILE_NOT_FOUND;
    case GgufError::NotGguf: return TRANSCRIBE_ERR_MODEL_FORMAT;
    case GgufError::Truncated: return TRANSCRIBE_ERR_MODEL_DATA;
  }
  // This key picks the back end. A readable GGUF file without it counts as not being a model of
  // ours, while an engine name that is not known below is reported as an unknown architecture.
  const std::string* engine = m->file.string("velto.engine");
  if (!engine) return TRANSCRIBE_ERR_MODEL_FORMAT;
  m->engine = *engine;
  if (auto langs = m->file.strings("velto.languages")) m->languages = std::move(*langs);
  m->can_translate = m->file.boolean("velto.translate", false);
  m->streaming = m->file.boolean("velto.streaming", false);
  // The name is put in quotes and parsed so that ts_kind_of, which takes a script value, can read
  // it. A name that fails to parse or is unknown gives no timestamps.
  if (const std::string* k = m->file.string("velto.max_timestamp_kind")) m->max_ts = ts_kind_of(ScriptValue::parse("\"" + *k + "\"").value_or(ScriptValue()), TRANSCRIBE_TS_NONE);
  // An explicit device takes precedence over the backend number: the check below applies only
  // without one, and the pocketsphinx branch then tests the device's own type.
  const transcribe_device* requested = p->device;
  if (requested == nullptr && p->backend != TRANSCRIBE_BACKEND_AUTO && p->backend != TRANSCRIBE_BACKEND_CPU &&
      p->backend != TRANSCRIBE_BACKEND_CPU_ACCEL && m->engine == "pocketsphinx") {
    return TRANSCRIBE_ERR_BACKEND;  // pocketsphinx runs on the CPU only
  }
  if (m->engine == "pocketsphinx") {
    if (requested && requested->device_type != TRANSCRIBE_DEVICE_CPU) return TRANSCRIBE_ERR_BACKEND;
    if (int32_t st = PsRecognizer::create(path, m->file, m->ps)) return st;
    m->arch = "pocketsphinx";
    m->variant = "en-us";
    m->backend = "CPU";
    m->device = requested ? requested : transcribe_device_get(0);
    m->lang_detect = false;
    m->spec_decode = false;
    // 279 minutes, which is 16,740,000 ms. The LL suffix makes the product 64 bits wide.
    m->max_audio_ms = 279LL * 60 * 1000;
    m->features = {2};
  } else if (m->engine == "scripted") {
    const std::string* script = m->file.string("velto.script");
    std::optional<ScriptValue> doc = script ? ScriptValue::parse(*script) : std::nullopt;
    if (!doc || !doc->is_object()) return TRANSCRIBE_ERR_MODEL_DATA;
    m->script = std::move(*doc);
    const ScriptValue& s = m->script;
    // Runs once the script is known to be an object and before the other fields are filled in, so
    // a scripted load can log, wait, fail or end the process the way a real one might.
    if (int32_t st = perform_action(s["load"])) return st;
    m->arch = s.has("arch") ? s["arch"].as_string() : "scripted";
    m->variant = s["variant"].as_string("test");
    m->backend = s.has("backend") ? s["backend"].as_string() : "CPU";
    // The backend text can't express null, so a scripted null is kept as a flag that
    // transcribe_model_backend checks first.
    m->backend_null = s.has("backend") && s["backend"].is_null();
    if (s.has("device")) {
      const ScriptValue& d = s["device"];
      // A number is an index into the device list and gives null when out of range; any other
      // value present, null included, means a model without a device. Only when the key is absent
      // does the requested or first device apply.
      m->device = d.is_number() ? transcribe_device_get(int32_t(d.as_int(-1))) : nullptr;
    } else {
      m->device = requested ? requested : transcribe_device_get(0);
    }
    // The script overrides what the GGUF keys said. Languages, translation, streaming and the
    // timestamp kind keep the file's values when the script leaves them out, while the other
    // capabilities fall back to the fixed defaults given here.
    const ScriptValue& c = s["capabilities"];
    if (c["languages"].is_array()) {
      m->languages.clear();
      for (const ScriptValue& v : c["languages"].items()) m->languages.push_back(v.as_string());
    }
    for (const ScriptValue& v : c["translate_target_languages"].items()) m->translate.push_back(v.as_string());
    m->native_rate = int32_t(c["native_sample_rate"].as_int(kSampleRate));
    if (c.has("max_timestamp_kind")) m->max_ts = ts_kind_of(c["max_timestamp_kind"], m->max_ts);
    m->lang_detect = c["supports_language_detect"].as_bool(false);
    if (c.has("supports_translate")) m->can_translate = c["supports_translate"].as_bool();
    if (c.has("supports_streaming")) m->streaming = c["supports_streaming"].as_bool();
    m->spec_decode = c["supports_spec_decode"].as_bool(false);
    m->max_audio_ms = c["max_audio_ms"].as_int(0);
    for (const ScriptValue& v : s["supports"].items()) m->features.push_back(v.as_int(-1));
  } else if (m->engine == "vad") {
    // Voice activity detection and language identification only.
    m->arch = "vad";
    m->variant = "energy";
    m->backend = "CPU";
    m->device = requested ? requested : transcribe_device_get(0);
    m->max_ts = TRANSCRIBE_TS_NONE;
  } else {
    return TRANSCRIBE_ERR_MODEL_ARCH;
  }
  // The pointer lists come last, when both string lists are complete. A string added later could
  // make the vector move its contents and leave these pointers dangling.
  for (const auto& l : m->languages) m->language_ptrs.push_back(l.c_str());
  for (const auto& l : m->translate) m->translate_ptrs.push_back(l.c_str());
  *out = m.release();
  return TRANSCRIBE_OK;
}

// Sessions hold a plain pointer to their model, and transcribe_session_free reads through it, so a
// model's sessions have to be freed before the model.
void transcribe_model_free(transcribe_model* model) { delete model; }

const transcribe_device* transcribe_model_device(const transcribe_model* m) { return m ? m->device : nullptr; }
const char* transcribe_model_backend(const transcribe_model* m) {
  return m && !m->backend_null ? m->backend.c_str() : nullptr;
}
const char* transcribe_model_arch_string(const transcribe_model* m) { return m ? m->arch.c_str() : nullptr; }
const char* transcribe_model_variant_string(const transcribe_model* m) { return m ? m->variant.c_str() : nullptr; }

void transcribe_capabilities_init(transcribe_capabilities* c) { init_struct(c); }

transcribe_status transcribe_model_get_capabilities(const transcribe_model* m, transcribe_capabilities* c) {
  if (!m) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_struct(c)) return st;
  if (m->engine == "scripted") {
    // Lets a script make the query fail; the check comes before the first field is written.
    if (int32_t st = static_cast<int32_t>(m->script["capabilities_status"].as_int(0))) return st;
  }
  c->native_sample_rate = m->native_rate;
  // The arrays belong to the model and are valid as long as it is. Empty lists are reported as
  // null with a count of 0.
  c->languages = m->language_ptrs.empty() ? nullptr : m->language_ptrs.data();
  c->n_languages = static_cast<int32_t>(m->language_ptrs.size());
  c->translate_target_languages = m->translate_ptrs.empty() ? nullptr : m->translate_ptrs.data();
  c->n_translate_target_languages = static_cast<int32_t>(m->translate_ptrs.size());
  c->max_timestamp_kind = m->max_ts;
  c->supports_language_detect = m->lang_detect;
  c->supports_translate = m->can_translate;
  c->supports_streaming = m->streaming;
  c->supports_spec_decode = m->spec_decode;
  c->max_audio_ms = m->max_audio_ms;
  return TRANSCRIBE_OK;
}

uint8_t transcribe_model_supports(const transcribe_model* m, int32_t feature) {
  if (!m) return 0;
  return std::find(m->features.begin(), m->features.end(), feature) != m->features.end();
}

void transcribe_session_params_init(transcribe_session_params* p) { init_struct(p); }

transcribe_status transcribe_session_init(transcribe_model* m, const transcribe_session_params* p,
                                          transcribe_session** out) {
  if (!m || !out) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (int32_t st = check_struct(p)) return st;
  if (m->engine == "scripted") {
    // Runs before the session is created, so a scripted failure has nothing to clean up and *out
    // stays null.
    if (int32_t st = perform_action(m->script["session"])) return st;
  }
  auto* s = new transcribe_session();
  s->model = m;
  *out = s;
  return TRANSCRIBE_OK;
}

void transcribe_session_free(transcribe_session* s) {
  if (!s) return;
  // The recognizer outlives the session because the model owns it, so a stream still open must be
  // aborted here or it would stay open in the model.
  if (s->stream_state == TRANSCRIBE_STREAM_ACTIVE && s->model->ps) s->model->ps->stream_abort();
  delete s;
}

void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* e) {
  // Zeroing has to come first, as it would wipe the defaults set below.
  init_struct(e);
  if (!e) return;
  e->condition_on_prev_tokens = 1;
  e->temperature = 0.0f;
  e->temperature_inc = 0.2f;
  e->compression_ratio_thold = 2.4f;
  e->logprob_thold = -1.0f;
  e->no_speech_thold = 0.6f;
  e->max_prev_context_tokens = -1;
  e->max_initial_timestamp = 1.0f;
}

void transcribe_run_params_init(transcribe_run_params* p) {
  init_struct(p);
  if (!p) return;
  p->timestamps = TRANSCRIBE_TS_AUTO;
  p->spec_k_drafts = -1;
}

}  // extern "C"

namespace {

// Checks shared by whole runs and streams. The nested whisper struct carries a size of its own and
// is tested separately, and a vocabulary count above 0 needs a list to go with it.
int32_t check_run_params(const transcribe_model* m, const transcribe_run_params* p) {
  if (int32_t st = check_struct(p)) return st;
  if (p->whisper) {
    if (int32_t st = check_struct(p->whisper)) return st;
  }
  if (p->n_vocabulary < 0 || (p->n_vocabulary > 0 && !p->vocabulary)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (m->engine == "pocketsphinx") {
    if (p->task != TRANSCRIBE_TASK_TRANSCRIBE) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    // Null, an empty string and "auto" leave the choice to the engine. Otherwise only the first
    // two letters are compared, so "en" and "en-GB" pass and "de" is refused.
    if (p->language && *p->language && std::strcmp(p->language, "auto") != 0 &&
        std::strncmp(p->language, "en", 2) != 0)
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    if (p->diarize == TRANSCRIBE_SWITCH_ON) return TRANSCRIBE_ERR_UNSUPPORTED_FEATURE;
  }
  return TRANSCRIBE_OK;
}

// Pocketsphinx results go down to words, so both Auto and Token come back as Word. None and
// Segment are reported as asked for, though the word list is filled in all the same.
int32_t returned_kind(int32_t requested) {
  if (requested == TRANSCRIBE_TS_NONE) return TRANSCRIBE_TS_NONE;
  if (requested == TRANSCRIBE_TS_SEGMENT) return TRANSCRIBE_TS_SEGMENT;
  return TRANSCRIBE_TS_WORD;
}

}  // namespace

extern "C" {

transcribe_status transcribe_run(transcribe_session* s, const float* samples, int32_t n,
                                 const transcribe_run_params* p) {
  if (!s || n < 0 || (n > 0 && !samples)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_run_params(s->model, p)) return st;
  // A session does one thing at a time: a whole run is refused until its stream has been finalized
  // or reset.
  if (s->stream_state == TRANSCRIBE_STREAM_ACTIVE) return TRANSCRIBE_ERR_INVALID_STATE;
  transcribe_model* m = s->model;
  if (m->engine == "vad") return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  if (m->engine == "scripted") {
    // The index moves on with each run, even one that fails, so a script can list a failure
    // followed by a success.
    const ScriptValue& r = nth(m->script["runs"], s->run_index++);
    int32_t st = perform_action(r);
    // Old results are dropped whatever the status. Success and the three statuses below, which
    // stand for a run that stopped with something to show, then fill in the scripted transcript;
    // after any other failure the session is left with no results.
    s->results = Results{};
    if (st == 0 || st == TRANSCRIBE_ERR_ABORTED || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ||
        st == TRANSCRIBE_ERR_OUTPUT_REPETITION)
      script_results(s, r, samples, n);
    return st;
  }
  auto t0 = std::chrono::steady_clock::now();
  std::vector<WordTime> words;
  std::string raw;
  // Cleared before decoding, so a failed decode can't leave the transcript of an earlier run
  // behind.
  s->results = Results{};
  if (int32_t st = m->ps->decode(samples, n, words, raw)) return st;
  s->results.from_words(words, returned_kind(p->timestamps));
  s->results.raw_text = raw;
  s->results.language = "en";
  s->results.decode_ms =
      std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return TRANSCRIBE_OK;
}

void transcribe_segment_init(transcribe_segment* x) { init_struct(x); }
void transcribe_word_init(transcribe_word* x) { init_struct(x); }
void transcribe_token_init(transcribe_token* x) {
  init_struct(x);
  // NaN means no probability is known, which a zero from init_struct would not show.
  if (x) x->p = NAN;
}
void transcribe_speaker_segment_init(transcribe_speaker_segment* x) {
  init_struct(x);
  if (x) x->p = NAN;
}
void transcribe_timings_init(transcribe_timings* x) { init_struct(x); }

// In this group a null session counts as one without results: the counts are 0 and the texts null.
int32_t transcribe_n_segments(const transcribe_session* s) { return s ? int32_t(s->results.segments.size()) : 0; }
int32_t transcribe_n_words(const transcribe_session* s) { return s ? int32_t(s->results.words.size()) : 0; }
int32_t transcribe_n_tokens(const transcribe_session* s) { return s ? int32_t(s->results.tokens.size()) : 0; }
int32_t transcribe_n_speaker_segments(const transcribe_session* s) { return s ? int32_t(s->results.speakers.size()) : 0; }
const char* transcribe_full_text(const transcribe_session* s) { return s ? s->results.text.c_str() : nullptr; }
const char* transcribe_raw_text(const transcribe_session* s) { return s ? s->results.raw_text.c_str() : nullptr; }
const char* transcribe_detected_language(const transcribe_session* s) {
  return s && s->results.language ? s->results.language->c_str() : nullptr;
}
int32_t transcribe_returned_timestamp_kind(const transcribe_session* s) { return s ? s->results.timestamp_kind : 0; }

// The index is checked before the caller's struct. The text pointer is lent from the session's
// results, so it stops being valid when the next run or stream replaces them or the session is
// freed.
transcribe_status transcribe_get_segment(const transcribe_session* s, int32_t i, transcribe_segment* out) {
  if (!s || i < 0 || size_t(i) >= s->results.segments.size()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_struct(out)) return st;
  const auto& g = s->results.segments[size_t(i)];
  out->t0_ms = g.t0; out->t1_ms = g.t1; out->first_word = g.fw; out->n_words = g.nw;
  out->first_token = g.ft; out->n_tokens = g.nt; out->text = g.text.c_str(); out->speaker_id = g.speaker;
  return TRANSCRIBE_OK;
}
transcribe_status transcribe_get_word(const transcribe_session* s, int32_t i, transcribe_word* out) {
  if (!s || i < 0 || size_t(i) >= s->results.words.size()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_struct(out)) return st;
  const auto& w = s->results.words[size_t(i)];
  out->t0_ms = w.t0; out->t1_ms = w.t1; out->seg_index = w.seg; out->first_token = w.ft; out->n_tokens = w.nt;
  out->text = w.text.c_str();
  return TRANSCRIBE_OK;
}
transcribe_status transcribe_get_token(const transcribe_session* s, int32_t i, transcribe_token* out) {
  if (!s || i < 0 || size_t(i) >= s->results.tokens.size()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_struct(out)) return st;
  const auto& t = s->results.tokens[size_t(i)];
  out->id = t.id; out->p = t.p; out->t0_ms = t.t0; out->t1_ms = t.t1; out->seg_index = t.seg;
  out->word_index = t.word; out->text = t.text.c_str();
  return TRANSCRIBE_OK;
}
transcribe_status transcribe_get_speaker_segment(const transcribe_session* s, int32_t i, transcribe_speaker_segment* out) {
  if (!s || i < 0 || size_t(i) >= s->results.speakers.size()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_struct(out)) return st;
  const auto& g = s->results.speakers[size_t(i)];
  out->t0_ms = g.t0; out->t1_ms = g.t1; out->speaker_id = g.speaker; out->p = g.p;
  return TRANSCRIBE_OK;
}
transcribe_status transcribe_get_timings(const transcribe_session* s, transcribe_timings* out) {
  if (!s) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_struct(out)) return st;
  out->load_ms = s->results.load_ms; out->mel_ms = s->results.mel_ms;
  out->encode_ms = s->results.encode_ms; out->decode_ms = s->results.decode_ms;
  return TRANSCRIBE_OK;
}

void transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext* e) {
  init_struct(e);
  if (e) { e->family = TRANSCRIBE_FAMILY_PARAKEET_STREAM; e->att_context_right = 1; }
}
void transcribe_parakeet_buffered_stream_ext_init(transcribe_parakeet_buffered_stream_ext* e) {
  init_struct(e);
  if (e) { e->family = TRANSCRIBE_FAMILY_PARAKEET_BUFFERED; e->left_ms = 10000; e->chunk_ms = 2000; e->right_ms = 2000; }
}
void transcribe_moonshine_streaming_stream_ext_init(transcribe_moonshine_streaming_stream_ext* e) {
  init_struct(e);
  if (e) { e->family = TRANSCRIBE_FAMILY_MOONSHINE_STREAMING; e->min_decode_interval_ms = 200; }
}
void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext* e) {
  init_struct(e);
  if (e) { e->family = TRANSCRIBE_FAMILY_VOXTRAL_REALTIME; e->num_delay_tokens = 6; e->min_decode_interval_ms = 200; }
}
void transcribe_stream_params_init(transcribe_stream_params* p) { init_struct(p); }
void transcribe_stream_update_init(transcribe_stream_update* u) { init_struct(u); }
void transcribe_stream_text_init(transcribe_stream_text* t) { init_struct(t); }

transcribe_status transcribe_stream_begin(transcribe_session* s, const transcribe_run_params* rp,
                                          const transcribe_stream_params* sp) {
  if (!s) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_run_params(s->model, rp)) return st;
  if (int32_t st = check_struct(sp)) return st;
  if (sp->commit_policy < 0 || sp->commit_policy > TRANSCRIBE_COMMIT_STABLE_PREFIX) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // All checks are made before session state is touched, so a refused call does not disturb the
  // stream already open or the results of an earlier run.
  if (s->stream_state == TRANSCRIBE_STREAM_ACTIVE) return TRANSCRIBE_ERR_INVALID_STATE;
  transcribe_model* m = s->model;
  if (!m->streaming) return TRANSCRIBE_ERR_UNSUPPORTED_STREAMING;
  // Everything counted per stream starts afresh, and the earlier results go too. The run index is
  // not touched, so scripted runs carry on where they were.
  s->commit_policy = sp->commit_policy;
  s->full.clear(); s->committed.clear(); s->tentative.clear();
  s->revision = 0;
  s->feed_index = 0;
  s->stream_samples = 0;
  s->committed_words = 0;
  s->results = Results{};
  if (m->engine == "scripted") {
    if (int32_t st = perform_action(m->script["stream"]["begin"])) return st;
  } else {
    m->ps->stream_begin();
  }
  // Set last, so a scripted begin that fails leaves the session without an active stream, though
  // its texts and results are already cleared.
  s->stream_state = TRANSCRIBE_STREAM_ACTIVE;
  return TRANSCRIBE_OK;
}

transcribe_status transcribe_stream_feed(transcribe_session* s, const float* samples, int32_t n,
                                         transcribe_stream_update* u) {
  if (!s || n < 0 || (n > 0 && !samples)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_struct(u)) return st;
  if (s->stream_state != TRANSCRIBE_STREAM_ACTIVE) return TRANSCRIBE_ERR_INVALID_STATE;
  transcribe_model* m = s->model;
  s->stream_samples += n;
  if (m->engine == "scripted") {
    const ScriptValue& f = nth(m->script["stream"]["feeds"], s->feed_index++);
    int32_t st = perform_action(f);
    // Applied before the status is returned, so a failing feed can also move the stream to another
    // state. Feeds after that are refused unless the state is still active.
    if (f.has("state")) s->stream_state = int32_t(f["state"].as_int(TRANSCRIBE_STREAM_ACTIVE));
    if (st) return st;
    fill_update(u, f["update"]);
    script_text(s, f["text"]);
    return TRANSCRIBE_OK;
  }
  m->ps->stream_feed(samples, n);
  auto [cc, tc] = ps_update_text(s, false);
  // The revision counts changes of text, not feeds: audio that alters neither part leaves it as it
  // was.
  if (cc || tc) ++s->revision;
  u->result_changed = cc || tc;
  u->is_final = 0;
  u->revision = s->revision;
  // Multiplying before dividing keeps the part below a second; the result is rounded down to whole
  // milliseconds. With 3000 ms received and 2200 ms committed, 800 ms are reported as buffered.
  u->input_received_ms = m->ps->samples_fed() * 1000 / kSampleRate;
  u->audio_committed_ms = m->ps->committed_samples() * 1000 / kSampleRate;
  u->buffered_ms = u->input_received_ms - u->audio_committed_ms;
  u->committed_changed = cc;
  u->tentative_changed = tc;
  return TRANSCRIBE_OK;
}

int32_t transcribe_stream_get_state(const transcribe_session* s) { return s ? s->stream_state : TRANSCRIBE_STREAM_IDLE; }

transcribe_status transcribe_stream_finalize(transcribe_session* s, transcribe_stream_update* u) {
  if (!s) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (int32_t st = check_struct(u)) return st;
  if (s->stream_state != TRANSCRIBE_STREAM_ACTIVE) return TRANSCRIBE_ERR_INVALID_STATE;
  transcribe_model* m = s->model;
  // Set before the back end does its work, so the stream has ended even if a scripted finalize
  // fails, and a second finalize gets an invalid state.
  s->stream_state = TRANSCRIBE_STREAM_ENDED;
  if (m->engine == "scripted") {
    const ScriptValue& f = m->script["stream"]["finalize"];
    int32_t st = perform_action(f);
    if (st) return st;
    fill_update(u, f["update"]);
    script_text(s, f["text"]);
    // No audio is passed here, so the placeholders {n_samples} and {sum} both become 0.
    script_results(s, f["transcript"], nullptr, 0);
    // A transcript without its own text takes the stream's full text. That has to be read after
    // script_text, which may just have replaced it; with no text in the finalize step, it is the
    // one from the last feed that had one.
    if (!f["transcript"].has("text")) s->results.text = s->full;
    return TRANSCRIBE_OK;
  }
  // Has to come before the text update and the reading of completed(), since the last pass may
  // still change words.
  m->ps->stream_finish();
  auto [cc, tc] = ps_update_text(s, true);
  if (cc || tc) ++s->revision;
  // A finished stream reports word timestamps whatever kind was asked for at its start.
  s->results.from_words(m->ps->completed(), TRANSCRIBE_TS_WORD);
  s->results.raw_text = s->results.text;
  s->results.language = "en";
  u->result_changed = cc || tc;
  u->is_final = 1;
  u->revision = s->revision;
  u->input_received_ms = m->ps->samples_fed() * 1000 / kSampleRate;
  // After the last pass nothing is pending, so all audio received counts as committed and the
  // buffer as empty.
  u->audio_committed_ms = u->input_received_ms;
  u->buffered_ms = 0;
  u->committed_changed = cc;
  u->tentative_changed = tc;
  return TRANSCRIBE_OK;
}

// Works from any state and can't report an error; the status of a scripted reset is dropped. Only
// the stream texts and the state are cleared, so the results of a finalized stream can still be
// read.
void transcribe_stream_reset(transcribe_session* s) {
  if (!s) return;
  if (s->model->engine == "scripted") {
    perform_action(s->model->script["stream"]["reset"]);
  } else if (s->stream_state == TRANSCRIBE_STREAM_ACTIVE) {
    s->model->ps->stream_abort();
  }
  s->stream_state = TRANSCRIBE_STREAM_IDLE;
  s->full.clear(); s->committed.clear(); s->tentative.clear();
}

void transcribe_stream_get_text(const transcribe_session* s, transcribe_stream_text* t) {
  // With no status to return, a null session or a wrong struct size leaves the caller's struct
  // unchanged.
  if (!s || check_struct(t) != 0) return;
  // The pointers are lent from the session, and a later begin, feed, finalize or reset can change
  // or free the text behind them, so a caller that needs it longer must copy it.
  t->full = s->full.c_str();
  t->committed = s->committed.c_str();
  t->tentative = s->tentative.c_str();
}

}  // extern "C"
