/*
 * Wraps the C speech engine library, reached through the Api table, in C++ owners and value types.
 * A model loads only after the library's base version has been matched; sessions, streams, the
 * voice detector and the language identifier then work on its handle. They share the model's
 * Inner, whose mutex serialises the run and feed calls and whose stream_active flag lets one
 * stream at a time hold the model. Calls fill engine structs prepared by an init function, turn a
 * non-zero status into a BindingError, and copy the engine's texts and records into owned values.
 */
#include "engine_supervisor/binding/binding.hpp"

#include <climits>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "utils/env.hpp"
#include "utils/once.hpp"

namespace velto::engine {

// The state that copies of an EngineModel share through a shared_ptr. Sessions keep such a copy,
// so the engine model is freed only when the last model or session that refers to it is gone.
struct EngineModel::Inner {
  const Api* api = nullptr;
  transcribe_model* handle = nullptr;
  // Held around engine calls that run or feed audio on this model, and around changes of
  // stream_active.
  std::mutex lock;
  // True from a successful stream_begin until that stream finishes or is released. While it is
  // set, run(), a second stream, VAD feeding and language identification answer Busy.
  bool stream_active = false;
  ~Inner() {
    // The handle stays null until load() has succeeded, and api is set before it, so a non-null
    // handle implies a usable table.
    if (handle) api->model_free(handle);
  }
};

namespace {

using Kind = BindingError::Kind;

BindingError make_error(Kind kind, std::string message) { return BindingError{kind, std::move(message), {}}; }

// Turns an unavailable library into a BindingError of kind Other, which display() shows without a
// prefix.
std::expected<const Api*, BindingError> require_api() {
  auto a = api();
  if (!a) return std::unexpected(make_error(Kind::Other, "speech engine library unavailable: " + a.error()));
  return *a;
}

// Declares `var` in the calling function, or returns the error from it. It expands to several
// statements, so it needs a function that returns an expected with BindingError and must not be
// the body of an if without braces.
#define VELTO_API_OR_RETURN(var)                                   \
  auto var##_result = require_api();                               \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  const Api* var = *var##_result;

// Groups the engine's status codes into the kinds callers branch on; several codes may share one
// kind. Code 5, for example, becomes ModelLoad, which display() prints as "model load failed:
// ...". An unlisted code becomes Other, and its number survives in the message that check_status
// builds.
Kind kind_of(int32_t code) {
  switch (code) {
    case 1: case 9: return Kind::InvalidArgument;
    case 2: return Kind::NotImplemented;
    case 3: return Kind::ModelFileNotFound;
    case 4: case 5: case 6: return Kind::ModelLoad;
    case 7: return Kind::OutOfMemory;
    case 8: return Kind::Backend;
    case 10: case 11: case 12: case 15: case 16: return Kind::Unsupported;
    case 13: return Kind::Aborted;
    case 14: return Kind::BadStructSize;
    case 17: return Kind::InputTooLong;
    case 18: return Kind::OutputTruncated;
    case 19: return Kind::OutputRepetition;
    case 20: return Kind::UnsupportedRole;
    case 21: return Kind::InputTooShort;
    default: return Kind::Other;
  }
}

// Folds null and the empty text into "absent", so callers have a single case to test for a missing
// device id or language.
std::optional<std::string> optional_text(const char* text) {
  if (!text || !*text) return std::nullopt;
  return engine_text(text);
}

// Range-checked before the cast, so a number outside the known kinds does not become an unnamed
// enumerator: 4 is cast, while 5 and -1 give None.
TimestampKind timestamp_kind_of(int32_t n) {
  return n >= 0 && n <= 4 ? static_cast<TimestampKind>(n) : TimestampKind::None;
}

DeviceType device_type_of(int32_t n) { return n >= 0 && n <= 3 ? static_cast<DeviceType>(n) : DeviceType::Unknown; }

// Copies the texts out of the engine's struct but keeps `handle` as the engine's own pointer,
// which load() later passes back to choose the device. `index` is empty when the device was
// reached through a model and not through the device list.
EngineDevice convert_device(const transcribe_device_info& info, const transcribe_device* handle,
                            std::optional<uint64_t> index) {
  EngineDevice d;
  d.index = index;
  d.name = engine_text(info.name);
  d.description = engine_text(info.description);
  d.kind = engine_text(info.kind);
  d.device_id = optional_text(info.device_id);
  d.memory_total = info.memory_total;
  d.device_type = device_type_of(info.device_type);
  d.handle = handle;
  return d;
}

BindingError nul_error(size_t position) {
  return make_error(Kind::Nul, fmt::format("nul byte found in provided data at position: {}", position));
}

// A NUL-terminated copy of a text, or the Nul error.
std::expected<std::string, BindingError> c_string(std::string_view text) {
  auto pos = text.find('\0');
  if (pos != std::string_view::npos) return std::unexpected(nul_error(pos));
  return std::string(text);
}

// The engine takes lengths as int32_t. Callers test the size first, because the cast would
// otherwise turn 2147483648 into a negative length.
BindingError length_error(uint64_t n) {
  return make_error(Kind::InvalidArgument, fmt::format("length {} exceeds i32::MAX", n));
}

// The engine run parameters with everything they point to.
struct RunParams {
  transcribe_run_params params{};
  transcribe_whisper_run_ext whisper{};
  std::optional<std::string> language, target_language, prompt, prefix, initial_prompt;
  std::vector<std::string> vocabulary;
  std::vector<const char*> vocabulary_ptrs;
};

// Translates RunOptions into the engine's parameters. Each text is copied with c_string before its
// pointer is stored, so the result does not depend on the lifetime of `o`, and the first text with
// an interior NUL ends the build with a Nul error.
std::expected<std::unique_ptr<RunParams>, BindingError> build_run_params(const Api* a, const RunOptions& o) {
  auto p = std::make_unique<RunParams>();
  a->run_params_init(&p->params);
  // The enumerators go to the engine as their plain numbers, so renumbering one of these enums
  // changes what is requested.
  p->params.task = static_cast<int32_t>(o.task);
  p->params.timestamps = static_cast<int32_t>(o.timestamps);
  p->params.pnc = static_cast<int32_t>(o.pnc);
  p->params.itn = static_cast<int32_t>(o.itn);
  p->params.diarize = static_cast<int32_t>(o.diarize);
  p->params.keep_special_tags = o.keep_special_tags ? 1 : 0;
  p->params.spec_k_drafts = o.spec_k_drafts;
  // Stores the copy in `out` first and only then takes its pointer, because c_str() of the
  // temporary would not outlive this lambda. An absent text sets the pointer to null; an empty one
  // is passed as an empty string.
  auto text_field = [](const std::optional<std::string>& in, std::optional<std::string>& out,
                       const char*& ptr) -> std::expected<void, BindingError> {
    if (!in) {
      ptr = nullptr;
      return {};
    }
    auto c = c_string(*in);
    if (!c) return std::unexpected(c.error());
    out = std::move(*c);
    ptr = out->c_str();
    return {};
  };
  if (auto s = text_field(o.language, p->language, p->params.language); !s) return std::unexpected(s.error());
  if (auto s = text_field(o.target_language, p->target_language, p->params.target_language); !s)
    return std::unexpected(s.error());
  if (o.family) {
    const WhisperRunOptions& w = o.family->whisper;
    // Writes the engine's defaults first. The optional fields below overwrite only what the caller
    // set, so an unset temperature keeps the value written here.
    a->whisper_run_ext_init(&p->whisper);
    if (auto s = text_field(w.initial_prompt, p->initial_prompt, p->whisper.initial_prompt); !s)
      return std::unexpected(s.error());
    if (!w.initial_prompt) p->whisper.initial_prompt = nullptr;
    if (w.condition_on_prev_tokens) p->whisper.condition_on_prev_tokens = *w.condition_on_prev_tokens ? 1 : 0;
    if (w.temperature) p->whisper.temperature = *w.temperature;
    if (w.temperature_inc) p->whisper.temperature_inc = *w.temperature_inc;
    if (w.compression_ratio_thold) p->whisper.compression_ratio_thold = *w.compression_ratio_thold;
    if (w.logprob_thold) p->whisper.logprob_thold = *w.logprob_thold;
    if (w.no_speech_thold) p->whisper.no_speech_thold = *w.no_speech_thold;
    if (w.max_prev_context_tokens) p->whisper.max_prev_context_tokens = *w.max_prev_context_tokens;
    if (w.seed) p->whisper.seed = *w.seed;
    if (w.max_initial_timestamp) p->whisper.max_initial_timestamp = *w.max_initial_timestamp;
    p->params.whisper = &p->whisper;
  } else {
    p->params.whisper = nullptr;
  }
  p->vocabulary.reserve(o.vocabulary.size());
  for (const auto& v : o.vocabulary) {
    auto c = c_string(v);
    if (!c) return std::unexpected(c.error());
    p->vocabulary.push_back(std::move(*c));
  }
  if (auto s = text_field(o.prompt, p->prompt, p->params.prompt); !s) return std::unexpected(s.error());
  if (auto s = text_field(o.prefix, p->prefix, p->params.prefix); !s) return std::unexpected(s.error());
  if (p->vocabulary.size() > uint64_t(INT32_MAX)) return std::unexpected(length_error(p->vocabulary.size()));
  if (p->vocabulary.empty()) {
    p->params.vocabulary = nullptr;
    p->params.n_vocabulary = 0;
  } else {
    // The pointers are collected only after the list of strings is complete, since a vector that
    // grows moves its strings and may invalidate pointers taken earlier.
    for (const auto& v : p->vocabulary) p->vocabulary_ptrs.push_back(v.c_str());
    p->params.vocabulary = p->vocabulary_ptrs.data();
    p->params.n_vocabulary = static_cast<int32_t>(p->vocabulary_ptrs.size());
  }
  return p;
}

StreamUpdate convert_update(const transcribe_stream_update& u) {
  StreamUpdate s;
  s.result_changed = u.result_changed != 0;
  s.is_final = u.is_final != 0;
  s.revision = u.revision;
  s.input_received_ms = u.input_received_ms;
  s.audio_committed_ms = u.audio_committed_ms;
  s.buffered_ms = u.buffered_ms;
  s.committed_changed = u.committed_changed != 0;
  s.tentative_changed = u.tentative_changed != 0;
  return s;
}

// Copies the session's current result into a Transcript that holds no engine memory. It serves
// finished runs, partial results of stopped runs and transcript(). A count of zero or below leaves
// the matching list empty: the guard keeps a negative count from becoming a huge reserve, and the
// loop does not start.
Transcript gather_transcript(const Api* a, const transcribe_session* s) {
  Transcript t;
  int32_t n_seg = a->n_segments(s), n_words = a->n_words(s), n_tok = a->n_tokens(s), n_spk = a->n_speaker_segments(s);
  t.text = engine_text(a->full_text(s));
  t.raw_text = engine_text(a->raw_text(s));
  t.language = optional_text(a->detected_language(s));
  t.timestamp_kind = timestamp_kind_of(a->returned_timestamp_kind(s));
  if (n_seg > 0) t.segments.reserve(size_t(n_seg));
  for (int32_t i = 0; i < n_seg; ++i) {
    transcribe_segment g;
    // Each record is prepared by its init function before the engine fills it, here and in the
    // loops below.
    a->segment_init(&g);
    a->get_segment(s, i, &g);
    t.segments.push_back(Segment{g.t0_ms, g.t1_ms, g.first_word, g.n_words, g.first_token, g.n_tokens,
                                 engine_text(g.text), g.speaker_id});
  }
  if (n_spk > 0) t.speaker_segments.reserve(size_t(n_spk));
  for (int32_t i = 0; i < n_spk; ++i) {
    transcribe_speaker_segment g;
    a->speaker_segment_init(&g);
    a->get_speaker_segment(s, i, &g);
    t.speaker_segments.push_back(SpeakerSegment{g.t0_ms, g.t1_ms, g.speaker_id, g.p});
  }
  if (n_words > 0) t.words.reserve(size_t(n_words));
  for (int32_t i = 0; i < n_words; ++i) {
    transcribe_word w;
    a->word_init(&w);
    a->get_word(s, i, &w);
    t.words.push_back(Word{w.t0_ms, w.t1_ms, w.seg_index, w.first_token, w.n_tokens, engine_text(w.text)});
  }
  if (n_tok > 0) t.tokens.reserve(size_t(n_tok));
  for (int32_t i = 0; i < n_tok; ++i) {
    transcribe_token k;
    a->token_init(&k);
    a->get_token(s, i, &k);
    t.tokens.push_back(Token{k.id, k.p, k.t0_ms, k.t1_ms, k.seg_index, k.word_index, engine_text(k.text)});
  }
  transcribe_timings tm;
  a->timings_init(&tm);
  a->get_timings(s, &tm);
  t.timings = Timings{tm.load_ms, tm.mel_ms, tm.encode_ms, tm.decode_ms};
  return t;
}

std::mutex g_version_mu;
// The remembered result of check_version, guarded by g_version_mu. An empty optional means that no
// comparison has been made yet.
std::optional<BindingResult<void>> g_version_outcome;

}  // namespace

// ---- errors and texts ----------------------------------------------------------

std::string BindingError::display() const {
  switch (kind) {
    case Kind::InvalidArgument: return "invalid argument: " + message;
    case Kind::NotImplemented: return "not implemented by this model: " + message;
    case Kind::ModelFileNotFound: return "model file not found: " + message;
    case Kind::ModelLoad: return "model load failed: " + message;
    case Kind::OutOfMemory: return "out of memory: " + message;
    case Kind::Backend: return "backend error: " + message;
    case Kind::Unsupported: return "unsupported request: " + message;
    case Kind::BadStructSize: return "ABI struct-size mismatch: " + message;
    case Kind::InputTooLong: return "input too long: " + message;
    case Kind::Aborted: return "operation aborted: " + message;
    case Kind::OutputTruncated: return "output truncated before end-of-stream: " + message;
    case Kind::OutputRepetition: return "output began repeating before end-of-stream: " + message;
    case Kind::UnsupportedRole: return "unsupported role: " + message;
    case Kind::InputTooShort: return "input too short: " + message;
    case Kind::VersionMismatch: return "native library version mismatch: " + message;
    case Kind::Nul: return "string contains an interior NUL byte: " + message;
    case Kind::Busy: return "model busy: " + message;
    case Kind::Other: return message;
  }
  return message;
}

// Copies an engine text into an owned string, with null becoming the empty string. lossy_utf8
// keeps malformed bytes in the engine's output from reaching code that expects UTF-8.
std::string engine_text(const char* text) { return text ? lossy_utf8(std::string_view(text)) : std::string(); }

std::string status_text(int32_t code) {
  auto a = api();
  const char* t = a ? (*a)->status_string(code) : nullptr;
  // Also reached when the library itself is unavailable, so building an error message cannot fail
  // for want of it: code 7 then reads "status 7".
  if (!t) return fmt::format("status {}", code);
  return engine_text(t);
}

// Zero is the only success. With the context "run", code 7 and an engine text "no memory", the
// message is "run: no memory (status 7)" and the kind OutOfMemory; with an empty context the
// leading "run: " is missing.
BindingResult<void> check_status(int32_t code, std::string_view context) {
  if (code == 0) return {};
  std::string text = status_text(code);
  std::string message = context.empty() ? fmt::format("{} (status {})", text, code)
                                        : fmt::format("{}: {} (status {})", context, text, code);
  return std::unexpected(make_error(kind_of(code), std::move(message)));
}

// ---- process-wide operations -------------------------------------------------------

void log_bridge(int32_t level, const char* text, void*) {
  if (!text) return;
  log::Level lv;
  switch (level) {
    case 1: case 5: lv = log::Level::Info; break;
    case 2: lv = log::Level::Warn; break;
    case 3: lv = log::Level::Error; break;
    case 4: lv = log::Level::Debug; break;
    default: return;
  }
  // Tested before the text is converted, so a disabled level costs no string copy.
  if (!log::enabled(lv, kBindingLogTarget)) return;
  std::string message = engine_text(text);
  while (!message.empty() && message.back() == '\n') message.pop_back();
  log::Record r;
  r.level = lv;
  r.target = kBindingLogTarget;
  r.message = std::move(message);
  log::write(std::move(r));
}

BindingResult<void> install_log_bridge() {
  VELTO_API_OR_RETURN(a);
  a->log_set(&log_bridge, nullptr);
  return {};
}

BindingResult<void> init_backends_default() {
  VELTO_API_OR_RETURN(a);
  return check_status(a->init_backends_default(), "init_backends_default");
}

// Restricts the engine to the CPU and names no provider directory. init_backends_once uses this
// form.
BindingResult<void> init_backends_with() {
  VELTO_API_OR_RETURN(a);
  transcribe_backend_init_params p;
  a->backend_init_params_init(&p);
  p.provider_dir = nullptr;
  p.cpu_only = 1;
  return check_status(a->init_backends_ex(&p), "init_backends_with");
}

uint32_t allowed_backends() {
  auto a = api();
  // An unavailable library reads as 0, the same as an engine that reports no backend bits.
  return a ? (*a)->allowed_backends() : 0;
}

// Keeps the leading run of digits and dots and drops dots left at its end: "0.3.1-rc2" gives
// "0.3.1", and "1.2.beta" gives first "1.2." and then "1.2".
std::string base_version(std::string_view v) {
  size_t n = 0;
  while (n < v.size() && ((v[n] >= '0' && v[n] <= '9') || v[n] == '.')) ++n;
  std::string_view b = v.substr(0, n);
  while (!b.empty() && b.back() == '.') b.remove_suffix(1);
  return std::string(b);
}

// Compares base versions only, so builds that differ just in a suffix are accepted. The outcome of
// the comparison, match or mismatch, is kept for later calls. An unavailable library returns
// before anything is stored, so the next call tries again.
BindingResult<void> check_version() {
  std::lock_guard<std::mutex> g(g_version_mu);
  if (g_version_outcome) return *g_version_outcome;
  VELTO_API_OR_RETURN(a);
  std::string version = engine_text(a->version());
  if (base_version(version) == base_version(kBindingVersion)) {
    g_version_outcome = BindingResult<void>{};
  } else {
    g_version_outcome = std::unexpected(make_error(
        Kind::VersionMismatch,
        fmt::format("loaded transcribe library is {}, but these bindings were generated for {} (base versions must "
                    "match pre-1.0)",
                    version, kBindingVersion)));
  }
  return *g_version_outcome;
}

// Forgets the stored outcome, so the next check_version compares again.
void reset_version_check_for_testing() {
  std::lock_guard<std::mutex> g(g_version_mu);
  g_version_outcome.reset();
}

std::vector<EngineDevice> list_devices() {
  std::vector<EngineDevice> out;
  auto r = api();
  if (!r) return out;
  const Api* a = *r;
  int32_t n = a->device_count();
  if (n > 0) out.reserve(size_t(n));
  // `i` is the engine's own index, not the position in `out`. Devices without a handle or readable
  // details are skipped and leave a gap: if the second of three fails, the result carries the
  // indices 0 and 2.
  for (int32_t i = 0; i < a->device_count(); ++i) {
    const transcribe_device* d = a->device_get(i);
    if (!d) continue;
    transcribe_device_info info;
    a->device_info_init(&info);
    if (a->device_get_info(d, &info) != 0) continue;
    out.push_back(convert_device(info, d, uint64_t(i)));
  }
  return out;
}

// Leaves out the engine handle, so the result can outlive the engine's device list. The key is
// built from kind, device id and name alone; a device that moves to another index keeps its key.
DeviceInfo to_device_info(const EngineDevice& d) {
  DeviceInfo i;
  i.name = d.name;
  i.description = d.description;
  i.kind = d.kind;
  i.device_type = d.device_type;
  i.device_id = d.device_id;
  i.memory_total = d.memory_total;
  i.index = d.index;
  i.key = DeviceInfo::identity_json(d.kind, d.device_id, d.name);
  return i;
}

// Spells out the engine's number for each backend instead of casting, so the order of the
// enumerators does not matter. A value outside the enum falls through to 0, the same number as
// Auto.
int32_t backend_number(Backend b) {
  switch (b) {
    case Backend::Auto: return 0;
    case Backend::Cpu: return 1;
    case Backend::CpuAccel: return 4;
    case Backend::Metal: return 2;
    case Backend::Vulkan: return 3;
    case Backend::Cuda: return 5;
    case Backend::Rocm: return 6;
  }
  return 0;
}

// ---- models --------------------------------------------------------------------------

BindingResult<EngineModel> EngineModel::load(const std::filesystem::path& path, const LoadParams& params) {
  if (auto v = check_version(); !v) return std::unexpected(v.error());
  VELTO_API_OR_RETURN(a);
  const std::string& bytes = path.native();
  // A path on this platform is a plain byte string, while the engine is given UTF-8. The message
  // shows the path in its lossy form so that the error text itself stays valid.
  if (!utils::is_valid_utf8(bytes))
    return std::unexpected(make_error(Kind::InvalidArgument, "non-UTF-8 path: " + lossy_utf8(bytes)));
  if (auto pos = bytes.find('\0'); pos != std::string::npos) return std::unexpected(nul_error(pos));
  transcribe_model_load_params p;
  a->model_load_params_init(&p);
  p.backend = backend_number(params.backend);
  // A null device leaves the choice to the engine within the requested backend.
  p.device = params.device ? params.device->handle : nullptr;
  p.skip_warmup = params.skip_warmup ? 1 : 0;
  transcribe_model* handle = nullptr;
  int32_t status = a->model_load_file(bytes.c_str(), &p, &handle);
  std::string context = "load " + bytes;
  // Status 8 with no device registered points to backends that were not initialised, so this case
  // gets a message that says how to load them. With at least one device, status 8 goes through
  // check_status like any other failure.
  if (status == 8 && a->device_count() < 1) {
    return std::unexpected(make_error(
        Kind::Backend,
        fmt::format("{}: {} (status {}", context, status_text(status), status) +
            "); dynamic-backends builds require backend modules to be loaded before model load. Call "
            "velto::engine::init_backends_default() when modules are bundled next to libtranscribe, or "
            "init_backends(dir) for a custom provider directory."));
  }
  if (auto s = check_status(status, context); !s) return std::unexpected(s.error());
  EngineModel m;
  m.inner_ = std::make_shared<Inner>();
  m.inner_->api = a;
  m.inner_->handle = handle;
  return m;
}

// Asks which device the model ended up on, which matters when the load left the choice open. The
// index is empty because the engine is asked through the model, not by position in the list.
BindingResult<EngineDevice> EngineModel::device() const {
  const Api* a = inner_->api;
  const transcribe_device* d = a->model_device(inner_->handle);
  if (!d) return std::unexpected(make_error(Kind::Backend, "model has no resolved device"));
  transcribe_device_info info;
  a->device_info_init(&info);
  if (auto s = check_status(a->device_get_info(d, &info), "device_get_info"); !s) return std::unexpected(s.error());
  return convert_device(info, d, std::nullopt);
}

BindingResult<Capabilities> EngineModel::capabilities() const {
  const Api* a = inner_->api;
  transcribe_capabilities c;
  a->capabilities_init(&c);
  if (auto s = check_status(a->model_get_capabilities(inner_->handle, &c), "capabilities"); !s)
    return std::unexpected(s.error());
  Capabilities out;
  out.native_sample_rate = c.native_sample_rate;
  // Copies an array of C strings. A null array or a count of zero or below gives an empty list.
  auto list = [](const char* const* items, int32_t n) {
    std::vector<std::string> v;
    if (!items || n <= 0) return v;
    v.reserve(size_t(n));
    for (int32_t i = 0; i < n; ++i) v.push_back(engine_text(items[i]));
    return v;
  };
  out.languages = list(c.languages, c.n_languages);
  out.translate_target_languages = list(c.translate_target_languages, c.n_translate_target_languages);
  out.max_timestamp_kind = timestamp_kind_of(c.max_timestamp_kind);
  out.supports_language_detect = c.supports_language_detect != 0;
  out.supports_translate = c.supports_translate != 0;
  out.supports_streaming = c.supports_streaming != 0;
  out.supports_spec_decode = c.supports_spec_decode != 0;
  out.max_audio_ms = c.max_audio_ms;
  return out;
}

std::string EngineModel::backend_name() const { return engine_text(inner_->api->model_backend(inner_->handle)); }
std::string EngineModel::arch() const { return engine_text(inner_->api->model_arch_string(inner_->handle)); }
std::string EngineModel::variant() const { return engine_text(inner_->api->model_variant_string(inner_->handle)); }
bool EngineModel::supports(int32_t feature) const { return inner_->api->model_supports(inner_->handle, feature) != 0; }
const Api* EngineModel::api() const { return inner_->api; }

// ---- sessions ------------------------------------------------------------------------

BindingResult<EngineSession> EngineSession::create(const EngineModel& model) {
  const Api* a = model.inner()->api;
  transcribe_session_params p;
  a->session_params_init(&p);
  p.cache_dir = nullptr;
  p.n_threads = 0;
  transcribe_session* handle = nullptr;
  if (auto s = check_status(a->session_init(model.inner()->handle, &p, &handle), "session init"); !s)
    return std::unexpected(s.error());
  EngineSession session;
  session.object_ = decltype(session.object_)({model, handle});
  return session;
}

// Transcribes the samples in one blocking call. Parameters and sample count are checked before the
// lock is taken, so a refused request does not wait for a call already running on the model.
BindingResult<Transcript> EngineSession::run(std::span<const float> samples, const RunOptions& options) {
  auto& inner = *model().inner();
  const Api* a = inner.api;
  auto params = build_run_params(a, options);
  if (!params) return std::unexpected(params.error());
  if (samples.size() > uint64_t(INT32_MAX)) return std::unexpected(length_error(samples.size()));
  int32_t status;
  {
    std::lock_guard<std::mutex> g(inner.lock);
    // Tested under the same lock that stream_begin holds when it sets the flag, so a stream cannot
    // start between this test and the run.
    if (inner.stream_active)
      return std::unexpected(
          make_error(Kind::Busy, "a stream is active on this model; finish or drop it before run()"));
    status = a->run(handle(), samples.data(), static_cast<int32_t>(samples.size()), &(*params)->params);
  }
  if (status == 0) return gather_transcript(a, handle());
  auto err = check_status(status, "run");
  BindingError e = err.error();
  // Codes 13, 18 and 19 (Aborted, OutputTruncated, OutputRepetition) stop a run that may already
  // have produced text. The error carries that text as `partial`, so the caller can still use it;
  // for other failures `partial` stays empty.
  if (status == 13 || status == 18 || status == 19) e.partial = gather_transcript(a, handle());
  return std::unexpected(std::move(e));
}

Transcript EngineSession::transcript() const { return gather_transcript(model().inner()->api, handle()); }

// Takes a copy of the stream's full, committed and tentative text, so later feeding does not
// change the returned value.
StreamText EngineSession::stream_text() const {
  const Api* a = model().inner()->api;
  transcribe_stream_text t;
  a->stream_text_init(&t);
  a->stream_get_text(handle(), &t);
  return StreamText{engine_text(t.full), engine_text(t.committed), engine_text(t.tentative)};
}

// Claims the model for one stream and returns its owner. The stream keeps a pointer to this
// session, so the session must stay at its address and outlive the stream.
BindingResult<EngineStream> EngineSession::stream_begin(const RunOptions& run, const StreamOptions& stream) {
  auto& inner = *model().inner();
  const Api* a = inner.api;
  auto params = build_run_params(a, run);
  if (!params) return std::unexpected(params.error());
  transcribe_stream_params sp;
  a->stream_params_init(&sp);
  sp.commit_policy = static_cast<int32_t>(stream.commit_policy);
  sp.stable_prefix_agreement_n = stream.stable_prefix_agreement_n;
  // Declared outside the switch because sp.family_ext points to one of them until the engine call
  // below has returned. Only the chosen one is initialised.
  transcribe_parakeet_stream_ext pk;
  transcribe_parakeet_buffered_stream_ext pb;
  transcribe_moonshine_streaming_stream_ext ms;
  transcribe_voxtral_realtime_stream_ext vx;
  sp.family_ext = nullptr;
  if (stream.family) {
    switch (stream.family->index()) {
      case 0: {
        const auto& f = std::get<0>(*stream.family);
        a->parakeet_stream_ext_init(&pk);
        if (f.att_context_right) pk.att_context_right = *f.att_context_right;
        sp.family_ext = &pk;
        break;
      }
      case 1: {
        const auto& f = std::get<1>(*stream.family);
        a->parakeet_buffered_stream_ext_init(&pb);
        if (f.left_ms) pb.left_ms = *f.left_ms;
        if (f.chunk_ms) pb.chunk_ms = *f.chunk_ms;
        if (f.right_ms) pb.right_ms = *f.right_ms;
        sp.family_ext = &pb;
        break;
      }
      case 2: {
        const auto& f = std::get<2>(*stream.family);
        a->moonshine_streaming_stream_ext_init(&ms);
        if (f.min_decode_interval_ms) ms.min_decode_interval_ms = *f.min_decode_interval_ms;
        sp.family_ext = &ms;
        break;
      }
      // Takes the fourth alternative by its index. A new alternative in the variant needs its own
      // case, since std::get<3> throws when another one is held.
      default: {
        const auto& f = std::get<3>(*stream.family);
        a->voxtral_realtime_stream_ext_init(&vx);
        if (f.num_delay_tokens) vx.num_delay_tokens = *f.num_delay_tokens;
        if (f.min_decode_interval_ms) vx.min_decode_interval_ms = *f.min_decode_interval_ms;
        sp.family_ext = &vx;
        break;
      }
    }
  }
  int32_t status;
  {
    std::lock_guard<std::mutex> g(inner.lock);
    if (inner.stream_active) return std::unexpected(make_error(Kind::Busy, "a stream is already active on this model"));
    status = a->stream_begin(handle(), &(*params)->params, &sp);
    // Set only on success, so a refused start leaves the model free for other work.
    if (status == 0) inner.stream_active = true;
  }
  if (auto s = check_status(status, "stream begin"); !s) return std::unexpected(s.error());
  return EngineStream(this);
}

// ---- streams -------------------------------------------------------------------------

BindingResult<StreamUpdate> EngineStream::feed(std::span<const float> samples) {
  if (samples.size() > uint64_t(INT32_MAX)) return std::unexpected(length_error(samples.size()));
  auto& inner = *stream_->session->model().inner();
  const Api* a = inner.api;
  transcribe_stream_update u;
  a->stream_update_init(&u);
  int32_t status, state;
  {
    std::lock_guard<std::mutex> g(inner.lock);
    status = a->stream_feed(stream_->session->handle(), samples.data(), static_cast<int32_t>(samples.size()), &u);
    state = a->stream_get_state(stream_->session->handle());
    // State 3 ends this stream's claim even though finalize() was not called. The test of `active`
    // matters because the flag belongs to the model: a stream that has already given up its claim
    // must not clear that of a newer one.
    if (state == 3 && stream_->active) inner.stream_active = false;
  }
  if (state == 3) stream_->active = false;
  if (auto s = check_status(status, "stream feed"); !s) return std::unexpected(s.error());
  return convert_update(u);
}

// Ends the input and returns the last update. The claim on the model is given up whatever the
// status, so a failed finalize does not leave the model Busy; the failure itself is still
// returned.
BindingResult<StreamUpdate> EngineStream::finalize() {
  auto& inner = *stream_->session->model().inner();
  const Api* a = inner.api;
  transcribe_stream_update u;
  a->stream_update_init(&u);
  int32_t status;
  {
    std::lock_guard<std::mutex> g(inner.lock);
    status = a->stream_finalize(stream_->session->handle(), &u);
    if (stream_->active) inner.stream_active = false;
  }
  stream_->active = false;
  if (auto s = check_status(status, "stream finalize"); !s) return std::unexpected(s.error());
  return convert_update(u);
}

void EngineStream::reset() {
  // The held() test keeps release() from running on a stream that no longer holds its session.
  if (stream_->held()) stream_->release();
}

// Resets the engine's stream even after it has finished, but clears the model's flag only if this
// stream still owns it. Example: A finalizes, B begins on the same model, then A is released; A's
// `active` is false, so B's claim stays.
void EngineStream::Open::release() noexcept {
  auto& inner = *session->model().inner();
  {
    std::lock_guard<std::mutex> g(inner.lock);
    inner.api->stream_reset(session->handle());
    if (active) inner.stream_active = false;
  }
  active = false;
}

// ---- VAD -------------------------------------------------------------------------------

std::expected<VadSession, std::string> VadSession::create(const std::filesystem::path& path, float threshold) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(threshold >= 0.0f && threshold <= 1.0f)) return std::unexpected(std::string("threshold must be between 0.0 and 1.0"));
  if (auto init = transcription::init_backends_once(); !init)
    return std::unexpected("Failed to initialize transcribe CPU backend: " + init.error());
  LoadParams lp;
  lp.backend = Backend::Cpu;
  auto model = EngineModel::load(path, lp);
  if (!model) return std::unexpected("Failed to load VAD model: " + model.error().display());
  const Api* a = model->inner()->api;
  transcribe_vad_info info;
  a->vad_info_init(&info);
  if (auto s = check_status(a->vad_get_info(model->inner()->handle, &info), "vad info"); !s)
    return std::unexpected("Model does not support VAD: " + s.error().display());
  // Only 16,000 Hz models with a positive frame size are accepted. The frame size is kept in the
  // session for its users.
  if (info.sample_rate != 16000 || info.frame_size <= 0)
    return std::unexpected(fmt::format("unsupported VAD model: {} Hz, {} samples per frame", info.sample_rate,
                                       info.frame_size));
  transcribe_vad_session_params p;
  a->vad_session_params_init(&p);
  p.streaming = 1;
  transcribe_vad_session* handle = nullptr;
  if (auto s = check_status(a->vad_session_init(model->inner()->handle, &p, &handle), "vad session init"); !s)
    return std::unexpected("Failed to create VAD session: " + s.error().display());
  VadSession v;
  v.object_ = decltype(v.object_)({std::move(*model), handle});
  v.frame_size_ = info.frame_size;
  v.threshold_ = threshold;
  return v;
}

// Feeds samples and returns the probabilities and segments the engine then reports. The lock is
// held from the feed to the last copy, so another feed or reset cannot replace the result while it
// is read.
BindingResult<VadResult> VadSession::stream_feed(std::span<const float> samples) {
  if (samples.size() > uint64_t(INT32_MAX)) return std::unexpected(length_error(samples.size()));
  auto& inner = *object_->model.inner();
  const Api* a = inner.api;
  std::lock_guard<std::mutex> g(inner.lock);
  if (inner.stream_active)
    return std::unexpected(
        make_error(Kind::Busy, "a stream is active on this model; finish or drop it before vad stream_feed()"));
  if (auto s = check_status(a->vad_stream_feed(object_->handle, samples.data(), static_cast<int32_t>(samples.size())),
                            "vad stream feed");
      !s)
    return std::unexpected(s.error());
  transcribe_vad_result r;
  a->vad_result_init(&r);
  if (auto s = check_status(a->vad_get_result(object_->handle, &r), "vad result"); !s)
    return std::unexpected(s.error());
  VadResult out;
  const float* probs = a->vad_probs(object_->handle);
  // assign copies the values, because the engine owns the array behind `probs`. A null pointer or
  // a count of zero leaves the list empty.
  if (probs && r.n_probs > 0) out.probabilities.assign(probs, probs + r.n_probs);
  if (r.n_segments > 0) out.segments.reserve(size_t(r.n_segments));
  for (int32_t i = 0; i < r.n_segments; ++i) {
    transcribe_vad_segment s;
    a->vad_segment_init(&s);
    a->vad_get_segment(object_->handle, i, &s);
    out.segments.emplace_back(s.start_ms, s.end_ms);
  }
  out.samples_seen = r.samples_seen;
  return out;
}

// Waits for a feed in progress on this model, then clears the detector's stream state in the
// engine. The session and its model stay usable for the next recording.
void VadSession::stream_reset() {
  auto& inner = *object_->model.inner();
  std::lock_guard<std::mutex> g(inner.lock);
  inner.api->vad_stream_reset(object_->handle);
}

// ---- language identification -----------------------------------------------------

BindingResult<LangIdSession> LangIdSession::create(const std::filesystem::path& path) {
  LoadParams lp;
  lp.backend = Backend::Cpu;
  auto model = EngineModel::load(path, lp);
  if (!model) return std::unexpected(model.error());
  const Api* a = model->inner()->api;
  transcribe_langid_session_params p;
  a->langid_session_params_init(&p);
  p.n_threads = 0;
  transcribe_langid_session* handle = nullptr;
  if (auto s = check_status(a->langid_session_init(model->inner()->handle, &p, &handle), "langid session init"); !s)
    return std::unexpected(s.error());
  LangIdSession l;
  l.object_ = decltype(l.object_)({std::move(*model), handle});
  return l;
}

// Scores the samples against the model's languages, or only against `allowed` when it is given. An
// absent list sets no restriction, whereas an empty list is refused as InvalidArgument.
BindingResult<LangIdResult> LangIdSession::run(std::span<const float> samples,
                                               const std::optional<std::vector<std::string>>& allowed) {
  if (samples.size() > uint64_t(INT32_MAX)) return std::unexpected(length_error(samples.size()));
  if (allowed && allowed->empty())
    return std::unexpected(make_error(Kind::InvalidArgument, "allowed is empty; pass None for every label"));
  // `labels` owns the texts and `ptrs` points into them. Both must live until langid_run has
  // returned, and the pointers are taken only once all labels are in place.
  std::vector<std::string> labels;
  std::vector<const char*> ptrs;
  if (allowed) {
    labels.reserve(allowed->size());
    for (const auto& l : *allowed) {
      auto c = c_string(l);
      if (!c) return std::unexpected(c.error());
      labels.push_back(std::move(*c));
    }
    for (const auto& l : labels) ptrs.push_back(l.c_str());
  }
  auto& inner = *object_->model.inner();
  const Api* a = inner.api;
  transcribe_langid_params p;
  a->langid_params_init(&p);
  if (allowed) {
    if (ptrs.size() > uint64_t(INT32_MAX)) return std::unexpected(make_error(Kind::InvalidArgument, "allowed list too long"));
    p.allowed = ptrs.data();
    p.n_allowed = static_cast<int32_t>(ptrs.size());
  }
  // Held until the candidates are copied, so another run on this model cannot replace the result
  // between the calls.
  std::lock_guard<std::mutex> g(inner.lock);
  if (inner.stream_active)
    return std::unexpected(
        make_error(Kind::Busy, "a stream is active on this model; finish or drop it before langid run()"));
  if (auto s = check_status(a->langid_run(object_->handle, samples.data(), static_cast<int32_t>(samples.size()), &p),
                            "langid run");
      !s)
    return std::unexpected(s.error());
  transcribe_langid_result r;
  a->langid_result_init(&r);
  if (auto s = check_status(a->langid_get_result(object_->handle, &r), "langid result"); !s)
    return std::unexpected(s.error());
  LangIdResult out;
  out.audio_ms = r.audio_ms;
  if (r.n_candidates > 0) out.candidates.reserve(size_t(r.n_candidates));
  for (int32_t i = 0; i < r.n_candidates; ++i) {
    transcribe_langid_candidate c;
    a->langid_candidate_init(&c);
    a->langid_get_candidate(object_->handle, i, &c);
    out.candidates.push_back(LangIdCandidate{engine_text(c.label), engine_text(c.name), c.index, c.probability, c.score});
  }
  return out;
}

}  // namespace velto::engine

namespace velto::transcription {

std::expected<void, std::string> init_backends_once() {
  // One cell for the whole process, so the VAD and other callers share a single initialisation. A
  // failure is returned as the cell's value, not thrown, and is kept in the same way as a success.
  static utils::OnceCell<std::expected<void, std::string>> cell;
  return cell.get_or_init([]() -> std::expected<void, std::string> {
    // The bridge comes first so that what the engine logs while its backends start reaches the
    // program's log.
    if (auto b = engine::install_log_bridge(); !b) return std::unexpected(b.error().display());
    if (auto r = engine::init_backends_with(); !r) return std::unexpected(r.error().display());
    return {};
  });
}

}  // namespace velto::transcription
