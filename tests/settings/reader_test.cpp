// The settings readers: every error text and the accepted forms.

#include <gtest/gtest.h>

#include "settings/settings.hpp"

using namespace velto;
using namespace velto::settings;

namespace {

// EXPECT is used because ASSERT cannot return from a function with a result. Text that does not
// parse fails the test here, and the default value returned lets the caller carry on.
json::Value parse(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Input that is accepted by mistake turns into "<ok>", which matches no expected message, so the
// failure shows plainly what happened. Only the message is compared, without a position in the
// text.
std::string settings_error(std::string_view text) {
  auto r = AppSettings::from_json_value(parse(text));
  return r ? std::string("<ok>") : r.error().message;
}

std::string seventy_one_elements() {
  // The 70 members of a valid record in declaration order, then a null.
  json::Value record = get_default_settings().to_json();
  // The array form is read by place, so the values are laid out in the order of field_names and
  // not in whatever order the object holds them. All the leading values are valid, which leaves
  // the extra null as the one thing to complain about.
  json::Array a;
  for (auto name : field_names()) a.push_back(*record.find(name));
  a.emplace_back(nullptr);
  return json::Value(std::move(a)).to_string();
}

}  // namespace

// The members are owning strings because one of the inputs, the overlong array, is built while the
// test runs. The first member only labels a failure.
struct ErrorCase {
  std::string what;
  std::string input;
  std::string message;
};

// The texts are compared whole, including backquotes and the order of the variant names, so
// rewording a reader or reordering an enumeration's names has to be matched here. Where an input
// has several bad members, key order and not the order in the text picks the one reported:
// audio_feedback comes before theme, and theme before vad_backend.
TEST(SettingsReader, ErrorMessages) {
  // The message tells a wrong kind from a wrong range. For a u64, 5.0 is an invalid type even
  // though it is whole, while -1 is an integer and so an invalid value. 18446744073709551616 is 2
  // to the power 64, one more than 64 bits hold, so it arrives as a floating point number and is
  // reported as one. The log level differs: 0 and 6 are invalid values, but -1 is an invalid type.
  const std::vector<ErrorCase> cases = {
      // Whole value.
      {"number", "7", "invalid type: integer `7`, expected struct AppSettings"},
      {"string", "\"hello\"", "invalid type: string \"hello\", expected struct AppSettings"},
      {"null", "null", "invalid type: null, expected struct AppSettings"},
      {"boolean", "true", "invalid type: boolean `true`, expected struct AppSettings"},
      // Integer forms.
      {"u64 given a float", R"({"hold_threshold_ms": 5.0})",
       "invalid type: floating point `5.0`, expected u64"},
      {"u64 given a negative", R"({"hold_threshold_ms": -1})",
       "invalid value: integer `-1`, expected u64"},
      {"u64 given a string", R"({"paste_delay_ms": "60"})",
       "invalid type: string \"60\", expected u64"},
      {"u32 beyond range", R"({"settings_schema_version": 4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"u16 beyond range", R"({"selected_channel": 65536})",
       "invalid value: integer `65536`, expected u16"},
      {"usize given a word", R"({"history_limit": "five"})",
       "invalid type: string \"five\", expected usize"},
      {"usize beyond u64", R"({"history_limit": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected usize"},
      // Float forms.
      {"f32 given a string", R"({"audio_feedback_volume": "loud"})",
       "invalid type: string \"loud\", expected f32"},
      {"f64 given null", R"({"word_correction_threshold": null})",
       "invalid type: null, expected f64"},
      // Booleans, strings, lists, maps.
      {"boolean given 1", R"({"audio_feedback": 1})", "invalid type: integer `1`, expected a boolean"},
      {"boolean given text", R"({"audio_feedback": "true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"string given a number", R"({"selected_model": 3})",
       "invalid type: integer `3`, expected a string"},
      {"list given null", R"({"spoken_languages": null})", "invalid type: null, expected a sequence"},
      {"list element", R"({"custom_words": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {"string map value", R"({"post_process_api_keys": {"openai": null}})",
       "invalid type: null, expected a string"},
      {"string map kind", R"({"post_process_models": []})", "invalid type: sequence, expected a map"},
      {"binding map kind", R"({"bindings": 5})", "invalid type: integer `5`, expected a map"},
      {"provider list kind", R"({"post_process_providers": {}})",
       "invalid type: map, expected a sequence"},
      // Enumerations.
      {"unknown variant, three names", R"({"theme": "Dark"})",
       "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
      {"unknown variant, two names",
       R"({"post_process_providers": [{"id": "x", "label": "X", "base_url": "u", "api_format": "xml"}]})",
       "unknown variant `xml`, expected `openai` or `anthropic`"},
      {"overlay position aliases listed", R"({"overlay_position": "left"})",
       "unknown variant `left`, expected one of `top`, `bottom`, `none`"},
      {"chinese script aliases listed", R"({"chinese_script": "hant"})",
       "unknown variant `hant`, expected one of `as_transcribed`, `simplified`, `traditional`, "
       "`traditional_tw`, `traditional_hk`"},
      {"case-sensitive names", R"({"vad_backend": "Silero"})",
       "unknown variant `Silero`, expected `silero` or `frame_predictor`"},
      {"map with a non-null value", R"({"theme": {"dark": true}})",
       "invalid type: boolean `true`, expected unit"},
      {"map with no key", R"({"theme": {}})", "invalid value: map, expected map with a single key"},
      {"map with two keys", R"({"theme": {"dark": null, "light": null}})",
       "invalid value: map, expected map with a single key"},
      {"enumeration given a number", R"({"paste_method": 1})",
       "invalid type: integer `1`, expected string or map"},
      {"enumeration given null", R"({"sound_theme": null})",
       "invalid type: null, expected string or map"},
      // Log level.
      {"log level 0", R"({"log_level": 0})", "invalid value: integer `0`, expected 1-5"},
      {"log level 6", R"({"log_level": 6})", "invalid value: integer `6`, expected 1-5"},
      {"log level negative", R"({"log_level": -1})",
       "invalid type: integer `-1`, expected a string or integer representing log level"},
      {"log level float", R"({"log_level": 2.5})",
       "invalid type: floating point `2.5`, expected a string or integer representing log level"},
      {"log level name", R"({"log_level": "Verbose"})",
       "unknown variant `Verbose`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
      // GPU device.
      {"gpu device boolean", R"({"transcribe_gpu_device": true})",
       "transcribe GPU device must be a string, integer, or null"},
      {"gpu device array", R"({"transcribe_gpu_device": []})",
       "transcribe GPU device must be a string, integer, or null"},
      // The first bad member in key order is reported.
      {"first bad key wins", R"({"theme": "Dark", "audio_feedback": 1})",
       "invalid type: integer `1`, expected a boolean"},
      {"theme before vad_backend", R"({"vad_backend": "x", "theme": "x"})",
       "unknown variant `x`, expected one of `system`, `light`, `dark`"},
      // Nested records: missing fields, kinds, lengths.
      {"prompt missing field", R"({"post_process_prompts": [{"id": "a", "name": "b"}]})",
       "missing field `prompt`"},
      {"provider missing field", R"({"post_process_providers": [{"id": "x", "label": "X"}]})",
       "missing field `base_url`"},
      {"provider models_endpoint kind",
       R"({"post_process_providers": [{"id": "x", "label": "X", "base_url": "u", "models_endpoint": 5}]})",
       "invalid type: integer `5`, expected a string"},
      {"provider boolean kind",
       R"({"post_process_providers": [{"id": "x", "label": "X", "base_url": "u", "allow_base_url_edit": "no"}]})",
       "invalid type: string \"no\", expected a boolean"},
      {"keys are case-sensitive",
       R"({"bindings": {"t": {"Id": "t", "name": "n", "description": "d", "default_binding": "a", "current_binding": "a"}}})",
       "missing field `id`"},
      {"binding with a null", 
       R"({"bindings": {"t": {"id": "t", "name": "n", "description": "d", "default_binding": "a", "current_binding": null}}})",
       "invalid type: null, expected a string"},
      {"binding record kind", R"({"bindings": {"t": "x"}})",
       "invalid type: string \"x\", expected struct ShortcutBinding"},
      {"prompt record kind", R"({"post_process_prompts": [7]})",
       "invalid type: integer `7`, expected struct LLMPrompt"},
      {"provider record kind", R"({"post_process_providers": [null]})",
       "invalid type: null, expected struct PostProcessProvider"},
      {"binding too short", R"({"bindings": {"t": ["a", "b", "c", "d"]}})",
       "invalid length 4, expected struct ShortcutBinding with 5 elements"},
      {"binding too long", R"({"bindings": {"t": ["a", "b", "c", "d", "e", "f"]}})",
       "invalid length 6, expected fewer elements in array"},
      {"provider too short", R"({"post_process_providers": [["p", "P"]]})",
       "invalid length 2, expected struct PostProcessProvider with 7 elements"},
      {"prompt element kind", R"({"post_process_prompts": [[1, "n", "p"]]})",
       "invalid type: integer `1`, expected a string"},
      {"prompt too long", R"({"post_process_prompts": [["a", "b", "c", "d"]]})",
       "invalid length 4, expected fewer elements in array"},
      // Positional settings.
      {"settings array too long", seventy_one_elements(),
       "invalid length 71, expected fewer elements in array"},
      {"settings array element", R"([6, {}, "push"])",
       "unknown variant `push`, expected one of `toggle`, `push_to_talk`, `hold_or_toggle`"},
  };
  // Records may also come as arrays, and then the length has its own errors. Four elements for a
  // binding name the struct and its 5 elements; six say only that fewer were expected. In [6, {},
  // "push"] the version and the empty bindings are read first, so the error comes from the third
  // place, the shortcut activation.
  for (const auto& c : cases) {
    EXPECT_EQ(settings_error(c.input), c.message) << c.what;
  }
}

TEST(SettingsReader, DuplicateFieldInText) {
  // A known field given twice is refused outright; neither the first nor the last value wins.
  auto r = AppSettings::from_json_text(R"({"theme": "dark", "audio_feedback": true, "theme": "light"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "duplicate field `theme`");
  // The message alone carries no position; to_string adds it. Counting from 1, column 50 is the
  // colon after the second "theme", so the position points just past the repeated key and before
  // its value.
  EXPECT_EQ(r.error().to_string(), "duplicate field `theme` at line 1 column 50");
  // Unknown keys may repeat.
  EXPECT_TRUE(AppSettings::from_json_text(R"({"x": 1, "x": [2]})"));
  // A value error keeps the reader's wording.
  auto bad = AppSettings::from_json_text(R"({"history_limit": -3})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid value: integer `-3`, expected usize");
}

TEST(SettingsReader, AcceptedForms) {
  // A refused input is reported with its text and reason, then default settings are returned so
  // that the remaining checks still run.
  auto read = [](std::string_view text) {
    auto r = AppSettings::from_json_value(parse(text));
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
    return r ? *r : AppSettings{};
  };
  // Level names are accepted in capitals, unlike the theme names, where "Dark" is refused. Numbers
  // count up from 1 for Trace, so 3 is Info.
  EXPECT_EQ(read(R"({"log_level": "WARN"})").log_level, LogLevel::Warn);
  EXPECT_EQ(read(R"({"log_level": 3})").log_level, LogLevel::Info);
  EXPECT_EQ(read(R"({"log_level": 1})").log_level, LogLevel::Trace);
  // "none" and "traditional" are still accepted names, but each reads as another choice, Bottom
  // and TraditionalTw, so they do not survive as values of their own.
  EXPECT_EQ(read(R"({"overlay_position": "none"})").overlay_position, OverlayPosition::Bottom);
  EXPECT_EQ(read(R"({"chinese_script": "traditional"})").chinese_script, ChineseScript::TraditionalTw);
  // An enumeration may be written as a map whose single key is the name and whose value is null;
  // any other value is an error.
  EXPECT_EQ(read(R"({"theme": {"dark": null}})").theme, Theme::Dark);
  // A number is accepted for the GPU device but leaves none selected, whole or not. Only a string
  // is kept, so "0" and 0 give different results.
  EXPECT_FALSE(read(R"({"transcribe_gpu_device": 2})").transcribe_gpu_device);
  EXPECT_FALSE(read(R"({"transcribe_gpu_device": 1.5})").transcribe_gpu_device);
  EXPECT_EQ(read(R"({"transcribe_gpu_device": "0"})").transcribe_gpu_device, "0");
  // Floating point fields take integers, though integer fields do not take 5.0: the conversion
  // goes one way.
  EXPECT_EQ(read(R"({"audio_feedback_volume": 1})").audio_feedback_volume, 1.0f);
  EXPECT_EQ(read(R"({"word_correction_threshold": 0})").word_correction_threshold, 0.0);
  // This is the largest value 16 bits hold; 65536 is among the errors above. The schema version is
  // tried at its 32-bit limit in the same way.
  EXPECT_EQ(read(R"({"selected_channel": 65535})").selected_channel, 65535);
  EXPECT_FALSE(read(R"({"selected_channel": null})").selected_channel);
  EXPECT_EQ(read(R"({"settings_schema_version": 4294967295})").settings_schema_version, 4294967295u);
  // Null and an empty list must stay apart: null leaves the optional unset, while [] sets it to a
  // list with no words.
  EXPECT_FALSE(read(R"({"custom_filler_words": null})").custom_filler_words);
  EXPECT_EQ(read(R"({"custom_filler_words": []})").custom_filler_words, std::vector<std::string>{});
  EXPECT_EQ(read(R"({"Theme": "dark"})").theme, Theme::System);  // names nothing
  // Unknown members are skipped with whatever they contain. push_to_talk is one of them, so
  // setting it to true does not change the activation mode.
  EXPECT_EQ(read(R"({"extra": [1, {"a": []}], "push_to_talk": true})").shortcut_activation,
            ShortcutActivation::HoldOrToggle);

  // A binding keeps its own id whatever its key.
  auto b = read(R"({"bindings": {"transcribe": {"id": "other", "name": "n", "description": "d",
                 "default_binding": "a", "current_binding": "b", "extra": 1}}})");
  EXPECT_EQ(b.bindings.at("transcribe").id, "other");

  // Providers: optional members and the positional form.
  auto p = read(R"({"post_process_providers": [{"id": "x", "label": "X", "base_url": "u",
                 "models_endpoint": null}, ["p", "P", "u"], {"id": "y", "label": "Y",
                 "base_url": "v", "api_format": {"anthropic": null}}]})");
  // An ASSERT, because the lines below index into the list and would run past its end if a
  // provider were lost.
  ASSERT_EQ(p.post_process_providers.size(), 3u);
  // A null models_endpoint equals one left out, and the array form may stop after the third
  // element. Both therefore match a record built from just three strings, with the other members
  // at their defaults.
  EXPECT_EQ(p.post_process_providers[0], (PostProcessProvider{"x", "X", "u"}));
  EXPECT_EQ(p.post_process_providers[1], (PostProcessProvider{"p", "P", "u"}));
  EXPECT_EQ(p.post_process_providers[2].api_format, PostProcessApiFormat::Anthropic);
  // A single prompt has its own reader, which also passes over unknown members.
  auto prompt = prompt_from_json_value(parse(R"({"id": "a", "name": "b", "prompt": "c", "extra": 1})"));
  ASSERT_TRUE(prompt);
  EXPECT_EQ(*prompt, (LLMPrompt{"a", "b", "c"}));
}

TEST(SettingsReader, MissingMembersAndPositionalForm) {
  // Some defaults follow the system languages, so fixed ones are installed first; otherwise the
  // expected record would depend on the machine.
  set_environment({.preferred_ui_languages = [] { return std::vector<std::string>{"fr_CA"}; },
                   .os_preferred_languages = [] { return std::vector<std::string>{"zh-TW"}; },
                   .known_language_code = [](std::string_view) { return true; }});
  auto empty = AppSettings::from_json_value(parse("{}"));
  ASSERT_TRUE(empty);
  AppSettings expected = get_default_settings();
  EXPECT_EQ(expected.chinese_script, ChineseScript::TraditionalTw);
  EXPECT_EQ(expected.app_language, "fr-CA");
  // Reading an empty object is not the same as asking for the defaults. Bindings come out empty,
  // no prompt is selected, and the Chinese script is AsTranscribed although zh-TW would make it
  // TraditionalTw. Everything else equals the default record, including app_language taken from
  // the system.
  expected.bindings.clear();
  expected.post_process_selected_prompt_id.reset();
  expected.chinese_script = ChineseScript::AsTranscribed;
  EXPECT_EQ(*empty, expected);
  EXPECT_EQ(*AppSettings::from_json_value(parse(R"({"foo": {"bar": [1, 2]}, "zz": null})")), expected);
  // An empty array gives the same record as an empty object: places that are not filled are
  // treated like missing members.
  EXPECT_EQ(*AppSettings::from_json_value(parse("[]")), expected);
  auto three = AppSettings::from_json_value(parse("[3]"));
  ASSERT_TRUE(three);
  // The one element of [3] lands in the first field, the schema version, and the reader keeps it
  // as 3 without raising it to the current one.
  expected.settings_schema_version = 3;
  EXPECT_EQ(*three, expected);
  clear_environment();
}

TEST(SettingsReader, FieldNames) {
  // The numbers are places in the array form, counted from 0, so moving a field changes what an
  // existing array means. The result is optional and 0 is a valid place: a caller has to ask
  // whether there is a value, not whether it is nonzero.
  EXPECT_EQ(AppSettings::read_field_name("settings_schema_version"), 0u);
  EXPECT_EQ(AppSettings::read_field_name("overlay_style"), 69u);
  EXPECT_EQ(AppSettings::read_field_name("theme"), 47u);
  // Names match exactly by case, and one that is not a field gives no index instead of an error,
  // which fits the readers skipping unknown members.
  EXPECT_FALSE(AppSettings::read_field_name("Theme"));
  EXPECT_FALSE(AppSettings::read_field_name("push_to_talk"));
}
