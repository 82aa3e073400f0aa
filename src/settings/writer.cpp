// The two writers of the settings record: the stored document value and the
// compact reply text.

#include <cmath>

#include "settings/settings.hpp"

namespace velto::settings {

using json::Value;
using json::Writer;

namespace {

Value opt_string(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

Value string_list(const std::vector<std::string>& l) {
  json::Array a;
  a.reserve(l.size());
  for (const auto& s : l) a.emplace_back(s);
  return Value(std::move(a));
}

template <class MapT>
Value string_map(const MapT& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.emplace(k, Value(v));
  return Value(std::move(o));
}

template <class E>
Value enum_value(E e) {
  return Value(std::string(json::wire_name(e)));
}

// A 32-bit float widened to a 64-bit number; not finite: null.
Value f32_value(float f) { return std::isfinite(f) ? Value(f) : Value(); }
Value f64_value(double f) { return std::isfinite(f) ? Value(f) : Value(); }

template <class E>
void write_enum(Writer& w, std::string_view key, E e) {
  w.key(key);
  w.write_string(json::wire_name(e));
}

void write_binding(Writer& w, const ShortcutBinding& b) {
  w.begin_object();
  json::field_string(w, "id", b.id);
  json::field_string(w, "name", b.name);
  json::field_string(w, "description", b.description);
  json::field_string(w, "default_binding", b.default_binding);
  json::field_string(w, "current_binding", b.current_binding);
  w.end_object();
}

void write_prompt(Writer& w, const LLMPrompt& p) {
  w.begin_object();
  json::field_string(w, "id", p.id);
  json::field_string(w, "name", p.name);
  json::field_string(w, "prompt", p.prompt);
  w.end_object();
}

void write_provider(Writer& w, const PostProcessProvider& p) {
  w.begin_object();
  json::field_string(w, "id", p.id);
  json::field_string(w, "label", p.label);
  json::field_string(w, "base_url", p.base_url);
  json::field_bool(w, "allow_base_url_edit", p.allow_base_url_edit);
  json::field_optional_string(w, "models_endpoint", p.models_endpoint);
  json::field_bool(w, "supports_structured_output", p.supports_structured_output);
  write_enum(w, "api_format", p.api_format);
  w.end_object();
}

}  // namespace

// ---- Nested records ----------------------------------------------------------------

Value to_json_value(const ShortcutBinding& b) {
  json::Object o;
  o.emplace("id", Value(b.id));
  o.emplace("name", Value(b.name));
  o.emplace("description", Value(b.description));
  o.emplace("default_binding", Value(b.default_binding));
  o.emplace("current_binding", Value(b.current_binding));
  return Value(std::move(o));
}

Value to_json_value(const LLMPrompt& p) {
  json::Object o;
  o.emplace("id", Value(p.id));
  o.emplace("name", Value(p.name));
  o.emplace("prompt", Value(p.prompt));
  return Value(std::move(o));
}

Value to_json_value(const PostProcessProvider& p) {
  json::Object o;
  o.emplace("id", Value(p.id));
  o.emplace("label", Value(p.label));
  o.emplace("base_url", Value(p.base_url));
  o.emplace("allow_base_url_edit", Value(p.allow_base_url_edit));
  o.emplace("models_endpoint", opt_string(p.models_endpoint));
  o.emplace("supports_structured_output", Value(p.supports_structured_output));
  o.emplace("api_format", enum_value(p.api_format));
  return Value(std::move(o));
}

void to_json(const ShortcutBinding& b, std::string& out) {
  Writer w(out, json::Form::Compact);
  write_binding(w, b);
}
void to_json(const LLMPrompt& p, std::string& out) {
  Writer w(out, json::Form::Compact);
  write_prompt(w, p);
}
void to_json(const PostProcessProvider& p, std::string& out) {
  Writer w(out, json::Form::Compact);
  write_provider(w, p);
}

// ---- Stored form ---------------------------------------------------------------------

Value AppSettings::to_json() const {
  json::Object o;
  auto put = [&](std::string_view key, Value v) { o.insert_or_assign(std::string(key), std::move(v)); };
  put("settings_schema_version", Value(settings_schema_version));
  {
    json::Object b;
    for (const auto& [id, binding] : bindings) b.emplace(id, to_json_value(binding));
    put("bindings", Value(std::move(b)));
  }
  put("shortcut_activation", enum_value(shortcut_activation));
  put("hold_threshold_ms", Value(static_cast<unsigned long long>(hold_threshold_ms)));
  put("audio_feedback", Value(audio_feedback));
  put("audio_feedback_volume", f32_value(audio_feedback_volume));
  put("sound_theme", enum_value(sound_theme));
  put("start_hidden", Value(start_hidden));
  put("autostart_enabled", Value(autostart_enabled));
  put("update_checks_enabled", Value(update_checks_enabled));
  put("show_whats_new_on_update", Value(show_whats_new_on_update));
  put("whats_new_last_seen_version", Value(whats_new_last_seen_version));
  put("selected_model", Value(selected_model));
  put("onboarding_completed", Value(onboarding_completed));
  put("always_on_microphone", Value(always_on_microphone));
  put("selected_microphone", opt_string(selected_microphone));
  put("selected_channel",
      selected_channel ? Value(static_cast<unsigned>(*selected_channel)) : Value());
  put("clamshell_microphone", opt_string(clamshell_microphone));
  put("selected_output_device", opt_string(selected_output_device));
  put("translate_to_english", Value(translate_to_english));
  put("selected_language", Value(selected_language));
  put("spoken_languages", string_list(spoken_languages));
  put("overlay_position", enum_value(overlay_position));
  put("debug_mode", Value(debug_mode));
  put("log_level", enum_value(log_level));
  put("custom_words", string_list(custom_words));
  put("model_unload_timeout", enum_value(model_unload_timeout));
  put("word_correction_threshold", f64_value(word_correction_threshold));
  put("auto_learn_enabled", Value(auto_learn_enabled));
  put("auto_learn_threshold", Value(auto_learn_threshold));
  put("format_by_app", Value(format_by_app));
  put("history_limit", Value(static_cast<unsigned long long>(history_limit)));
  put("recording_retention_period", enum_value(recording_retention_period));
  put("paste_method", enum_value(paste_method));
  put("clipboard_handling", enum_value(clipboard_handling));
  put("auto_submit", Value(auto_submit));
  put("auto_submit_key", enum_value(auto_submit_key));
  put("post_process_enabled", Value(post_process_enabled));
  put("post_process_provider_id", Value(post_process_provider_id));
  {
    json::Array a;
    for (const auto& p : post_process_providers) a.push_back(to_json_value(p));
    put("post_process_providers", Value(std::move(a)));
  }
  put("post_process_api_keys", string_map(post_process_api_keys));
  put("post_process_models", string_map(post_process_models));
  {
    json::Array a;
    for (const auto& p : post_process_prompts) a.push_back(to_json_value(p));
    put("post_process_prompts", Value(std::move(a)));
  }
  put("post_process_selected_prompt_id", opt_string(post_process_selected_prompt_id));
  put("mute_while_recording", Value(mute_while_recording));
  put("append_trailing_space", Value(append_trailing_space));
  put("app_language", Value(app_language));
  put("theme", enum_value(theme));
  put("experimental_enabled", Value(experimental_enabled));
  put("lazy_stream_close", Value(lazy_stream_close));
  put("airpods_mode", Value(airpods_mode));
  put("keyboard_implementation", enum_value(keyboard_implementation));
  put("show_tray_icon", Value(show_tray_icon));
  put("paste_delay_ms", Value(static_cast<unsigned long long>(paste_delay_ms)));
  put("paste_delay_after_ms", Value(static_cast<unsigned long long>(paste_delay_after_ms)));
  put("reliable_paste", Value(reliable_paste));
  put("typing_tool", enum_value(typing_tool));
  put("external_script_path", opt_string(external_script_path));
  put("filler_word_removal_enabled", Value(filler_word_removal_enabled));
  put("custom_filler_words", custom_filler_words ? string_list(*custom_filler_words) : Value());
  put("chinese_script", enum_value(chinese_script));
  put("transcribe_accelerator", enum_value(transcribe_accelerator));
  put("transcribe_gpu_device", opt_string(transcribe_gpu_device));
  put("extra_recording_buffer_ms", Value(static_cast<unsigned long long>(extra_recording_buffer_ms)));
  put("vad_enabled", Value(vad_enabled));
  put("vad_backend", enum_value(vad_backend));
  put("long_form_chunking", Value(long_form_chunking));
  put("language_detection", enum_value(language_detection));
  put("language_detection_window_secs", Value(language_detection_window_secs));
  put("overlay_style", enum_value(overlay_style));
  return Value(std::move(o));
}

// ---- Reply form ------------------------------------------------------------------------

std::string AppSettings::to_reply_json() const {
  Writer w(json::Form::Compact);
  w.begin_object();
  json::field_u64(w, "settings_schema_version", settings_schema_version);
  w.key("bindings");
  w.begin_object();
  for (const auto& [id, b] : bindings) {
    w.key(id);
    write_binding(w, b);
  }
  w.end_object();
  write_enum(w, "shortcut_activation", shortcut_activation);
  json::field_u64(w, "hold_threshold_ms", hold_threshold_ms);
  json::field_bool(w, "audio_feedback", audio_feedback);
  json::field_f32(w, "audio_feedback_volume", audio_feedback_volume);
  write_enum(w, "sound_theme", sound_theme);
  json::field_bool(w, "start_hidden", start_hidden);
  json::field_bool(w, "autostart_enabled", autostart_enabled);
  json::field_bool(w, "update_checks_enabled", update_checks_enabled);
  json::field_bool(w, "show_whats_new_on_update", show_whats_new_on_update);
  json::field_string(w, "whats_new_last_seen_version", whats_new_last_seen_version);
  json::field_string(w, "selected_model", selected_model);
  json::field_bool(w, "onboarding_completed", onboarding_completed);
  json::field_bool(w, "always_on_microphone", always_on_microphone);
  json::field_optional_string(w, "selected_microphone", selected_microphone);
  w.key("selected_channel");
  if (selected_channel) w.write_unsigned(*selected_channel);
  else w.write_null();
  json::field_optional_string(w, "clamshell_microphone", clamshell_microphone);
  json::field_optional_string(w, "selected_output_device", selected_output_device);
  json::field_bool(w, "translate_to_english", translate_to_english);
  json::field_string(w, "selected_language", selected_language);
  json::field_string_list(w, "spoken_languages", spoken_languages);
  write_enum(w, "overlay_position", overlay_position);
  json::field_bool(w, "debug_mode", debug_mode);
  write_enum(w, "log_level", log_level);
  json::field_string_list(w, "custom_words", custom_words);
  write_enum(w, "model_unload_timeout", model_unload_timeout);
  json::field_f64(w, "word_correction_threshold", word_correction_threshold);
  json::field_bool(w, "auto_learn_enabled", auto_learn_enabled);
  json::field_u64(w, "auto_learn_threshold", auto_learn_threshold);
  json::field_bool(w, "format_by_app", format_by_app);
  json::field_u64(w, "history_limit", history_limit);
  write_enum(w, "recording_retention_period", recording_retention_period);
  write_enum(w, "paste_method", paste_method);
  write_enum(w, "clipboard_handling", clipboard_handling);
  json::field_bool(w, "auto_submit", auto_submit);
  write_enum(w, "auto_submit_key", auto_submit_key);
  json::field_bool(w, "post_process_enabled", post_process_enabled);
  json::field_string(w, "post_process_provider_id", post_process_provider_id);
  w.key("post_process_providers");
  w.begin_array();
  for (const auto& p : post_process_providers) {
    w.element();
    write_provider(w, p);
  }
  w.end_array();
  json::field_string_map(w, "post_process_api_keys", post_process_api_keys);
  json::field_string_map(w, "post_process_models", post_process_models);
  w.key("post_process_prompts");
  w.begin_array();
  for (const auto& p : post_process_prompts) {
    w.element();
    write_prompt(w, p);
  }
  w.end_array();
  json::field_optional_string(w, "post_process_selected_prompt_id", post_process_selected_prompt_id);
  json::field_bool(w, "mute_while_recording", mute_while_recording);
  json::field_bool(w, "append_trailing_space", append_trailing_space);
  json::field_string(w, "app_language", app_language);
  write_enum(w, "theme", theme);
  json::field_bool(w, "experimental_enabled", experimental_enabled);
  json::field_bool(w, "lazy_stream_close", lazy_stream_close);
  json::field_bool(w, "airpods_mode", airpods_mode);
  write_enum(w, "keyboard_implementation", keyboard_implementation);
  json::field_bool(w, "show_tray_icon", show_tray_icon);
  json::field_u64(w, "paste_delay_ms", paste_delay_ms);
  json::field_u64(w, "paste_delay_after_ms", paste_delay_after_ms);
  json::field_bool(w, "reliable_paste", reliable_paste);
  write_enum(w, "typing_tool", typing_tool);
  json::field_optional_string(w, "external_script_path", external_script_path);
  json::field_bool(w, "filler_word_removal_enabled", filler_word_removal_enabled);
  json::field_optional_string_list(w, "custom_filler_words", custom_filler_words);
  write_enum(w, "chinese_script", chinese_script);
  write_enum(w, "transcribe_accelerator", transcribe_accelerator);
  json::field_optional_string(w, "transcribe_gpu_device", transcribe_gpu_device);
  json::field_u64(w, "extra_recording_buffer_ms", extra_recording_buffer_ms);
  json::field_bool(w, "vad_enabled", vad_enabled);
  write_enum(w, "vad_backend", vad_backend);
  json::field_bool(w, "long_form_chunking", long_form_chunking);
  write_enum(w, "language_detection", language_detection);
  json::field_u64(w, "language_detection_window_secs", language_detection_window_secs);
  write_enum(w, "overlay_style", overlay_style);
  w.end_object();
  return w.take();
}

bool operator==(const AppSettings& a, const AppSettings& b) {
  // Same stored form (NaN volumes compare equal as null).
  return a.to_json() == b.to_json();
}

}  // namespace velto::settings
