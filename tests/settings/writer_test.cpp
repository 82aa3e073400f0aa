// The stored form and the reply form of the settings record.

#include <gtest/gtest.h>

#include <cmath>

#include "settings/settings.hpp"

using namespace velto;
using namespace velto::settings;

namespace {

// Top-level keys of a JSON object text in the order written.
std::vector<std::string> top_level_keys(std::string_view text) {
  std::vector<std::string> keys;
  // The text is read as a stream, so the list shows the order of the written keys themselves and
  // not the order of some parsed container.
  json::Reader r(text);
  EXPECT_TRUE(r.begin_object());
  while (true) {
    auto k = r.next_key();
    // Either an unsuccessful read or the end of the object stops the loop. A text that breaks off
    // midway gives a short list, which the callers catch by comparing its size with kFieldCount.
    if (!k || !*k) break;
    keys.emplace_back(**k);
    // Stepping over the whole value keeps the keys of nested objects, such as those inside
    // "bindings", out of the list.
    EXPECT_TRUE(r.skip_value());
  }
  return keys;
}

}  // namespace

TEST(SettingsWriter, StoredFormHasAllMembersSortedWithNulls) {
  AppSettings s = get_default_settings();
  json::Value v = s.to_json();
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.as_object()->size(), kFieldCount);
  auto keys = top_level_keys(v.to_string(json::Form::Pretty));
  ASSERT_EQ(keys.size(), kFieldCount);
  EXPECT_EQ(keys.front(), "airpods_mode");
  EXPECT_EQ(keys.back(), "word_correction_threshold");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // These optionals are unset in the defaults. Each must still appear as a null member; leaving
  // the key out would also break the count above.
  for (auto name : {"selected_microphone", "selected_channel", "clamshell_microphone",
                    "selected_output_device", "external_script_path", "custom_filler_words",
                    "transcribe_gpu_device"}) {
    // A missing member gives a null pointer, so this has to stop the test before the next line
    // dereferences it.
    ASSERT_NE(v.find(name), nullptr) << name;
    EXPECT_TRUE(v.find(name)->is_null()) << name;
  }
  // Cleared by hand, so the null comes from the empty optional whatever the default holds.
  s.post_process_selected_prompt_id.reset();
  EXPECT_TRUE(s.to_json().find("post_process_selected_prompt_id")->is_null());
}

TEST(SettingsWriter, ReplyFormInDeclarationOrder) {
  AppSettings s = get_default_settings();
  std::string reply = s.to_reply_json();
  EXPECT_EQ(reply.find('\n'), std::string::npos);
  // The schema version and the first binding are pinned literally, so a change to either, or to
  // the first fields of the record, must be made here too.
  EXPECT_TRUE(reply.starts_with(R"({"settings_schema_version":6,"bindings":{"cancel":{"id":"cancel",)"));
  EXPECT_TRUE(reply.ends_with(R"("language_detection_window_secs":5,"overlay_style":"live"})"));
  auto keys = top_level_keys(reply);
  ASSERT_EQ(keys.size(), kFieldCount);
  for (std::size_t i = 0; i < kFieldCount; ++i) EXPECT_EQ(keys[i], field_names()[i]);
  EXPECT_NE(reply.find(R"("selected_microphone":null,"selected_channel":null,)"), std::string::npos);
  EXPECT_NE(reply.find(R"("log_level":"debug")"), std::string::npos);
  // The reply reads back to the same record.
  auto back = AppSettings::from_json_text(reply);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(SettingsWriter, FloatForms) {
  AppSettings s = get_default_settings();
  s.audio_feedback_volume = 0.7f;
  // 0.7 has no exact float form. The stored form shows the digits of the nearest float widened to
  // double, while the reply form below keeps the short 0.7.
  EXPECT_NE(s.to_json().to_string().find(R"("audio_feedback_volume":0.699999988079071)"),
            std::string::npos);
  EXPECT_NE(s.to_reply_json().find(R"("audio_feedback_volume":0.7,)"), std::string::npos);
  s.audio_feedback_volume = 0.5f;
  EXPECT_NE(s.to_json().to_string().find(R"("audio_feedback_volume":0.5)"), std::string::npos);
  // JSON has no notation for NaN or infinity, so both forms must write null to stay parseable.
  s.audio_feedback_volume = std::nanf("");
  s.word_correction_threshold = INFINITY;
  EXPECT_NE(s.to_json().to_string().find(R"("audio_feedback_volume":null)"), std::string::npos);
  EXPECT_NE(s.to_reply_json().find(R"("audio_feedback_volume":null)"), std::string::npos);
  EXPECT_NE(s.to_json().to_string().find(R"("word_correction_threshold":null)"), std::string::npos);
  EXPECT_NE(s.to_reply_json().find(R"("word_correction_threshold":null)"), std::string::npos);
}

TEST(SettingsWriter, OptionalsAndAliasesWrittenByWireName) {
  // Four of these inputs are written back differently: "traditional" becomes "traditional_tw",
  // "none" becomes "bottom", 4 becomes "warn" and device 3 becomes null. The empty list stays a
  // list, distinct from the null of an unset one.
  auto r = AppSettings::from_json_text(
      R"({"chinese_script": "traditional", "overlay_position": "none", "log_level": 4,
          "transcribe_gpu_device": 3, "custom_filler_words": [], "selected_channel": 2})");
  ASSERT_TRUE(r);
  std::string stored = r->to_json().to_string();
  std::string reply = r->to_reply_json();
  for (const auto& text : {stored, reply}) {
    EXPECT_NE(text.find(R"("chinese_script":"traditional_tw")"), std::string::npos);
    EXPECT_NE(text.find(R"("overlay_position":"bottom")"), std::string::npos);
    EXPECT_NE(text.find(R"("log_level":"warn")"), std::string::npos);
    EXPECT_NE(text.find(R"("transcribe_gpu_device":null)"), std::string::npos);
    EXPECT_NE(text.find(R"("custom_filler_words":[])"), std::string::npos);
    EXPECT_NE(text.find(R"("selected_channel":2)"), std::string::npos);
  }
}

TEST(SettingsWriter, NestedRecordTexts) {
  std::string out;
  to_json(ShortcutBinding{"cancel", "Cancel", "d \"q\"", "escape", "escape"}, out);
  EXPECT_EQ(out,
            R"({"id":"cancel","name":"Cancel","description":"d \"q\"","default_binding":"escape","current_binding":"escape"})");
  // Emptied between records so that each comparison sees the text of one record alone.
  out.clear();
  to_json(LLMPrompt{"a", "b", "line\n"}, out);
  EXPECT_EQ(out, R"({"id":"a","name":"b","prompt":"line\n"})");
  out.clear();
  to_json(PostProcessProvider{"x", "X", "u", true, std::nullopt, false, PostProcessApiFormat::Anthropic},
          out);
  EXPECT_EQ(out,
            R"({"id":"x","label":"X","base_url":"u","allow_base_url_edit":true,"models_endpoint":null,"supports_structured_output":false,"api_format":"anthropic"})");
  // The names id, name and prompt are already in alphabetical order, so sorted and declaration
  // order give the same text here.
  EXPECT_EQ(to_json_value(LLMPrompt{"a", "b", "c"}).to_string(), R"({"id":"a","name":"b","prompt":"c"})");
}

TEST(SettingsWriter, SecretMapDiagnosticFormHidesKeys) {
  SecretMap keys{{"openai", "sk-secret"}, {"groq", ""}};
  std::string shown = fmt::format("{}", keys);
  // The names stay readable and come out sorted, groq before openai, although they were inserted
  // the other way round.
  EXPECT_EQ(shown, "{groq: [REDACTED], openai: [REDACTED]}");
  EXPECT_EQ(shown.find("sk-secret"), std::string::npos);
}
