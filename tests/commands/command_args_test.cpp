// Reading command arguments: the lookup by key, the JSON forms each reader
// accepts (numbers told apart by kind), the enumeration readers with their
// aliases, and the exact texts of every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "commands/dispatch/command_args.hpp"
#include "commands/dispatch/dispatcher.hpp"
#include "json/fields.hpp"
#include "platform/shell/fake/fake_shell.hpp"

using namespace velto;
using namespace velto::commands::command_args;

namespace {

// Runs one reader on `args` (a JSON text) and gives the value written back as
// text, or the error text prefixed with "!".
template <class T>
std::string run(Read<T> (*reader)(std::string_view, std::string_view, const Payload&), std::string_view command,
                std::string_view key, std::string_view args) {
  // A row whose arguments are not valid JSON gives this fixed text, which no table expects, so a
  // slip in a row fails its comparison and cannot pass as a refusal by the reader.
  auto doc = json::Value::parse(args);
  if (!doc) return "bad test input";
  auto r = reader(command, key, Payload::json(*doc));
  if (!r) return "!" + r.error();
  // Each result type has its own way back to text. An enumeration gives its bare wire name, so a
  // row expects silero without quotes, while a string goes through json::Value and keeps them, as
  // in "pop". A float needs format_f32: widened to double, 0.7 would be 0.699999988..., and the
  // row that expects 0.7 would fail.
  if constexpr (json::WireEnum<T>)
    return std::string(json::wire_name(*r));
  else if constexpr (std::is_same_v<T, float>)
    return json::format_f32(*r);
  else
    return json::Value(*r).to_string();
}

// One row of a reader table. The reader already carries its command and key, so a row supplies
// only the arguments; std::function hides the type each reader returns, which lets bool, integer,
// float and text readers share one table.
struct Case {
  std::string_view name;
  std::function<std::string(std::string_view)> reader;
  std::string_view args;
  std::string_view expected;  // the value written back, or "!" and the error text
};

// Binds a reader to the command and key that its messages quote. The closure copies the two string
// views but not their characters, so both must refer to text that outlives it; the tests pass
// literals and constexpr views. The type T of run is deduced from the reader's signature.
std::function<std::string(std::string_view)> with(auto reader, std::string_view command, std::string_view key) {
  return [=](std::string_view args) { return run(reader, command, key, args); };
}

}  // namespace

// Every refusal is a fixed wrapper, naming key and command, followed by a reason. For integer
// readers a value of another JSON kind is an "invalid type", while an integer outside the range is
// an "invalid value": for u64, 60.0 is the first and -1 the second. A missing key has its own
// reason, which names the command again.
TEST(CommandArgs, ReadersAcceptTheirFormsAndNameEveryRefusal) {
  // The command names serve only as text for the messages. The readers are called directly here,
  // with no dispatcher and no registered command behind the names.
  constexpr std::string_view dbg = "change_debug_mode_setting";
  constexpr std::string_view ms = "change_paste_delay_ms_setting";
  constexpr std::string_view win = "change_language_detection_window_setting";
  constexpr std::string_view del = "delete_history_entry";
  const auto boolean = with(&read_bool, dbg, "enabled");
  const auto u64 = with(&read_u64, ms, "ms");
  // Separate from read_u64 because the message names the type: -3 is refused with "expected
  // usize", not "expected u64".
  const auto usize = with(&read_usize, "update_history_limit", "limit");
  const auto u32 = with(&read_u32, win, "secs");
  const auto i64 = with(&read_i64, del, "id");
  // The float readers also take integers, and the text written back shows the conversion: 3
  // returns as 3.0 and -2 as -2.0. Text that looks like a number, such as "0.2", is still refused.
  const auto f64 = with(&read_f64, "change_word_correction_threshold_setting", "threshold");
  const auto f32 = with(&read_f32, "change_audio_feedback_volume_setting", "volume");
  const auto text = with(&read_string, "change_sound_theme_setting", "theme");
  // The large numbers sit on the edges of their types: 18446744073709551615 is 2^64-1, 4294967295
  // is 2^32-1 and 9223372036854775807 is 2^63-1. One more than the u32 or i64 edge is refused as
  // an invalid value and quoted in full, not wrapped around. 1e3 is refused for u32 although it is
  // whole, because its notation makes it a float.
  const Case cases[] = {
      // Booleans: only true and false.
      {"bool true", boolean, R"({"enabled":true})", "true"},
      {"extra keys ignored", boolean, R"({"enabled":false,"other":1})", "false"},
      {"bool missing", boolean, R"({})",
       "!invalid args `enabled` for command `change_debug_mode_setting`: command change_debug_mode_setting missing "
       "required key enabled"},
      {"payload not an object", boolean, R"([true])",
       "!invalid args `enabled` for command `change_debug_mode_setting`: command change_debug_mode_setting missing "
       "required key enabled"},
      {"bool as string", boolean, R"({"enabled":"true"})",
       "!invalid args `enabled` for command `change_debug_mode_setting`: invalid type: string \"true\", expected a "
       "boolean"},
      {"bool as 1", boolean, R"({"enabled":1})",
       "!invalid args `enabled` for command `change_debug_mode_setting`: invalid type: integer `1`, expected a "
       "boolean"},
      {"bool null is present, then refused", boolean, R"({"enabled":null})",
       "!invalid args `enabled` for command `change_debug_mode_setting`: invalid type: null, expected a boolean"},
      // Unsigned 64: kind decides, never text.
      {"u64 60", u64, R"({"ms":60})", "60"},
      {"u64 max", u64, R"({"ms":18446744073709551615})", "18446744073709551615"},
      {"u64 float", u64, R"({"ms":60.0})",
       "!invalid args `ms` for command `change_paste_delay_ms_setting`: invalid type: floating point `60.0`, "
       "expected u64"},
      {"u64 negative", u64, R"({"ms":-1})",
       "!invalid args `ms` for command `change_paste_delay_ms_setting`: invalid value: integer `-1`, expected u64"},
      {"u64 in a string", u64, R"({"ms":"60"})",
       "!invalid args `ms` for command `change_paste_delay_ms_setting`: invalid type: string \"60\", expected u64"},
      {"usize names itself", usize, R"({"limit":-3})",
       "!invalid args `limit` for command `update_history_limit`: invalid value: integer `-3`, expected usize"},
      {"usize 5", usize, R"({"limit":5})", "5"},
      // Unsigned 32.
      {"u32 max", u32, R"({"secs":4294967295})", "4294967295"},
      {"u32 too large", u32, R"({"secs":4294967296})",
       "!invalid args `secs` for command `change_language_detection_window_setting`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"u32 1e3 is a float", u32, R"({"secs":1e3})",
       "!invalid args `secs` for command `change_language_detection_window_setting`: invalid type: floating point "
       "`1000.0`, expected u32"},
      // Signed 64.
      {"i64 -5", i64, R"({"id":-5})", "-5"},
      {"i64 max", i64, R"({"id":9223372036854775807})", "9223372036854775807"},
      {"i64 beyond", i64, R"({"id":9223372036854775808})",
       "!invalid args `id` for command `delete_history_entry`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {"i64 bool", i64, R"({"id":true})",
       "!invalid args `id` for command `delete_history_entry`: invalid type: boolean `true`, expected i64"},
      // Floats take any number.
      {"f64 from 3", f64, R"({"threshold":3})", "3.0"},
      {"f64 negative integer", f64, R"({"threshold":-2})", "-2.0"},
      {"f64 from text", f64, R"({"threshold":"0.2"})",
       "!invalid args `threshold` for command `change_word_correction_threshold_setting`: invalid type: string "
       "\"0.2\", expected f64"},
      {"f32 from 1", f32, R"({"volume":1})", "1.0"},
      {"f32 rounded", f32, R"({"volume":0.7})", "0.7"},
      {"f32 null", f32, R"({"volume":null})",
       "!invalid args `volume` for command `change_audio_feedback_volume_setting`: invalid type: null, expected f32"},
      // Text.
      {"string", text, R"({"theme":"pop"})", R"("pop")"},
      {"string given a list", text, R"({"theme":["pop"]})",
       "!invalid args `theme` for command `change_sound_theme_setting`: invalid type: sequence, expected a string"},
      {"string given a map", text, R"({"theme":{}})",
       "!invalid args `theme` for command `change_sound_theme_setting`: invalid type: map, expected a string"},
  };
  // A failed row does not stop the loop, so one run reports every mismatch, each with the row's
  // name.
  for (const auto& c : cases) EXPECT_EQ(c.reader(c.args), c.expected) << c.name;
}

// Covers two refusals that concern the shape of the call and not the value, and the one float
// conversion that leaves the finite range.
TEST(CommandArgs, LookupRefusesBytesAndNamelessArguments) {
  EXPECT_EQ(read_bool("upload", "enabled", Payload::bytes()).error(),
            "invalid args `enabled` for command `upload`: command upload expected a value for key enabled but the "
            "IPC call used a bytes payload");
  // The object is empty on purpose: if the key were looked up first, the answer would be a missing
  // required key. The expected text shows that an empty argument name is recognized before any
  // lookup.
  const json::Value empty{json::Object{}};
  EXPECT_EQ(read_string("upload", "", Payload::json(empty)).error(),
            "invalid args `` for command `upload`: command upload has an argument with no name with a non-optional "
            "value");
  // 1e39 lies above the largest finite 32-bit float, about 3.4e38. The reader does not refuse it
  // but gives positive infinity, so a command that takes an f32 has to bound the value itself.
  const auto big = json::Value::parse(R"({"v":1e39})");
  auto f = read_f32("c", "v", Payload::json(*big));
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::isinf(*f) && *f > 0);
}

// Two kinds of reader share this table. The general one takes a variant's name, one of its
// aliases, or an object with that name as its single key and null as its value. The one for
// LogLevel takes names in other letter cases and numbers, but refuses the object form.
TEST(CommandArgs, EnumerationReadersTakeNamesAliasesAndTheSingleEntryForm) {
  struct EnumCase {
    std::string_view name;
    std::function<std::string(std::string_view)> reader;
    std::string_view args;
    std::string_view expected;
  };
  constexpr std::string_view vad = "change_vad_backend_setting";
  const auto backend = with(&from_command_arg<VadBackend>, vad, "backend");
  const auto script = with(&from_command_arg<ChineseScript>, "change_chinese_script_setting", "script");
  // The wire names have no underscore between unit and number: min2 is accepted, min_2 is an
  // unknown variant.
  const auto timeout = with(&from_command_arg<ModelUnloadTimeout>, "set_model_unload_timeout", "timeout");
  // Numbers count from 1 at trace in the order the refusal lists, so 4 is warn; 0 and 6 fall
  // outside and are invalid values. A negative number is refused differently, as an invalid type,
  // so -1 and 0 do not share a message.
  const auto level = with(&from_command_arg<LogLevel>, "set_log_level", "level");
  const auto format = with(&from_command_arg<PostProcessApiFormat>, "change_post_process_api_format_setting",
                           "apiFormat");
  const auto position = with(&from_command_arg<OverlayPosition>, "c", "position");
  const EnumCase cases[] = {
      {"text", backend, R"({"backend":"silero"})", "silero"},
      {"single entry, null", backend, R"({"backend":{"silero":null}})", "silero"},
      {"second variant", backend, R"({"backend":"frame_predictor"})", "frame_predictor"},
      {"case-sensitive", backend, R"({"backend":"Silero"})",
       "!invalid args `backend` for command `change_vad_backend_setting`: unknown variant `Silero`, expected "
       "`silero` or `frame_predictor`"},
      {"attached value", backend, R"({"backend":{"silero":1}})",
       "!invalid args `backend` for command `change_vad_backend_setting`: invalid type: integer `1`, expected unit"},
      {"empty map", backend, R"({"backend":{}})",
       "!invalid args `backend` for command `change_vad_backend_setting`: invalid value: map, expected map with a "
       "single key"},
      {"two entries", backend, R"({"backend":{"silero":null,"frame_predictor":null}})",
       "!invalid args `backend` for command `change_vad_backend_setting`: invalid value: map, expected map with a "
       "single key"},
      {"number", backend, R"({"backend":0})",
       "!invalid args `backend` for command `change_vad_backend_setting`: invalid type: integer `0`, expected "
       "string or map"},
      {"alias", script, R"({"script":"traditional"})", "traditional_tw"},
      {"alias case", script, R"({"script":"Traditional"})",
       "!invalid args `script` for command `change_chinese_script_setting`: unknown variant `Traditional`, "
       "expected one of `as_transcribed`, `simplified`, `traditional`, `traditional_tw`, `traditional_hk`"},
      {"position alias", position, R"({"position":"none"})", "bottom"},
      {"wire name", timeout, R"({"timeout":"min2"})", "min2"},
      {"description name refused", timeout, R"({"timeout":"min_2"})",
       "!invalid args `timeout` for command `set_model_unload_timeout`: unknown variant `min_2`, expected one of "
       "`never`, `immediately`, `min2`, `min5`, `min10`, `min15`, `hour1`, `hour24`, `sec15`"},
      {"api format", format, R"({"providerId":"custom","apiFormat":"anthropic"})", "anthropic"},
      {"log level upper case", level, R"({"level":"WARN"})", "warn"},
      {"log level number", level, R"({"level":4})", "warn"},
      {"log level 0", level, R"({"level":0})",
       "!invalid args `level` for command `set_log_level`: invalid value: integer `0`, expected a string or integer "
       "representing log level"},
      {"log level 6", level, R"({"level":6})",
       "!invalid args `level` for command `set_log_level`: invalid value: integer `6`, expected a string or integer "
       "representing log level"},
      {"log level -1", level, R"({"level":-1})",
       "!invalid args `level` for command `set_log_level`: invalid type: integer `-1`, expected a string or integer "
       "representing log level"},
      {"log level single entry refused", level, R"({"level":{"warn":null}})",
       "!invalid args `level` for command `set_log_level`: invalid type: map, expected a string or integer "
       "representing log level"},
      {"log level unknown", level, R"({"level":"verbose"})",
       "!invalid args `level` for command `set_log_level`: unknown variant `verbose`, expected one of `trace`, "
       "`debug`, `info`, `warn`, `error`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reader(c.args), c.expected) << c.name;
}

// The dispatcher reads every argument through these readers: a failed
// argument answers with the wrapper text, later arguments are not read and
// the body does not run; a reply that cannot be written answers with the
// writer's error.
namespace {

// A reply type whose only member can hold bytes that are not valid text, which gives the
// dispatcher a reply that fails while it is being written.
struct WithPath {
  std::filesystem::path file;
};

}  // namespace

// The specialization stands outside the unnamed namespace because a member of velto::json can be
// specialized only from a namespace that encloses it. It also has to come before the bad_path
// registration below, the first use that needs it.
template <>
struct velto::json::Fields<WithPath> {
  static constexpr auto table = json::record<WithPath>("WithPath", json::field("file", &WithPath::file));
};

// Calls take the whole route: the shell's invoke goes to the command router, whose program
// callback hands the call to the dispatcher, which reads the arguments and runs the body.
TEST(CommandArgs, DispatcherAnswersWithTheReadersTextsAndSkipsTheBody) {
  auto shell = std::make_shared<platform::shell::FakeShell>();
  commands::Dispatcher d;
  // Counts the bodies that ran. The lambdas below change it through a reference, which shows
  // whether a refusal came before the body or after it.
  int runs = 0;
  // The listed keys match the body's parameters by position: providerId fills provider and
  // apiFormat fills f. Swapping two keys would still compile but would read each value with the
  // other one's reader.
  d.sync("change_post_process_api_format_setting", {"providerId", "apiFormat"},
         [&](std::string provider, PostProcessApiFormat f) {
           ++runs;
           return provider + ":" + std::string(json::wire_name(f));
         });
  // A body that returns nothing answers null, as the min2 row expects.
  d.sync("set_model_unload_timeout", {"timeout"}, [&](ModelUnloadTimeout) { ++runs; });
  d.sync("set_log_level", {"level"}, [&](LogLevel l) {
    ++runs;
    return l;
  });
  // An optional argument may be absent: an id of -5 without a note gives "-5-". A note that is
  // present but of the wrong kind, such as 7, is refused and not taken as absent.
  d.sync("toggle", {"id", "note"}, [&](std::int64_t id, std::optional<std::string> note) {
    ++runs;
    return std::to_string(id) + (note ? *note : "-");
  });
  // The byte 0xff never occurs in valid UTF-8, so this body succeeds and the failure comes when
  // its result is written. It leaves the counter alone, which is why its row still expects 4.
  d.sync("bad_path", {}, [] { return WithPath{std::filesystem::path(std::string("a\xff"))}; });
  platform::shell::CommandRouter::Config rc;
  // The closure refers to d and shell without owning them, so both must stay alive for as long as
  // calls are routed.
  rc.program = [&](const platform::shell::CommandCall& call, platform::shell::CommandReply& reply) {
    return d.dispatch(platform::shell::AppHandle(shell), call, reply);
  };
  shell->set_command_router(std::make_shared<platform::shell::CommandRouter>(rc));
  struct DispatchCase {
    std::string_view command;
    std::string_view args;
    std::string_view outcome;  // reply, or "!" and the error text
    int runs;                  // bodies run so far
  };
  // The counts are running totals, so the order of the rows matters: they go 1, 1, 1, 1, 2, 3 and
  // then stay at 4. A new row that runs a body raises the number in every row after it.
  const DispatchCase cases[] = {
      {"change_post_process_api_format_setting", R"({"providerId":"custom","apiFormat":{"openai":null}})",
       R"("custom:openai")", 1},
      // The first failing argument answers; the second is never looked at.
      {"change_post_process_api_format_setting", R"({"apiFormat":"bogus"})",
       "!invalid args `providerId` for command `change_post_process_api_format_setting`: command "
       "change_post_process_api_format_setting missing required key providerId",
       1},
      {"change_post_process_api_format_setting", R"({"providerId":"custom","apiFormat":"OpenAI"})",
       "!invalid args `apiFormat` for command `change_post_process_api_format_setting`: unknown variant `OpenAI`, "
       "expected `openai` or `anthropic`",
       1},
      {"set_model_unload_timeout", R"({"timeout":"min_2"})",
       "!invalid args `timeout` for command `set_model_unload_timeout`: unknown variant `min_2`, expected one of "
       "`never`, `immediately`, `min2`, `min5`, `min10`, `min15`, `hour1`, `hour24`, `sec15`",
       1},
      {"set_model_unload_timeout", R"({"timeout":"min2"})", "null", 2},
      {"set_log_level", R"({"level":"Error"})", R"("error")", 3},
      {"toggle", R"({"id":-5})", R"("-5-")", 4},
      {"toggle", R"({"id":9223372036854775808})",
       "!invalid args `id` for command `toggle`: invalid value: integer `9223372036854775808`, expected i64", 4},
      {"toggle", R"({"id":1,"note":7})",
       "!invalid args `note` for command `toggle`: invalid type: integer `7`, expected a string", 4},
      {"bad_path", "{}", "!path contains invalid UTF-8 characters", 4},
  };
  for (const auto& c : cases) {
    auto o = shell->invoke("main", c.command, c.args);
    // A successful outcome is JSON text, so a string reply is expected with its quotes; an error
    // is plain text behind "!".
    EXPECT_EQ(o ? *o : "!" + o.error(), c.outcome) << c.command << " " << c.args;
    EXPECT_EQ(runs, c.runs) << c.command << " " << c.args;
  }
}
