// Engine records that travel on the worker pipe: the run and stream options
// (application -> worker), the transcript and stream results, and the device,
// capability and loaded-model records (worker -> application).
//
// Writing: compact JSON, every field in declaration order, absent optional
// values as null, non-finite floats as null.
// Reading: objects with keys in any order (unknown keys skipped with their
// values, a repeated key fails with "duplicate field `k`"), or an array of
// the field values in declaration order. Defaulted records give missing
// fields their defaults; strict records (Capabilities, LoadedInfo, DeviceInfo
// except device_id and index) fail with "missing field `k`" or, in the array
// form, "invalid length n, expected struct X with N elements". Enumerations
// are read from their wire name, or from {"Name":null}; null is refused.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/fields.hpp"
#include "json/json.hpp"
#include "json/wire_enums.hpp"

namespace velto::engine {

using json::Reader;
using json::Writer;
// Success holds the value and failure holds a json error, so the result has to be tested before it
// is dereferenced. The macros in record_io.hpp do that test and pass the error up.
template <class T>
using Result = json::Result<T>;

// The feature switch of the engine (Default, Off, On).
using FeatureSwitch = velto::EngineSwitch;
using Backend = velto::ComputeBackend;
using velto::CommitPolicy;
using velto::DeviceType;
using velto::RunTask;
using velto::TimestampKind;

// ---- options ---------------------------------------------------------------

struct WhisperRunOptions {
  // Each setting is optional so that unset and zero stay apart: an unset temperature goes out as
  // null, while one set to 0.0 goes out as a number.
  std::optional<std::string> initial_prompt;
  std::optional<bool> condition_on_prev_tokens;
  std::optional<float> temperature;
  std::optional<float> temperature_inc;
  std::optional<float> compression_ratio_thold;
  std::optional<float> logprob_thold;
  std::optional<float> no_speech_thold;
  std::optional<int32_t> max_prev_context_tokens;
  std::optional<uint32_t> seed;
  std::optional<float> max_initial_timestamp;

  // The wire form follows the Fields table of this record at the end of the header. A member added
  // above needs an entry there as well, while the defaulted operator== picks it up by itself.
  static Result<WhisperRunOptions> from_json(Reader& r);
  void to_json(Writer& w) const;
  friend bool operator==(const WhisperRunOptions&, const WhisperRunOptions&) = default;
};

// The one family of run options: Whisper.
struct RunFamilyOptions {
  // Held by value, so a family that is present with nothing set still differs from no family: the
  // first is written as {"Whisper":{...}} full of nulls, the second as null.
  WhisperRunOptions whisper;
  friend bool operator==(const RunFamilyOptions&, const RunFamilyOptions&) = default;
};

// The initializers are also the reading defaults, so reading {} gives the same record as default
// construction. The supervisor keeps one copy for a whole transcription and sends it again
// unchanged to each replacement worker.
struct RunOptions {
  RunTask task = RunTask::Transcribe;
  TimestampKind timestamps = TimestampKind::Auto;
  FeatureSwitch pnc = FeatureSwitch::Default;
  FeatureSwitch itn = FeatureSwitch::Default;
  FeatureSwitch diarize = FeatureSwitch::Default;
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  bool keep_special_tags = false;
  int32_t spec_k_drafts = -1;
  std::optional<RunFamilyOptions> family;
  // Not optional, so having no entries is the empty list. The optional strings around it can tell
  // an unset value from an empty one.
  std::vector<std::string> vocabulary;
  std::optional<std::string> prompt;
  std::optional<std::string> prefix;

  static Result<RunOptions> from_json(Reader& r);
  void to_json(Writer& w) const;
  friend bool operator==(const RunOptions&, const RunOptions&) = default;
};

// As the first alternative of StreamFamilyOptions, this is what a default-constructed variant
// holds. No family at all is therefore expressed by the surrounding optional, not by the variant.
struct ParakeetStreamOptions {
  std::optional<int32_t> att_context_right;
  static Result<ParakeetStreamOptions> from_json(Reader& r);
  void to_json(Writer& w) const;
  friend bool operator==(const ParakeetStreamOptions&, const ParakeetStreamOptions&) = default;
};
// In the array form the three values stand in the order left, chunk, right: [100,200,50] reads as
// left_ms 100, chunk_ms 200 and right_ms 50.
struct ParakeetBufferedStreamOptions {
  std::optional<int32_t> left_ms, chunk_ms, right_ms;
  static Result<ParakeetBufferedStreamOptions> from_json(Reader& r);
  void to_json(Writer& w) const;
  friend bool operator==(const ParakeetBufferedStreamOptions&, const ParakeetBufferedStreamOptions&) = default;
};
struct MoonshineStreamingOptions {
  std::optional<int32_t> min_decode_interval_ms;
  static Result<MoonshineStreamingOptions> from_json(Reader& r);
  void to_json(Writer& w) const;
  friend bool operator==(const MoonshineStreamingOptions&, const MoonshineStreamingOptions&) = default;
};
// Shares the key min_decode_interval_ms with MoonshineStreamingOptions, so the keys cannot tell
// the two families apart. The family name around the object has to.
struct VoxtralRealtimeStreamOptions {
  std::optional<int32_t> num_delay_tokens, min_decode_interval_ms;
  static Result<VoxtralRealtimeStreamOptions> from_json(Reader& r);
  void to_json(Writer& w) const;
  friend bool operator==(const VoxtralRealtimeStreamOptions&, const VoxtralRealtimeStreamOptions&) = default;
};

// Variants in their fixed order: ParakeetStream, ParakeetBuffered,
// MoonshineStreaming, VoxtralRealtime.
using StreamFamilyOptions = std::variant<ParakeetStreamOptions, ParakeetBufferedStreamOptions,
                                         MoonshineStreamingOptions, VoxtralRealtimeStreamOptions>;

// Sent once, when a stream begins. The supervisor's session record does not keep these options, so
// a stream whose worker is lost cannot be reopened from there and the caller has to begin a new
// one.
struct StreamOptions {
  CommitPolicy commit_policy = CommitPolicy::Auto;
  uint32_t stable_prefix_agreement_n = 0;
  std::optional<StreamFamilyOptions> family;

  static Result<StreamOptions> from_json(Reader& r);
  void to_json(Writer& w) const;
  friend bool operator==(const StreamOptions&, const StreamOptions&) = default;
};

// ---- results ---------------------------------------------------------------

struct Segment {
  // Missing numbers read as 0, so {"text":"hi"} is accepted as a segment from 0 to 0 ms with no
  // words and no tokens.
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t first_word = 0, n_words = 0, first_token = 0, n_tokens = 0;
  std::string text;
  int32_t speaker_id = 0;
  static Result<Segment> from_json(Reader& r);
  void to_json(Writer& w) const;
  friend bool operator==(const Segment&, const Segment&) = default;
};

// Has no operator==, because p may be NaN and NaN is unequal even to itself: a memberwise
// comparison would call two copies of the same record different.
struct SpeakerSegment {
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t speaker_id = 0;
  // A missing p and a null p both end up as NaN, which keeps an absent probability apart from a
  // real 0. Test it with std::isnan, since comparing with NAN is never true.
  float p = NAN;
  static Result<SpeakerSegment> from_json(Reader& r);
  void to_json(Writer& w) const;
};

struct Word {
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t seg_index = 0, first_token = 0, n_tokens = 0;
  std::string text;
  static Result<Word> from_json(Reader& r);
  void to_json(Writer& w) const;
  friend bool operator==(const Word&, const Word&) = default;
};

// Has no operator== for the same reason as SpeakerSegment: p starts out as NaN, so a default token
// would not even equal a copy of itself.
struct Token {
  int32_t id = 0;
  float p = NAN;
  int64_t t0_ms = 0, t1_ms = 0;
  int32_t seg_index = 0, word_index = 0;
  std::string text;
  static Result<Token> from_json(Reader& r);
  void to_json(Writer& w) const;
};

// A missing time reads as 0 and cannot be told from a measured 0.
struct Timings {
  float load_ms = 0, mel_ms = 0, encode_ms = 0, decode_ms = 0;
  static Result<Timings> from_json(Reader& r);
  void to_json(Writer& w) const;
  friend bool operator==(const Timings&, const Timings&) = default;
};

// Has no operator== because its speaker segments and tokens have none. The supervisor moves the
// whole record out of the worker's response into the caller's reply, so the response must not be
// read for it afterwards.
struct Transcript {
  std::string text;
  std::string raw_text;
  std::optional<std::string> language;
  TimestampKind timestamp_kind = TimestampKind::Auto;
  std::vector<Segment> segments;
  std::vector<SpeakerSegment> speaker_segments;
  std::vector<Word> words;
  std::vector<Token> tokens;
  Timings timings;
  static Result<Transcript> from_json(Reader& r);
  void to_json(Writer& w) const;
};

// The supervisor derives the backlog of a stream from the three times: the larger of
// input_received_ms - audio_committed_ms and buffered_ms, but at least 0. With 5000 received, 4200
// committed and 300 buffered the backlog is 800 ms, and it lengthens the time limit of the next
// request.
struct StreamUpdate {
  bool result_changed = false;
  bool is_final = false;
  int32_t revision = 0;
  int64_t input_received_ms = 0;
  int64_t audio_committed_ms = 0;
  int64_t buffered_ms = 0;
  bool committed_changed = false;
  bool tentative_changed = false;
  static Result<StreamUpdate> from_json(Reader& r);
  void to_json(Writer& w) const;
  friend bool operator==(const StreamUpdate&, const StreamUpdate&) = default;
};

struct StreamText {
  std::string full, committed, tentative;
  static Result<StreamText> from_json(Reader& r);
  void to_json(Writer& w) const;
  friend bool operator==(const StreamText&, const StreamText&) = default;
};

// ---- devices and models ----------------------------------------------------

struct DeviceInfo {
  std::string name;
  std::string description;
  std::string kind;
  DeviceType device_type = DeviceType::Cpu;
  // No id and an empty id lead to the same identity: kind "gpu", id "" and name "A" give
  // ["gpu","name","A"], while id "0" gives ["gpu","id","0"].
  std::optional<std::string> device_id;
  uint64_t memory_total = 0;
  // Unset and 0 are different values here: 0 is a valid index, unset goes out as null.
  std::optional<uint64_t> index;
  // A stored string, not computed on access: changing kind, device_id or name later leaves the old
  // key in place until it is assigned again.
  std::string key;

  // The identity key: the compact JSON array [kind, "id", device_id] or
  // [kind, "name", name] (an empty id counts as none).
  static std::string identity_json(std::string_view kind, const std::optional<std::string>& device_id,
                                   std::string_view name);
  static Result<DeviceInfo> from_json(Reader& r);
  void to_json(Writer& w) const;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// The initializers serve default construction only. They never fill a gap when reading, so a
// message without supports_streaming is an error and is not taken as false.
struct Capabilities {
  int32_t native_sample_rate = 0;
  std::vector<std::string> languages;
  std::vector<std::string> translate_target_languages;
  TimestampKind max_timestamp_kind = TimestampKind::None;
  bool supports_language_detect = false;
  bool supports_translate = false;
  bool supports_streaming = false;
  bool supports_spec_decode = false;
  int64_t max_audio_ms = 0;
  static Result<Capabilities> from_json(Reader& r);
  void to_json(Writer& w) const;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// Strict at both levels: its own nine fields must be there, and the nested capabilities object
// must be complete too. The supervisor publishes a copy of this record for callers while a model
// is loaded.
struct LoadedInfo {
  std::string arch;
  std::string variant;
  std::string backend;
  std::string device;
  // Decides more than what is displayed: the supervisor picks the GPU or the CPU time budget by
  // it, and counts a worker failure against the GPU only when it is true.
  bool on_gpu = false;
  Capabilities capabilities;
  bool supports_initial_prompt = false;
  bool supports_long_form = false;
  bool supports_vocabulary = false;
  static Result<LoadedInfo> from_json(Reader& r);
  void to_json(Writer& w) const;
  friend bool operator==(const LoadedInfo&, const LoadedInfo&) = default;
};

// Compact JSON text of any record above.
// Field codecs of their own: a probability reads null as NaN (and, like
// every float, is written as null when not finite); the family options are a
// one-member object naming the family, {"Whisper":{...}}, or null.
struct ProbabilityCodec {
  static constexpr json::FieldKind kind = json::FieldKind::Number;
  static constexpr bool nullable = true;
  static Result<float> read(Reader& r);
  // An infinity is also written as null and so comes back as NaN; the round trip does not preserve
  // it.
  static void write(Writer& w, float v) { w.write_f32(v); }
};
// Null reads as no family, and {"Whisper":{"temperature":0.5}} as a family whose other nine
// settings are unset. A further family would need a member in RunFamilyOptions and a name handled
// in both directions here.
struct RunFamilyCodec {
  static constexpr json::FieldKind kind = json::FieldKind::Variant;
  static constexpr bool nullable = true;
  static Result<std::optional<RunFamilyOptions>> read(Reader& r);
  static void write(Writer& w, const std::optional<RunFamilyOptions>& v);
};
// The member name selects the variant alternative, and the value is then read as that
// alternative's record. Writing goes the other way, from the alternative held to its name, so both
// directions must agree on the four names.
struct StreamFamilyCodec {
  static constexpr json::FieldKind kind = json::FieldKind::Variant;
  static constexpr bool nullable = true;
  static Result<std::optional<StreamFamilyOptions>> read(Reader& r);
  static void write(Writer& w, const std::optional<StreamFamilyOptions>& v);
};

// Works for any type with a to_json(Writer&) member, so a nested record can be turned into text by
// itself, for example a Segment without its Transcript.
template <class R>
std::string to_json_text(const R& record) {
  Writer w(json::Form::Compact);
  record.to_json(w);
  // The text is taken out of the writer, which is local and ends here.
  return w.take();
}

// Reads one whole text as a record (only whitespace may follow).
template <class R>
Result<R> from_json_text(std::string_view text) {
  // from_json reads one value and leaves the reader behind it. The wrapper is what turns leftover
  // text into an error, so "{} {}" fails although its first value is a good record.
  return json::read_whole<R>(text, [](Reader& r) { return R::from_json(r); });
}

}  // namespace velto::engine

// The field tables of the records above.
namespace velto::json {

// The order of the entries is the wire order, both for writing and for the array form, so an entry
// inserted in the middle shifts the meaning of all later array elements. The keys are literals:
// renaming a struct member does not change the wire, changing a literal does.
template <>
struct Fields<engine::WhisperRunOptions> {
  using R = engine::WhisperRunOptions;
  static constexpr auto table = record<R>(
      "WhisperRunOptions", field("initial_prompt", &R::initial_prompt),
      field("condition_on_prev_tokens", &R::condition_on_prev_tokens), field("temperature", &R::temperature),
      field("temperature_inc", &R::temperature_inc), field("compression_ratio_thold", &R::compression_ratio_thold),
      field("logprob_thold", &R::logprob_thold), field("no_speech_thold", &R::no_speech_thold),
      field("max_prev_context_tokens", &R::max_prev_context_tokens), field("seed", &R::seed),
      field("max_initial_timestamp", &R::max_initial_timestamp));
};

// Family goes through its own codec because a bare record would not say which family it is. It is
// the tenth of thirteen entries, and the array form needs it at that place, as null when there is
// none.
template <>
struct Fields<engine::RunOptions> {
  using R = engine::RunOptions;
  static constexpr auto table = record<R>(
      "RunOptions", field("task", &R::task), field("timestamps", &R::timestamps), field("pnc", &R::pnc),
      field("itn", &R::itn), field("diarize", &R::diarize), field("language", &R::language),
      field("target_language", &R::target_language), field("keep_special_tags", &R::keep_special_tags),
      field("spec_k_drafts", &R::spec_k_drafts), custom<engine::RunFamilyCodec>("family", &R::family),
      field("vocabulary", &R::vocabulary), field("prompt", &R::prompt), field("prefix", &R::prefix));
};

template <>
struct Fields<engine::ParakeetStreamOptions> {
  using R = engine::ParakeetStreamOptions;
  static constexpr auto table = record<R>("ParakeetStreamOptions", field("att_context_right", &R::att_context_right));
};

// Both the keys and the left, chunk, right order must stay in step with the peer. All three values
// are optional integers, so two swapped entries would still compile and would only show as
// mixed-up values in the array form.
template <>
struct Fields<engine::ParakeetBufferedStreamOptions> {
  using R = engine::ParakeetBufferedStreamOptions;
  static constexpr auto table = record<R>("ParakeetBufferedStreamOptions", field("left_ms", &R::left_ms),
                                          field("chunk_ms", &R::chunk_ms), field("right_ms", &R::right_ms));
};

template <>
struct Fields<engine::MoonshineStreamingOptions> {
  using R = engine::MoonshineStreamingOptions;
  static constexpr auto table =
      record<R>("MoonshineStreamingOptions", field("min_decode_interval_ms", &R::min_decode_interval_ms));
};

template <>
struct Fields<engine::VoxtralRealtimeStreamOptions> {
  using R = engine::VoxtralRealtimeStreamOptions;
  static constexpr auto table = record<R>("VoxtralRealtimeStreamOptions", field("num_delay_tokens", &R::num_delay_tokens),
                                          field("min_decode_interval_ms", &R::min_decode_interval_ms));
};

// The variant has no field table of its own, only its alternatives have one, hence the custom
// codec for family.
template <>
struct Fields<engine::StreamOptions> {
  using R = engine::StreamOptions;
  static constexpr auto table =
      record<R>("StreamOptions", field("commit_policy", &R::commit_policy),
                field("stable_prefix_agreement_n", &R::stable_prefix_agreement_n),
                custom<engine::StreamFamilyCodec>("family", &R::family));
};

// The four indexes and counts in the middle have the same type, so the compiler does not notice a
// key paired with the wrong member. Check the pairs by eye when editing.
template <>
struct Fields<engine::Segment> {
  using R = engine::Segment;
  static constexpr auto table =
      record<R>("Segment", field("t0_ms", &R::t0_ms), field("t1_ms", &R::t1_ms), field("first_word", &R::first_word),
                field("n_words", &R::n_words), field("first_token", &R::first_token), field("n_tokens", &R::n_tokens),
                field("text", &R::text), field("speaker_id", &R::speaker_id));
};

// The probability codec lets p be null: [0,1500,2,null] reads as 0 to 1500 ms, speaker 2, p NaN.
template <>
struct Fields<engine::SpeakerSegment> {
  using R = engine::SpeakerSegment;
  static constexpr auto table =
      record<R>("SpeakerSegment", field("t0_ms", &R::t0_ms), field("t1_ms", &R::t1_ms),
                field("speaker_id", &R::speaker_id), custom<engine::ProbabilityCodec>("p", &R::p));
};

template <>
struct Fields<engine::Word> {
  using R = engine::Word;
  static constexpr auto table =
      record<R>("Word", field("t0_ms", &R::t0_ms), field("t1_ms", &R::t1_ms), field("seg_index", &R::seg_index),
                field("first_token", &R::first_token), field("n_tokens", &R::n_tokens), field("text", &R::text));
};

// p comes second, before the times: [17,null,0,80,3,5,"hi"] reads as id 17, p NaN, 0 to 80 ms,
// seg_index 3, word_index 5 and text "hi".
template <>
struct Fields<engine::Token> {
  using R = engine::Token;
  static constexpr auto table =
      record<R>("Token", field("id", &R::id), custom<engine::ProbabilityCodec>("p", &R::p), field("t0_ms", &R::t0_ms),
                field("t1_ms", &R::t1_ms), field("seg_index", &R::seg_index), field("word_index", &R::word_index),
                field("text", &R::text));
};

template <>
struct Fields<engine::Timings> {
  using R = engine::Timings;
  static constexpr auto table = record<R>("Timings", field("load_ms", &R::load_ms), field("mel_ms", &R::mel_ms),
                                          field("encode_ms", &R::encode_ms), field("decode_ms", &R::decode_ms));
};

// The lists are written and read through the tables of their element types, so a change to the
// Word table changes every transcript on the wire as well.
template <>
struct Fields<engine::Transcript> {
  using R = engine::Transcript;
  static constexpr auto table =
      record<R>("Transcript", field("text", &R::text), field("raw_text", &R::raw_text),
                field("language", &R::language), field("timestamp_kind", &R::timestamp_kind),
                field("segments", &R::segments), field("speaker_segments", &R::speaker_segments),
                field("words", &R::words), field("tokens", &R::tokens), field("timings", &R::timings));
};

// The five flags and numbers of the middle are not grouped by type, so an array must follow
// exactly this order: [true,false,3,5000,4200,300,true,false] means revision 3 with 300 ms
// buffered.
template <>
struct Fields<engine::StreamUpdate> {
  using R = engine::StreamUpdate;
  static constexpr auto table =
      record<R>("StreamUpdate", field("result_changed", &R::result_changed), field("is_final", &R::is_final),
                field("revision", &R::revision), field("input_received_ms", &R::input_received_ms),
                field("audio_committed_ms", &R::audio_committed_ms), field("buffered_ms", &R::buffered_ms),
                field("committed_changed", &R::committed_changed), field("tentative_changed", &R::tentative_changed));
};

// In the array form full comes first: ["a b","a"," b"] reads as full "a b", committed "a" and
// tentative " b".
template <>
struct Fields<engine::StreamText> {
  using R = engine::StreamText;
  static constexpr auto table = record<R>("StreamText", field("full", &R::full), field("committed", &R::committed),
                                          field("tentative", &R::tentative));
};

// device_id and index use field() and may be left out of an object; the other six use required().
// The array form still has eight places, with null for an absent id or index.
template <>
struct Fields<engine::DeviceInfo> {
  using R = engine::DeviceInfo;
  static constexpr auto table =
      record<R>("DeviceInfo", required("name", &R::name), required("description", &R::description),
                required("kind", &R::kind), required("device_type", &R::device_type), field("device_id", &R::device_id),
                required("memory_total", &R::memory_total), field("index", &R::index), required("key", &R::key));
};

// Empty lists have to be sent as [], because languages and translate_target_languages are required
// like the rest. A new required entry makes messages from a peer that does not send it fail, so
// both ends must change together.
template <>
struct Fields<engine::Capabilities> {
  using R = engine::Capabilities;
  static constexpr auto table = record<R>(
      "Capabilities", required("native_sample_rate", &R::native_sample_rate), required("languages", &R::languages),
      required("translate_target_languages", &R::translate_target_languages),
      required("max_timestamp_kind", &R::max_timestamp_kind),
      required("supports_language_detect", &R::supports_language_detect),
      required("supports_translate", &R::supports_translate), required("supports_streaming", &R::supports_streaming),
      required("supports_spec_decode", &R::supports_spec_decode), required("max_audio_ms", &R::max_audio_ms));
};

// The capabilities entry is read through the strict table above, so an incomplete nested object
// makes the whole record fail.
template <>
struct Fields<engine::LoadedInfo> {
  using R = engine::LoadedInfo;
  static constexpr auto table = record<R>(
      "LoadedInfo", required("arch", &R::arch), required("variant", &R::variant), required("backend", &R::backend),
      required("device", &R::device), required("on_gpu", &R::on_gpu), required("capabilities", &R::capabilities),
      required("supports_initial_prompt", &R::supports_initial_prompt),
      required("supports_long_form", &R::supports_long_form), required("supports_vocabulary", &R::supports_vocabulary));
};

}  // namespace velto::json
