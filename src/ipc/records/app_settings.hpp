// The settings record as the interface and the diagnostic descriptions see
// it: its 70 members in declaration order (which is also the key order of its
// reply form), and its one-line description with the API keys hidden.
#pragma once

#include <string>

#include "diagnostic/describe.hpp"
#include "ipc/records/records.hpp"
#include "settings/settings.hpp"

namespace velto::ipc {

// Every member of the settings record, in declaration order. Every member is
// optional for a reader (missing ones take their defaults).
inline constexpr auto app_settings_fields = [] {
  using R = settings::AppSettings;
  return json::record<R>(
      "AppSettings",
    json::field("settings_schema_version", &R::settings_schema_version),
    json::field("bindings", &R::bindings),
    json::field("shortcut_activation", &R::shortcut_activation),
    json::field("hold_threshold_ms", &R::hold_threshold_ms),
    json::field("audio_feedback", &R::audio_feedback),
    json::field("audio_feedback_volume", &R::audio_feedback_volume),
    json::field("sound_theme", &R::sound_theme),
    json::field("start_hidden", &R::start_hidden),
    json::field("autostart_enabled", &R::autostart_enabled),
    json::field("update_checks_enabled", &R::update_checks_enabled),
    json::field("show_whats_new_on_update", &R::show_whats_new_on_update),
    json::field("whats_new_last_seen_version", &R::whats_new_last_seen_version),
    json::field("selected_model", &R::selected_model),
    json::field("onboarding_completed", &R::onboarding_completed),
    json::field("always_on_microphone", &R::always_on_microphone),
    json::field("selected_microphone", &R::selected_microphone),
    json::field("selected_channel", &R::selected_channel),
    json::field("clamshell_microphone", &R::clamshell_microphone),
    json::field("selected_output_device", &R::selected_output_device),
    json::field("translate_to_english", &R::translate_to_english),
    json::field("selected_language", &R::selected_language),
    json::field("spoken_languages", &R::spoken_languages),
    json::field("overlay_position", &R::overlay_position),
    json::field("debug_mode", &R::debug_mode),
    json::field("log_level", &R::log_level),
    json::field("custom_words", &R::custom_words),
    json::field("model_unload_timeout", &R::model_unload_timeout),
    json::field("word_correction_threshold", &R::word_correction_threshold),
    json::field("auto_learn_enabled", &R::auto_learn_enabled),
    json::field("auto_learn_threshold", &R::auto_learn_threshold),
    json::field("format_by_app", &R::format_by_app),
    json::field("history_limit", &R::history_limit),
    json::field("recording_retention_period", &R::recording_retention_period),
    json::field("paste_method", &R::paste_method),
    json::field("clipboard_handling", &R::clipboard_handling),
    json::field("auto_submit", &R::auto_submit),
    json::field("auto_submit_key", &R::auto_submit_key),
    json::field("post_process_enabled", &R::post_process_enabled),
    json::field("post_process_provider_id", &R::post_process_provider_id),
    json::field("post_process_providers", &R::post_process_providers),
    json::field("post_process_api_keys", &R::post_process_api_keys),
    json::field("post_process_models", &R::post_process_models),
    json::field("post_process_prompts", &R::post_process_prompts),
    json::field("post_process_selected_prompt_id", &R::post_process_selected_prompt_id),
    json::field("mute_while_recording", &R::mute_while_recording),
    json::field("append_trailing_space", &R::append_trailing_space),
    json::field("app_language", &R::app_language),
    json::field("theme", &R::theme),
    json::field("experimental_enabled", &R::experimental_enabled),
    json::field("lazy_stream_close", &R::lazy_stream_close),
    json::field("airpods_mode", &R::airpods_mode),
    json::field("keyboard_implementation", &R::keyboard_implementation),
    json::field("show_tray_icon", &R::show_tray_icon),
    json::field("paste_delay_ms", &R::paste_delay_ms),
    json::field("paste_delay_after_ms", &R::paste_delay_after_ms),
    json::field("reliable_paste", &R::reliable_paste),
    json::field("typing_tool", &R::typing_tool),
    json::field("external_script_path", &R::external_script_path),
    json::field("filler_word_removal_enabled", &R::filler_word_removal_enabled),
    json::field("custom_filler_words", &R::custom_filler_words),
    json::field("chinese_script", &R::chinese_script),
    json::field("transcribe_accelerator", &R::transcribe_accelerator),
    json::field("transcribe_gpu_device", &R::transcribe_gpu_device),
    json::field("extra_recording_buffer_ms", &R::extra_recording_buffer_ms),
    json::field("vad_enabled", &R::vad_enabled),
    json::field("vad_backend", &R::vad_backend),
    json::field("long_form_chunking", &R::long_form_chunking),
    json::field("language_detection", &R::language_detection),
    json::field("language_detection_window_secs", &R::language_detection_window_secs),
    json::field("overlay_style", &R::overlay_style));
}();

// "AppSettings { settings_schema_version: 6, bindings: {...}, ... }".
std::string describe_settings(const settings::AppSettings& s);

}  // namespace velto::ipc

namespace velto::diagnostic {

// The API keys: each provider id with "[REDACTED]" when a key is stored and
// "" when it is empty; nothing of a key itself.
template <>
struct Describe<settings::SecretMap> {
  static Status describe(const settings::SecretMap& keys, Sink& out);
};

template <>
struct Describe<settings::AppSettings> {
  static Status describe(const settings::AppSettings& s, Sink& out) {
    return describe_record("AppSettings", ipc::app_settings_fields, s, out);
  }
};

}  // namespace velto::diagnostic
