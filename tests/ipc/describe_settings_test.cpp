// The settings record's diagnostic description: every member in order, the
// API keys hidden, enumerations by variant name.
#include <gtest/gtest.h>

#include "ipc/records/app_settings.hpp"

using namespace velto;

TEST(DescribeSettings, ApiKeysAreNeverShown) {
  settings::AppSettings s;
  // The initialiser lists openai before anthropic, yet the text expected below has anthropic
  // first, so the map is written in key order, not insertion order. The empty anthropic value
  // checks that an unset key shows as "" while a non-empty one shows the marker.
  s.post_process_api_keys = settings::SecretMap{{"openai", "sk-secret-1234"}, {"anthropic", ""}};
  const std::string text = ipc::describe_settings(s);
  EXPECT_NE(text.find(R"(post_process_api_keys: {"anthropic": "", "openai": "[REDACTED]"})"), std::string::npos)
      << text;
  // These searches cover the whole description, so a mask that kept part of a key, such as its
  // prefix, fails too. A settings member whose own name contained the lower-case word secret would
  // also fail here.
  EXPECT_EQ(text.find("sk-"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  s.post_process_api_keys.clear();
  EXPECT_NE(ipc::describe_settings(s).find("post_process_api_keys: {}, "), std::string::npos);
  // SecretMap hides its values in its own text form, so a map printed outside the settings record
  // is covered as well.
  EXPECT_EQ(diagnostic::to_text(settings::SecretMap{{"p", "k"}}), R"({"p": "[REDACTED]"})");
}

TEST(DescribeSettings, OneLineWithEveryMemberInDeclarationOrder) {
  settings::AppSettings s;
  s.bindings = {{"transcribe", settings::ShortcutBinding{"transcribe", "Transcribe", "Start", "ctrl+space", "alt+x"}}};
  s.selected_channel = 1;
  s.audio_feedback_volume = 1.0f;
  s.model_unload_timeout = ModelUnloadTimeout::Min2;
  // The prompt holds a real line break. The description must write it as a backslash and an n, or
  // the one-line check below fails.
  s.post_process_prompts = {settings::LLMPrompt{"p1", "Clean", "Fix this:\n${output}"}};
  s.post_process_providers = {settings::PostProcessProvider{"custom", "Custom", "http://localhost:11434/v1", true,
                                                            std::nullopt, false, PostProcessApiFormat::Anthropic}};
  const std::string text = ipc::describe_settings(s);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Members not set above show their defaults here, for instance 300 for hold_threshold_ms, so
  // changing a default means changing this text. The volume 1.0f must keep its fraction.
  ASSERT_TRUE(text.starts_with("AppSettings { settings_schema_version: 6, bindings: {\"transcribe\": "
                               "ShortcutBinding { id: \"transcribe\", name: \"Transcribe\", description: \"Start\", "
                               "default_binding: \"ctrl+space\", current_binding: \"alt+x\" }}, "
                               "shortcut_activation: HoldOrToggle, hold_threshold_ms: 300, audio_feedback: false, "
                               "audio_feedback_volume: 1.0, sound_theme: Marimba, "))
      << text;
  EXPECT_TRUE(text.ends_with(", language_detection: WhenNeeded, language_detection_window_secs: 5, "
                             "overlay_style: Live }"))
      << text;
  for (const char* part : {
           "selected_microphone: None, selected_channel: Some(1), ",
           "model_unload_timeout: Min2, word_correction_threshold: 0.18, ",
           R"(post_process_prompts: [LLMPrompt { id: "p1", name: "Clean", prompt: "Fix this:\n${output}" }], )",
           R"(post_process_providers: [PostProcessProvider { id: "custom", label: "Custom", )"
           R"(base_url: "http://localhost:11434/v1", allow_base_url_edit: true, models_endpoint: None, )"
           R"(supports_structured_output: false, api_format: Anthropic }], )",
           "log_level: Debug, ",
           "custom_filler_words: None, ",
       })
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  // The members are the settings' own, in the settings' order.
  const auto names = json::field_names(ipc::app_settings_fields);
  ASSERT_EQ(names.size(), settings::field_names().size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], settings::field_names()[i]) << i;
}
