#include "engine_supervisor/records/engine_records.hpp"

#include "engine_supervisor/records/record_io.hpp"

namespace velto::engine {

namespace {

using io::read_record;
using json::Error;
using json::Status;

template <class T, class U>
Status set(T& target, json::Result<U> value) {
  if (!value) return std::unexpected(std::move(value).error());
  target = std::move(*value);
  return {};
}

template <class E>
Status set_enum(E& target, Reader& r) {
  return set(target, json::read_enum<E>(r));
}

template <class Rec>
Status set_list(std::vector<Rec>& target, Reader& r) {
  return set(target, json::read_list<Rec>(r, [](Reader& rr) { return Rec::from_json(rr); }));
}

void field_opt_i32(Writer& w, std::string_view key, std::optional<int32_t> v) {
  w.key(key);
  if (v) w.write_signed(*v);
  else w.write_null();
}

template <class Rec>
void field_list(Writer& w, std::string_view key, const std::vector<Rec>& items) {
  w.key(key);
  w.begin_array();
  for (const auto& item : items) {
    w.element();
    item.to_json(w);
  }
  w.end_array();
}

template <class Rec>
void field_record(Writer& w, std::string_view key, const Rec& rec) {
  w.key(key);
  rec.to_json(w);
}

// A one-key object naming the variant of a family record: {"Name":{...}}.
// Returns the index of the name in `names`, with the reader positioned at
// the variant's value; the caller reads the value and then calls
// end_family().
json::Result<size_t> begin_family(Reader& r, std::span<const std::string_view> names, std::string_view expecting) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == json::Kind::String) {
    auto name = r.read_string();
    if (!name) return std::unexpected(name.error());
    for (auto n : names)
      if (n == *name) return std::unexpected(r.located(Error::invalid_type("unit variant", "newtype variant")));
    return std::unexpected(r.located(Error::unknown_variant(*name, names)));
  }
  if (*kind != json::Kind::Object) {
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    return std::unexpected(r.located(Error::invalid_type(v->describe(), expecting)));
  }
  VELTO_ER_TRY(r.begin_object(expecting));
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(r.located(Error::invalid_value("map", "map with a single key")));
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == **key) return i;
  return std::unexpected(r.located(Error::unknown_variant(**key, names)));
}

Status end_family(Reader& r) {
  auto key = r.next_key();
  if (!key) return std::unexpected(key.error());
  if (*key) return std::unexpected(r.located(Error::invalid_value("map", "map with a single key")));
  return {};
}

constexpr std::array<std::string_view, 1> kRunFamilies{"Whisper"};
constexpr std::array<std::string_view, 4> kStreamFamilies{"ParakeetStream", "ParakeetBuffered", "MoonshineStreaming",
                                                          "VoxtralRealtime"};

json::Result<std::optional<RunFamilyOptions>> read_run_family(Reader& r) {
  if (r.peek_null()) {
    VELTO_ER_TRY(r.read_null());
    return std::optional<RunFamilyOptions>{};
  }
  auto index = begin_family(r, kRunFamilies, "enum RunFamilyOptions");
  if (!index) return std::unexpected(index.error());
  RunFamilyOptions out;
  VELTO_ER_SET(out.whisper, WhisperRunOptions::from_json(r));
  VELTO_ER_TRY(end_family(r));
  return std::optional<RunFamilyOptions>(std::move(out));
}

json::Result<std::optional<StreamFamilyOptions>> read_stream_family(Reader& r) {
  if (r.peek_null()) {
    VELTO_ER_TRY(r.read_null());
    return std::optional<StreamFamilyOptions>{};
  }
  auto index = begin_family(r, kStreamFamilies, "enum StreamFamilyOptions");
  if (!index) return std::unexpected(index.error());
  StreamFamilyOptions out;
  switch (*index) {
    case 0: VELTO_ER_SET(out, ParakeetStreamOptions::from_json(r)); break;
    case 1: VELTO_ER_SET(out, ParakeetBufferedStreamOptions::from_json(r)); break;
    case 2: VELTO_ER_SET(out, MoonshineStreamingOptions::from_json(r)); break;
    default: VELTO_ER_SET(out, VoxtralRealtimeStreamOptions::from_json(r)); break;
  }
  VELTO_ER_TRY(end_family(r));
  return std::optional<StreamFamilyOptions>(std::move(out));
}

}  // namespace

// ---- WhisperRunOptions ---------------------------------------------------------

Result<WhisperRunOptions> WhisperRunOptions::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 10> kF{
      "initial_prompt", "condition_on_prev_tokens", "temperature", "temperature_inc", "compression_ratio_thold",
      "logprob_thold", "no_speech_thold", "max_prev_context_tokens", "seed", "max_initial_timestamp"};
  return read_record<WhisperRunOptions>(r, "struct WhisperRunOptions", kF, {}, [](Reader& r, size_t i, WhisperRunOptions& o) -> Status {
    switch (i) {
      case 0: return set(o.initial_prompt, r.read_optional_string());
      case 1: return set(o.condition_on_prev_tokens, r.read_optional_bool());
      case 2: return set(o.temperature, r.read_optional_f32());
      case 3: return set(o.temperature_inc, r.read_optional_f32());
      case 4: return set(o.compression_ratio_thold, r.read_optional_f32());
      case 5: return set(o.logprob_thold, r.read_optional_f32());
      case 6: return set(o.no_speech_thold, r.read_optional_f32());
      case 7: return set(o.max_prev_context_tokens, r.read_optional_i32());
      case 8: return set(o.seed, r.read_optional_u32());
      default: return set(o.max_initial_timestamp, r.read_optional_f32());
    }
  });
}

namespace {
std::optional<float> finite(std::optional<float> v) {
  if (v && !std::isfinite(*v)) return std::nullopt;
  return v;
}
}  // namespace

void WhisperRunOptions::to_json(Writer& w) const {
  w.begin_object();
  json::field_optional_string(w, "initial_prompt", initial_prompt);
  json::field_optional_bool(w, "condition_on_prev_tokens", condition_on_prev_tokens);
  json::field_optional_f32(w, "temperature", finite(temperature));
  json::field_optional_f32(w, "temperature_inc", finite(temperature_inc));
  json::field_optional_f32(w, "compression_ratio_thold", finite(compression_ratio_thold));
  json::field_optional_f32(w, "logprob_thold", finite(logprob_thold));
  json::field_optional_f32(w, "no_speech_thold", finite(no_speech_thold));
  field_opt_i32(w, "max_prev_context_tokens", max_prev_context_tokens);
  w.key("seed");
  if (seed) w.write_unsigned(*seed);
  else w.write_null();
  json::field_optional_f32(w, "max_initial_timestamp", finite(max_initial_timestamp));
  w.end_object();
}

// ---- RunOptions --------------------------------------------------------------

Result<RunOptions> RunOptions::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 13> kF{
      "task", "timestamps", "pnc", "itn", "diarize", "language", "target_language", "keep_special_tags",
      "spec_k_drafts", "family", "vocabulary", "prompt", "prefix"};
  return read_record<RunOptions>(r, "struct RunOptions", kF, {}, [](Reader& r, size_t i, RunOptions& o) -> Status {
    switch (i) {
      case 0: return set_enum(o.task, r);
      case 1: return set_enum(o.timestamps, r);
      case 2: return set_enum(o.pnc, r);
      case 3: return set_enum(o.itn, r);
      case 4: return set_enum(o.diarize, r);
      case 5: return set(o.language, r.read_optional_string());
      case 6: return set(o.target_language, r.read_optional_string());
      case 7: return set(o.keep_special_tags, r.read_bool());
      case 8: return set(o.spec_k_drafts, r.read_i32());
      case 9: return set(o.family, read_run_family(r));
      case 10: return set(o.vocabulary, json::read_string_list(r));
      case 11: return set(o.prompt, r.read_optional_string());
      default: return set(o.prefix, r.read_optional_string());
    }
  });
}

void RunOptions::to_json(Writer& w) const {
  w.begin_object();
  json::field_enum(w, "task", task);
  json::field_enum(w, "timestamps", timestamps);
  json::field_enum(w, "pnc", pnc);
  json::field_enum(w, "itn", itn);
  json::field_enum(w, "diarize", diarize);
  json::field_optional_string(w, "language", language);
  json::field_optional_string(w, "target_language", target_language);
  json::field_bool(w, "keep_special_tags", keep_special_tags);
  json::field_i64(w, "spec_k_drafts", spec_k_drafts);
  w.key("family");
  if (family) {
    w.begin_object();
    w.key("Whisper");
    family->whisper.to_json(w);
    w.end_object();
  } else {
    w.write_null();
  }
  json::field_string_list(w, "vocabulary", vocabulary);
  json::field_optional_string(w, "prompt", prompt);
  json::field_optional_string(w, "prefix", prefix);
  w.end_object();
}

// ---- stream family records -----------------------------------------------------

Result<ParakeetStreamOptions> ParakeetStreamOptions::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 1> kF{"att_context_right"};
  return read_record<ParakeetStreamOptions>(r, "struct ParakeetStreamOptions", kF, {},
      [](Reader& r, size_t, ParakeetStreamOptions& o) -> Status { return set(o.att_context_right, r.read_optional_i32()); });
}
void ParakeetStreamOptions::to_json(Writer& w) const {
  w.begin_object();
  field_opt_i32(w, "att_context_right", att_context_right);
  w.end_object();
}

Result<ParakeetBufferedStreamOptions> ParakeetBufferedStreamOptions::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 3> kF{"left_ms", "chunk_ms", "right_ms"};
  return read_record<ParakeetBufferedStreamOptions>(r, "struct ParakeetBufferedStreamOptions", kF, {},
      [](Reader& r, size_t i, ParakeetBufferedStreamOptions& o) -> Status {
        switch (i) {
          case 0: return set(o.left_ms, r.read_optional_i32());
          case 1: return set(o.chunk_ms, r.read_optional_i32());
          default: return set(o.right_ms, r.read_optional_i32());
        }
      });
}
void ParakeetBufferedStreamOptions::to_json(Writer& w) const {
  w.begin_object();
  field_opt_i32(w, "left_ms", left_ms);
  field_opt_i32(w, "chunk_ms", chunk_ms);
  field_opt_i32(w, "right_ms", right_ms);
  w.end_object();
}

Result<MoonshineStreamingOptions> MoonshineStreamingOptions::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 1> kF{"min_decode_interval_ms"};
  return read_record<MoonshineStreamingOptions>(r, "struct MoonshineStreamingOptions", kF, {},
      [](Reader& r, size_t, MoonshineStreamingOptions& o) -> Status { return set(o.min_decode_interval_ms, r.read_optional_i32()); });
}
void MoonshineStreamingOptions::to_json(Writer& w) const {
  w.begin_object();
  field_opt_i32(w, "min_decode_interval_ms", min_decode_interval_ms);
  w.end_object();
}

Result<VoxtralRealtimeStreamOptions> VoxtralRealtimeStreamOptions::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 2> kF{"num_delay_tokens", "min_decode_interval_ms"};
  return read_record<VoxtralRealtimeStreamOptions>(r, "struct VoxtralRealtimeStreamOptions", kF, {},
      [](Reader& r, size_t i, VoxtralRealtimeStreamOptions& o) -> Status {
        if (i == 0) return set(o.num_delay_tokens, r.read_optional_i32());
        return set(o.min_decode_interval_ms, r.read_optional_i32());
      });
}
void VoxtralRealtimeStreamOptions::to_json(Writer& w) const {
  w.begin_object();
  field_opt_i32(w, "num_delay_tokens", num_delay_tokens);
  field_opt_i32(w, "min_decode_interval_ms", min_decode_interval_ms);
  w.end_object();
}

// ---- StreamOptions -------------------------------------------------------------

Result<StreamOptions> StreamOptions::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 3> kF{"commit_policy", "stable_prefix_agreement_n", "family"};
  return read_record<StreamOptions>(r, "struct StreamOptions", kF, {}, [](Reader& r, size_t i, StreamOptions& o) -> Status {
    switch (i) {
      case 0: return set_enum(o.commit_policy, r);
      case 1: return set(o.stable_prefix_agreement_n, r.read_u32());
      default: return set(o.family, read_stream_family(r));
    }
  });
}

void StreamOptions::to_json(Writer& w) const {
  w.begin_object();
  json::field_enum(w, "commit_policy", commit_policy);
  json::field_u64(w, "stable_prefix_agreement_n", stable_prefix_agreement_n);
  w.key("family");
  if (family) {
    w.begin_object();
    w.key(kStreamFamilies[family->index()]);
    std::visit([&w](const auto& f) { f.to_json(w); }, *family);
    w.end_object();
  } else {
    w.write_null();
  }
  w.end_object();
}

// ---- transcript records ----------------------------------------------------------

Result<Segment> Segment::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 8> kF{"t0_ms", "t1_ms", "first_word", "n_words",
                                                      "first_token", "n_tokens", "text", "speaker_id"};
  return read_record<Segment>(r, "struct Segment", kF, {}, [](Reader& r, size_t i, Segment& o) -> Status {
    switch (i) {
      case 0: return set(o.t0_ms, r.read_i64());
      case 1: return set(o.t1_ms, r.read_i64());
      case 2: return set(o.first_word, r.read_i32());
      case 3: return set(o.n_words, r.read_i32());
      case 4: return set(o.first_token, r.read_i32());
      case 5: return set(o.n_tokens, r.read_i32());
      case 6: return set(o.text, r.read_string());
      default: return set(o.speaker_id, r.read_i32());
    }
  });
}
void Segment::to_json(Writer& w) const {
  w.begin_object();
  json::field_i64(w, "t0_ms", t0_ms);
  json::field_i64(w, "t1_ms", t1_ms);
  json::field_i64(w, "first_word", first_word);
  json::field_i64(w, "n_words", n_words);
  json::field_i64(w, "first_token", first_token);
  json::field_i64(w, "n_tokens", n_tokens);
  json::field_string(w, "text", text);
  json::field_i64(w, "speaker_id", speaker_id);
  w.end_object();
}

Result<SpeakerSegment> SpeakerSegment::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 4> kF{"t0_ms", "t1_ms", "speaker_id", "p"};
  return read_record<SpeakerSegment>(r, "struct SpeakerSegment", kF, {}, [](Reader& r, size_t i, SpeakerSegment& o) -> Status {
    switch (i) {
      case 0: return set(o.t0_ms, r.read_i64());
      case 1: return set(o.t1_ms, r.read_i64());
      case 2: return set(o.speaker_id, r.read_i32());
      default: return set(o.p, io::read_probability(r));
    }
  });
}
void SpeakerSegment::to_json(Writer& w) const {
  w.begin_object();
  json::field_i64(w, "t0_ms", t0_ms);
  json::field_i64(w, "t1_ms", t1_ms);
  json::field_i64(w, "speaker_id", speaker_id);
  json::field_f32(w, "p", p);
  w.end_object();
}

Result<Word> Word::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 6> kF{"t0_ms", "t1_ms", "seg_index", "first_token", "n_tokens", "text"};
  return read_record<Word>(r, "struct Word", kF, {}, [](Reader& r, size_t i, Word& o) -> Status {
    switch (i) {
      case 0: return set(o.t0_ms, r.read_i64());
      case 1: return set(o.t1_ms, r.read_i64());
      case 2: return set(o.seg_index, r.read_i32());
      case 3: return set(o.first_token, r.read_i32());
      case 4: return set(o.n_tokens, r.read_i32());
      default: return set(o.text, r.read_string());
    }
  });
}
void Word::to_json(Writer& w) const {
  w.begin_object();
  json::field_i64(w, "t0_ms", t0_ms);
  json::field_i64(w, "t1_ms", t1_ms);
  json::field_i64(w, "seg_index", seg_index);
  json::field_i64(w, "first_token", first_token);
  json::field_i64(w, "n_tokens", n_tokens);
  json::field_string(w, "text", text);
  w.end_object();
}

Result<Token> Token::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 7> kF{"id", "p", "t0_ms", "t1_ms", "seg_index", "word_index", "text"};
  return read_record<Token>(r, "struct Token", kF, {}, [](Reader& r, size_t i, Token& o) -> Status {
    switch (i) {
      case 0: return set(o.id, r.read_i32());
      case 1: return set(o.p, io::read_probability(r));
      case 2: return set(o.t0_ms, r.read_i64());
      case 3: return set(o.t1_ms, r.read_i64());
      case 4: return set(o.seg_index, r.read_i32());
      case 5: return set(o.word_index, r.read_i32());
      default: return set(o.text, r.read_string());
    }
  });
}
void Token::to_json(Writer& w) const {
  w.begin_object();
  json::field_i64(w, "id", id);
  json::field_f32(w, "p", p);
  json::field_i64(w, "t0_ms", t0_ms);
  json::field_i64(w, "t1_ms", t1_ms);
  json::field_i64(w, "seg_index", seg_index);
  json::field_i64(w, "word_index", word_index);
  json::field_string(w, "text", text);
  w.end_object();
}

Result<Timings> Timings::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 4> kF{"load_ms", "mel_ms", "encode_ms", "decode_ms"};
  return read_record<Timings>(r, "struct Timings", kF, {}, [](Reader& r, size_t i, Timings& o) -> Status {
    switch (i) {
      case 0: return set(o.load_ms, r.read_f32());
      case 1: return set(o.mel_ms, r.read_f32());
      case 2: return set(o.encode_ms, r.read_f32());
      default: return set(o.decode_ms, r.read_f32());
    }
  });
}
void Timings::to_json(Writer& w) const {
  w.begin_object();
  json::field_f32(w, "load_ms", load_ms);
  json::field_f32(w, "mel_ms", mel_ms);
  json::field_f32(w, "encode_ms", encode_ms);
  json::field_f32(w, "decode_ms", decode_ms);
  w.end_object();
}

Result<Transcript> Transcript::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 9> kF{"text", "raw_text", "language", "timestamp_kind", "segments",
                                                      "speaker_segments", "words", "tokens", "timings"};
  return read_record<Transcript>(r, "struct Transcript", kF, {}, [](Reader& r, size_t i, Transcript& o) -> Status {
    switch (i) {
      case 0: return set(o.text, r.read_string());
      case 1: return set(o.raw_text, r.read_string());
      case 2: return set(o.language, r.read_optional_string());
      case 3: return set_enum(o.timestamp_kind, r);
      case 4: return set_list(o.segments, r);
      case 5: return set_list(o.speaker_segments, r);
      case 6: return set_list(o.words, r);
      case 7: return set_list(o.tokens, r);
      default: return set(o.timings, Timings::from_json(r));
    }
  });
}
void Transcript::to_json(Writer& w) const {
  w.begin_object();
  json::field_string(w, "text", text);
  json::field_string(w, "raw_text", raw_text);
  json::field_optional_string(w, "language", language);
  json::field_enum(w, "timestamp_kind", timestamp_kind);
  field_list(w, "segments", segments);
  field_list(w, "speaker_segments", speaker_segments);
  field_list(w, "words", words);
  field_list(w, "tokens", tokens);
  field_record(w, "timings", timings);
  w.end_object();
}

Result<StreamUpdate> StreamUpdate::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 8> kF{"result_changed", "is_final", "revision", "input_received_ms",
                                                      "audio_committed_ms", "buffered_ms", "committed_changed",
                                                      "tentative_changed"};
  return read_record<StreamUpdate>(r, "struct StreamUpdate", kF, {}, [](Reader& r, size_t i, StreamUpdate& o) -> Status {
    switch (i) {
      case 0: return set(o.result_changed, r.read_bool());
      case 1: return set(o.is_final, r.read_bool());
      case 2: return set(o.revision, r.read_i32());
      case 3: return set(o.input_received_ms, r.read_i64());
      case 4: return set(o.audio_committed_ms, r.read_i64());
      case 5: return set(o.buffered_ms, r.read_i64());
      case 6: return set(o.committed_changed, r.read_bool());
      default: return set(o.tentative_changed, r.read_bool());
    }
  });
}
void StreamUpdate::to_json(Writer& w) const {
  w.begin_object();
  json::field_bool(w, "result_changed", result_changed);
  json::field_bool(w, "is_final", is_final);
  json::field_i64(w, "revision", revision);
  json::field_i64(w, "input_received_ms", input_received_ms);
  json::field_i64(w, "audio_committed_ms", audio_committed_ms);
  json::field_i64(w, "buffered_ms", buffered_ms);
  json::field_bool(w, "committed_changed", committed_changed);
  json::field_bool(w, "tentative_changed", tentative_changed);
  w.end_object();
}

Result<StreamText> StreamText::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 3> kF{"full", "committed", "tentative"};
  return read_record<StreamText>(r, "struct StreamText", kF, {}, [](Reader& r, size_t i, StreamText& o) -> Status {
    switch (i) {
      case 0: return set(o.full, r.read_string());
      case 1: return set(o.committed, r.read_string());
      default: return set(o.tentative, r.read_string());
    }
  });
}
void StreamText::to_json(Writer& w) const {
  w.begin_object();
  json::field_string(w, "full", full);
  json::field_string(w, "committed", committed);
  json::field_string(w, "tentative", tentative);
  w.end_object();
}

// ---- devices and models --------------------------------------------------------

std::string DeviceInfo::identity_json(std::string_view kind, const std::optional<std::string>& device_id,
                                      std::string_view name) {
  Writer w(json::Form::Compact);
  w.begin_array();
  w.write_string(kind);
  bool has_id = device_id && !device_id->empty();
  w.write_string(has_id ? "id" : "name");
  w.write_string(has_id ? std::string_view(*device_id) : name);
  w.end_array();
  return w.take();
}

Result<DeviceInfo> DeviceInfo::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 8> kF{"name", "description", "kind", "device_type",
                                                      "device_id", "memory_total", "index", "key"};
  return read_record<DeviceInfo>(r, "struct DeviceInfo", kF, std::bitset<8>("10101111"),
                                 [](Reader& r, size_t i, DeviceInfo& o) -> Status {
    switch (i) {
      case 0: return set(o.name, r.read_string());
      case 1: return set(o.description, r.read_string());
      case 2: return set(o.kind, r.read_string());
      case 3: return set_enum(o.device_type, r);
      case 4: return set(o.device_id, r.read_optional_string());
      case 5: return set(o.memory_total, r.read_u64());
      case 6: return set(o.index, r.read_optional_u64());
      default: return set(o.key, r.read_string());
    }
  });
}
void DeviceInfo::to_json(Writer& w) const {
  w.begin_object();
  json::field_string(w, "name", name);
  json::field_string(w, "description", description);
  json::field_string(w, "kind", kind);
  json::field_enum(w, "device_type", device_type);
  json::field_optional_string(w, "device_id", device_id);
  json::field_u64(w, "memory_total", memory_total);
  json::field_optional_u64(w, "index", index);
  json::field_string(w, "key", key);
  w.end_object();
}

Result<Capabilities> Capabilities::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 9> kF{
      "native_sample_rate", "languages", "translate_target_languages", "max_timestamp_kind",
      "supports_language_detect", "supports_translate", "supports_streaming", "supports_spec_decode", "max_audio_ms"};
  return read_record<Capabilities>(r, "struct Capabilities", kF, std::bitset<9>().set(),
                                   [](Reader& r, size_t i, Capabilities& o) -> Status {
    switch (i) {
      case 0: return set(o.native_sample_rate, r.read_i32());
      case 1: return set(o.languages, json::read_string_list(r));
      case 2: return set(o.translate_target_languages, json::read_string_list(r));
      case 3: return set_enum(o.max_timestamp_kind, r);
      case 4: return set(o.supports_language_detect, r.read_bool());
      case 5: return set(o.supports_translate, r.read_bool());
      case 6: return set(o.supports_streaming, r.read_bool());
      case 7: return set(o.supports_spec_decode, r.read_bool());
      default: return set(o.max_audio_ms, r.read_i64());
    }
  });
}
void Capabilities::to_json(Writer& w) const {
  w.begin_object();
  json::field_i64(w, "native_sample_rate", native_sample_rate);
  json::field_string_list(w, "languages", languages);
  json::field_string_list(w, "translate_target_languages", translate_target_languages);
  json::field_enum(w, "max_timestamp_kind", max_timestamp_kind);
  json::field_bool(w, "supports_language_detect", supports_language_detect);
  json::field_bool(w, "supports_translate", supports_translate);
  json::field_bool(w, "supports_streaming", supports_streaming);
  json::field_bool(w, "supports_spec_decode", supports_spec_decode);
  json::field_i64(w, "max_audio_ms", max_audio_ms);
  w.end_object();
}

Result<LoadedInfo> LoadedInfo::from_json(Reader& r) {
  static constexpr std::array<std::string_view, 9> kF{"arch", "variant", "backend", "device", "on_gpu", "capabilities",
                                                      "supports_initial_prompt", "supports_long_form",
                                                      "supports_vocabulary"};
  return read_record<LoadedInfo>(r, "struct LoadedInfo", kF, std::bitset<9>().set(),
                                 [](Reader& r, size_t i, LoadedInfo& o) -> Status {
    switch (i) {
      case 0: return set(o.arch, r.read_string());
      case 1: return set(o.variant, r.read_string());
      case 2: return set(o.backend, r.read_string());
      case 3: return set(o.device, r.read_string());
      case 4: return set(o.on_gpu, r.read_bool());
      case 5: return set(o.capabilities, Capabilities::from_json(r));
      case 6: return set(o.supports_initial_prompt, r.read_bool());
      case 7: return set(o.supports_long_form, r.read_bool());
      default: return set(o.supports_vocabulary, r.read_bool());
    }
  });
}
void LoadedInfo::to_json(Writer& w) const {
  w.begin_object();
  json::field_string(w, "arch", arch);
  json::field_string(w, "variant", variant);
  json::field_string(w, "backend", backend);
  json::field_string(w, "device", device);
  json::field_bool(w, "on_gpu", on_gpu);
  field_record(w, "capabilities", capabilities);
  json::field_bool(w, "supports_initial_prompt", supports_initial_prompt);
  json::field_bool(w, "supports_long_form", supports_long_form);
  json::field_bool(w, "supports_vocabulary", supports_vocabulary);
  w.end_object();
}

}  // namespace velto::engine
