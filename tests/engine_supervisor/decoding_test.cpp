// Strict decoding of the worker messages and the engine records, as one
// table: each row is an input and the error it must give (or success).
#include <gtest/gtest.h>

#include <cmath>

#include "engine_supervisor/protocol/protocol.hpp"

namespace velto::engine {
namespace {

using protocol::Request;
using protocol::Response;

// Feeds JSON texts to the decoders and compares exact error messages, then checks the exact text
// the encoders write. The enum picks a decoder, decode reduces its result to an optional error
// message, and the first test runs a table of rows through it. The later tests call the library
// directly where a value or the written form matters, including round trips through both
// directions. No state is shared between tests. Field order, number format and wording are all
// part of what is compared, so a change to any of them shows up here.
enum class As { Request, Response, RunOptions, StreamOptions, Transcript, Token, DeviceInfo, Capabilities, LoadedInfo };

// The result is inverted: nullopt means the text decoded, and a string is the reason it did not.
// The decoded value is dropped, so a row proves acceptance and not what was read.
std::optional<std::string> decode(As as, std::string_view text) {
  // A generic lambda, because each decoder returns a result with a different value type; only the
  // error's message is used.
  auto err = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().message;
  };
  // A new enumerator needs its own case. Without one, control reaches the return after the switch,
  // and its rows would count as decoded.
  switch (as) {
    case As::Request: return err(protocol::request_from_json(text));
    case As::Response: return err(protocol::response_from_json(text));
    case As::RunOptions: return err(from_json_text<RunOptions>(text));
    case As::StreamOptions: return err(from_json_text<StreamOptions>(text));
    case As::Transcript: return err(from_json_text<Transcript>(text));
    case As::Token: return err(from_json_text<Token>(text));
    case As::DeviceInfo: return err(from_json_text<DeviceInfo>(text));
    case As::Capabilities: return err(from_json_text<Capabilities>(text));
    case As::LoadedInfo: return err(from_json_text<LoadedInfo>(text));
  }
  return std::nullopt;
}

// All nine fields of Capabilities, so that it decodes by itself. It is nested as the sixth element
// in the array form of LoadedInfo.
constexpr const char* kCaps =
    R"j({"native_sample_rate":16000,"languages":["en"],"translate_target_languages":[],"max_timestamp_kind":"Word","supports_language_detect":false,"supports_translate":false,"supports_streaming":true,"supports_spec_decode":false,"max_audio_ms":1000})j";

// The error is the whole message and not a part of it; a row with nullptr passes only if decoding
// succeeds.
struct Row {
  As as;
  std::string input;
  const char* error;  // nullptr: must decode
};

// Rows also fix which error wins when a text has several faults. {"name":"a","name":"b"} lacks
// most fields of DeviceInfo, yet reports the duplicate, and {"device_type":"gpu"} reports the
// variant: errors met while reading come before the check for missing fields. Required fields
// differ by type: Fed accepts an empty update, while Finalized also needs text. An unknown member
// is skipped, as the "extra" row of RunOptions shows, but an unknown variant name is an error that
// lists the accepted ones.
TEST(DecodingTable, StrictRulesOfMessagesAndRecords) {
  // A std::string is needed because one row joins it with raw literals by +, which two plain
  // literals would not allow.
  const std::string caps = kCaps;
  // Array forms fill fields by position. RunOptions accepts two elements and leaves the rest at
  // their defaults, while DeviceInfo with two of its eight is an invalid length. Too many elements
  // give another error: RunOptions has 13 fields, so the fourteenth, "extra", is reported as
  // trailing characters. The range rows sit just past a limit: 2147483648 is one more than the
  // largest i32, and -1 is refused where the type is unsigned. References between fields are not
  // checked: first_word 99 decodes in a transcript without words.
  const std::vector<Row> rows{
      // Duplicate fields.
      {As::RunOptions, R"j({"task":"Transcribe","task":"Translate"})j", "duplicate field `task`"},
      {As::Request, R"j({"Run":{"options":{},"options":{}}})j", "duplicate field `options`"},
      {As::Transcript, R"j({"segments":[{"text":"a","text":"b"}]})j", "duplicate field `text`"},
      {As::DeviceInfo, R"j({"name":"a","name":"b"})j", "duplicate field `name`"},
      // Missing fields.
      {As::Request, R"j({"Load":{"path":"/m.gguf","backend":"Auto"}})j", "missing field `device`"},
      {As::Request, R"j({"Hello":{}})j", "missing field `list_devices`"},
      {As::Response, R"j({"Finalized":{"update":{}}})j", "missing field `text`"},
      {As::Response, R"j({"Fed":{"update":{}}})j", nullptr},
      {As::Response, R"j({"Hello":{}})j", nullptr},
      {As::Capabilities, R"j({"native_sample_rate":16000,"languages":[],"translate_target_languages":[],"max_timestamp_kind":"Word","supports_language_detect":false,"supports_translate":false,"supports_streaming":true,"supports_spec_decode":false})j",
       "missing field `max_audio_ms`"},
      {As::DeviceInfo, R"j({"name":"n","description":"d","kind":"k","device_type":"Gpu","memory_total":1})j", "missing field `key`"},
      {As::DeviceInfo, R"j({"name":"n","description":"d","kind":"k","device_type":"Gpu","memory_total":1,"key":"x"})j", nullptr},
      {As::LoadedInfo, R"j({"arch":"a"})j", "missing field `variant`"},
      // Unknown variants, with the accepted names.
      {As::RunOptions, R"j({"timestamps":"word"})j",
       "unknown variant `word`, expected one of `None`, `Auto`, `Segment`, `Word`, `Token`"},
      {As::DeviceInfo, R"j({"device_type":"gpu"})j",
       "unknown variant `gpu`, expected one of `Cpu`, `Gpu`, `Igpu`, `Accel`, `Unknown`"},
      {As::Request, R"j("Dance")j",
       "unknown variant `Dance`, expected one of `Hello`, `Load`, `Run`, `StreamBegin`, `Feed`, `Finalize`, `StreamReset`"},
      {As::Response, R"j({"Fine":null})j",
       "unknown variant `Fine`, expected one of `Hello`, `Loaded`, `Transcript`, `Fed`, `Finalized`, `Ok`, `Error`, `BackendError`"},
      {As::Request, R"j({"Load":{"path":"/m","backend":"Gpu","device":"Auto"}})j",
       "unknown variant `Gpu`, expected one of `Auto`, `Cpu`, `CpuAccel`, `Metal`, `Vulkan`, `Cuda`, `Rocm`"},
      {As::Request, R"j({"Load":{"path":"/m","backend":"Auto","device":"auto"}})j",
       "unknown variant `auto`, expected one of `Auto`, `Key`, `Index`"},
      {As::RunOptions, R"j({"task":"transcribe"})j", "unknown variant `transcribe`, expected one of `Transcribe`, `Translate`, `Instruct`"},
      {As::StreamOptions, R"j({"commit_policy":"Never"})j", "unknown variant `Never`, expected one of `Auto`, `OnFinalize`, `StablePrefix`"},
      // Variant shapes.
      {As::Request, R"j("Run")j", "invalid type: unit variant, expected struct variant"},
      {As::Response, R"j("Error")j", "invalid type: unit variant, expected newtype variant"},
      {As::Response, R"j({"Ok":null})j", nullptr},
      {As::Response, R"j({"Ok":true})j", "invalid type: boolean `true`, expected unit"},
      {As::Request, R"j({"Feed":null})j", nullptr},
      {As::Request, R"j({"Feed":null,"Run":{}})j", "expected value"},
      {As::Request, R"j(42)j", "expected value"},
      // A member name that is not a string where a variant name stands.
      {As::Request, R"j({1:null})j", "invalid type: integer `1`, expected variant identifier"},
      {As::Response, R"j({true:null})j", "invalid type: boolean `true`, expected variant identifier"},
      {As::Request, R"j({"Load":{"path":"/m","backend":{null:null},"device":"Auto"}})j",
       "invalid type: null, expected variant identifier"},
      {As::RunOptions, R"j({"task":{7:null}})j", "invalid type: integer `7`, expected variant identifier"},
      {As::Request, R"j("Feed" x)j", "trailing characters"},
      {As::Request, R"j({"Load":{"path":"/m","backend":{"Cpu":null},"device":{"Index":3}}})j", nullptr},
      {As::Request, R"j({"Load":{"path":"/m","backend":"Auto","device":{"Index":-1}}})j", "invalid value: integer `-1`, expected u64"},
      // Array forms, with their lengths.
      {As::Request, R"j({"Load":["/m.gguf","Auto","Auto"]})j", nullptr},
      {As::Request, R"j({"Load":["/m.gguf","Auto"]})j", "invalid length 2, expected struct variant Request::Load with 3 elements"},
      {As::Request, R"j({"Run":[]})j", "invalid length 0, expected struct variant Request::Run with 1 element"},
      {As::Request, R"j({"Finalize":[true,false]})j", "trailing characters"},
      {As::DeviceInfo, R"j(["n","d"])j", "invalid length 2, expected struct DeviceInfo with 8 elements"},
      {As::DeviceInfo, R"j(["n","d","k","Cpu",null,5,null,"key"])j", nullptr},
      {As::Capabilities, R"j([16000,["en"]])j", "invalid length 2, expected struct Capabilities with 9 elements"},
      {As::LoadedInfo, R"j(["a","v","b","d",false])j", "invalid length 5, expected struct LoadedInfo with 9 elements"},
      {As::LoadedInfo, R"j(["a","v","b","d",false,)j" + caps + R"j(,true,false,true])j", nullptr},
      {As::RunOptions, R"j(["Translate","Word"])j", nullptr},
      {As::RunOptions, R"j(["Transcribe","Auto","Default","Default","Default",null,null,false,-1,null,[],null,null,"extra"])j",
       "trailing characters"},
      // Values and ranges.
      {As::RunOptions, R"j({"task":null})j", "invalid type: null, expected string or map"},
      {As::RunOptions, R"j({"language":null,"extra":{"deep":[1,{"x":null}]}})j", nullptr},
      {As::RunOptions, R"j({"spec_k_drafts":2147483648})j", "invalid value: integer `2147483648`, expected i32"},
      {As::RunOptions, R"j({"family":"Whisper"})j", "invalid type: unit variant, expected newtype variant"},
      {As::RunOptions, R"j({"family":{"Whisper":{}}})j", nullptr},
      {As::RunOptions, R"j({"family":{"Whisper":null}})j", "invalid type: null, expected struct WhisperRunOptions"},
      {As::RunOptions, R"j({"family":{"Whisper":{"seed":-1}}})j", "invalid value: integer `-1`, expected u32"},
      {As::StreamOptions, R"j({"family":{"ParakeetBuffered":{"chunk_ms":640}}})j", nullptr},
      {As::StreamOptions, R"j({"family":{"ParakeetBuffered":{},"MoonshineStreaming":{}}})j",
       "invalid value: map, expected map with a single key"},
      {As::StreamOptions, R"j({"stable_prefix_agreement_n":-1})j", "invalid value: integer `-1`, expected u32"},
      {As::Transcript, R"j({"timings":{"load_ms":null}})j", "invalid type: null, expected f32"},
      {As::Transcript, R"j({"timestamp_kind":null})j", "invalid type: null, expected string or map"},
      {As::Transcript, R"j({"segments":[{"speaker_id":-1,"first_word":99}]})j", nullptr},
      {As::DeviceInfo, R"j({"memory_total":-1})j", "invalid value: integer `-1`, expected u64"},
      {As::Response, R"j({"Fed":{"update":{"revision":4294967296}}})j", "invalid value: integer `4294967296`, expected i32"},
      {As::Token, R"j({"id":5,"p":null})j", nullptr},
  };
  for (const auto& row : rows) {
    // Adds the row's input to each failure message, as all rows share the same assertions.
    SCOPED_TRACE(row.input);
    auto got = decode(row.as, row.input);
    if (row.error) {
      // An ASSERT leaves the whole test, so rows after one that decodes unexpectedly are not run.
      // It also guards the dereference of got below.
      ASSERT_TRUE(got.has_value()) << "decoded, but should fail with: " << row.error;
      EXPECT_EQ(*got, row.error);
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

// JSON has no NaN, so an unknown probability is written as null and read back as NaN. A missing p
// gives the same, and both inputs end in one identical text.
TEST(DecodingTable, ProbabilityNullAndMissingReadAsNaNAndRoundTrip) {
  for (const char* text : {R"j({"id":5,"p":null})j", R"j({"id":5})j"}) {
    auto t = from_json_text<Token>(text);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->id, 5);
    // NaN is unequal even to itself, so EXPECT_EQ could not check this.
    EXPECT_TRUE(std::isnan(t->p));
    EXPECT_EQ(to_json_text(*t), R"j({"id":5,"p":null,"t0_ms":0,"t1_ms":0,"seg_index":0,"word_index":0,"text":""})j");
  }
  // 5000000000 does not fit in 32 bits, so this shows that the times are 64-bit. 0.5 has an exact
  // binary form, which makes the float comparison below exact.
  auto s = from_json_text<SpeakerSegment>(R"j({"t0_ms":5000000000,"p":0.5})j");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->t0_ms, 5000000000);
  EXPECT_EQ(s->p, 0.5f);
}

// Default values are written out, not left out: empty optionals appear as null and empty lists as
// []. Adjacent raw literals join into one string, so a break between them adds no character.
TEST(DecodingTable, RecordsAreWrittenWithEveryFieldInOrder) {
  EXPECT_EQ(to_json_text(RunOptions{}),
            R"j({"task":"Transcribe","timestamps":"Auto","pnc":"Default","itn":"Default","diarize":"Default",)j"
            R"j("language":null,"target_language":null,"keep_special_tags":false,"spec_k_drafts":-1,"family":null,)j"
            R"j("vocabulary":[],"prompt":null,"prefix":null})j");
  EXPECT_EQ(to_json_text(StreamOptions{}), R"j({"commit_policy":"Auto","stable_prefix_agreement_n":0,"family":null})j");
  RunOptions with_family;
  with_family.family = RunFamilyOptions{};
  // The NaN does not survive the round trip: temperature comes back without a value, while the
  // family around it is kept.
  with_family.family->whisper.temperature = NAN;
  auto back = from_json_text<RunOptions>(to_json_text(with_family));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->family.has_value());
  EXPECT_FALSE(back->family->whisper.temperature.has_value());
  // Float fields keep a decimal point even for zero, 0.0, unlike the integer fields of the other
  // records.
  EXPECT_EQ(to_json_text(Transcript{}),
            R"j({"text":"","raw_text":"","language":null,"timestamp_kind":"Auto","segments":[],"speaker_segments":[],)j"
            R"j("words":[],"tokens":[],"timings":{"load_ms":0.0,"mel_ms":0.0,"encode_ms":0.0,"decode_ms":0.0}})j");
}

// A message without fields is a bare string, and one with fields is an object with the variant
// name as its single key. The decoder is wider than the encoder: the table above also accepts
// {"Feed":null}, which is never the written form in these checks.
TEST(DecodingTable, MessagesAreWrittenInTheirTaggedForms) {
  // Dereferences without a check, so it suits only requests that encode; the path that must fail
  // below calls request_to_json itself.
  auto req = [](const Request& r) { return *protocol::request_to_json(r); };
  EXPECT_EQ(req(protocol::req::Feed{}), R"j("Feed")j");
  EXPECT_EQ(req(protocol::req::Hello{false}), R"j({"Hello":{"list_devices":false}})j");
  // Quotes inside the path and the key must come out escaped, or the JSON would end its string
  // early.
  EXPECT_EQ(req(protocol::req::Load{"/m \"x\".gguf", Backend::CpuAccel, protocol::DeviceSelection::by_key("k\"1")}),
            R"j({"Load":{"path":"/m \"x\".gguf","backend":"CpuAccel","device":{"Key":"k\"1"}}})j");
  EXPECT_EQ(req(protocol::req::Load{"/m", Backend::Auto, protocol::DeviceSelection::by_index(0)}),
            R"j({"Load":{"path":"/m","backend":"Auto","device":{"Index":0}}})j");
  // The byte 0xFF occurs nowhere in valid UTF-8, so a JSON string can't carry this path. The
  // request is refused rather than sent with an altered path.
  auto bad_path = protocol::request_to_json(protocol::req::Load{"/tmp/\xff.gguf", Backend::Auto, {}});
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error().message, "path contains invalid UTF-8 characters");
  // An empty message still has its payload and so keeps the object form, while Ok has none and
  // becomes a bare string.
  EXPECT_EQ(protocol::response_to_json(protocol::resp::Error{""}), R"j({"Error":""})j");
  EXPECT_EQ(protocol::response_to_json(protocol::resp::Ok{}), R"j("Ok")j");
  EXPECT_EQ(protocol::response_to_json(protocol::resp::Finalized{}),
            R"j({"Finalized":{"update":{"result_changed":false,"is_final":false,"revision":0,"input_received_ms":0,)j"
            R"j("audio_committed_ms":0,"buffered_ms":0,"committed_changed":false,"tentative_changed":false},)j"
            R"j("text":{"full":"","committed":"","tentative":""},"language":null}})j");
}

TEST(DeviceKeys, IdentityAndListEquality) {
  // The name stands in when there is no id, and the second element says which was used, so a
  // device named "x" and one with the id "x" get different keys. Quotes and backslashes are
  // escaped.
  EXPECT_EQ(DeviceInfo::identity_json("CUDA", std::nullopt, "RTX \"5\" \\"), R"j(["CUDA","name","RTX \"5\" \\"])j");
  // An empty id counts as no id; otherwise all devices of a backend that report "" would share one
  // key.
  EXPECT_EQ(DeviceInfo::identity_json("CUDA", std::string(""), "A"), R"j(["CUDA","name","A"])j");
  EXPECT_EQ(DeviceInfo::identity_json("CUDA", std::string("uuid"), "A"), R"j(["CUDA","id","uuid"])j");
  DeviceInfo a{"A", "one", "GPU", DeviceType::Gpu, std::nullopt, 1, 0, "ka"};
  DeviceInfo b{"B", "two", "GPU", DeviceType::Gpu, std::nullopt, 2, 1, "kb"};
  // The copy differs from a only in its description and memory size, which the list comparison
  // must ignore.
  DeviceInfo a2 = a;
  a2.description = "other";
  a2.memory_total = 99;
  std::vector<DeviceInfo> l1{a, b}, l2{a2, b}, l3{b, a};
  EXPECT_TRUE(protocol::same_device_list(l1, l2));
  // Order counts: the same two devices swapped are a different list.
  EXPECT_FALSE(protocol::same_device_list(l1, l3));
}

}  // namespace
}  // namespace velto::engine
