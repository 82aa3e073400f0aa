// Readers of the settings record and its nested records from a JSON document
// value: the object form (key by key, unknown keys skipped) and the
// positional form (an array of member values in declaration order).

#include <array>

#include "settings/settings.hpp"

namespace velto::settings {

using json::Error;
using json::Object;
using json::Result;
using json::Status;
using json::Value;

namespace {

Error invalid_type(const Value& v, std::string_view expected) {
  return Error::invalid_type(v.describe(), expected);
}

// ---- Scalar readers -----------------------------------------------------------

Result<bool> read_bool(const Value& v) {
  if (auto b = v.as_bool()) return *b;
  return std::unexpected(invalid_type(v, json::expected::kBool));
}

Result<std::string> read_string(const Value& v) {
  if (auto s = v.as_string()) return *s;
  return std::unexpected(invalid_type(v, json::expected::kString));
}

Result<std::optional<std::string>> read_optional_string(const Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// A non-negative integer up to `max`.
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  const json::Number* n = v.as_number();
  if (!n || n->is_float()) return std::unexpected(invalid_type(v, expected));
  if (n->is_negative_integer() || n->unsigned_value() > max)
    return std::unexpected(Error::invalid_value(v.describe(), expected));
  return n->unsigned_value();
}

Result<float> read_f32(const Value& v) {
  const json::Number* n = v.as_number();
  if (!n) return std::unexpected(invalid_type(v, json::expected::kF32));
  if (n->is_unsigned()) return static_cast<float>(n->unsigned_value());
  if (n->is_negative_integer()) return static_cast<float>(n->signed_value());
  return static_cast<float>(n->float_value());
}

Result<double> read_f64(const Value& v) {
  const json::Number* n = v.as_number();
  if (!n) return std::unexpected(invalid_type(v, json::expected::kF64));
  if (n->is_unsigned()) return static_cast<double>(n->unsigned_value());
  if (n->is_negative_integer()) return static_cast<double>(n->signed_value());
  return n->float_value();
}

Result<std::vector<std::string>> read_string_list(const Value& v) {
  const json::Array* a = v.as_array();
  if (!a) return std::unexpected(invalid_type(v, json::expected::kSequence));
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    auto s = read_string(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Result<std::optional<std::vector<std::string>>> read_optional_string_list(const Value& v) {
  if (v.is_null()) return std::optional<std::vector<std::string>>{};
  auto l = read_string_list(v);
  if (!l) return std::unexpected(l.error());
  return std::optional<std::vector<std::string>>(std::move(*l));
}

template <class MapT>
Result<MapT> read_string_map(const Value& v) {
  const Object* o = v.as_object();
  if (!o) return std::unexpected(invalid_type(v, json::expected::kMap));
  MapT out;
  for (const auto& [k, e] : *o) {
    auto s = read_string(e);
    if (!s) return std::unexpected(s.error());
    out.insert_or_assign(k, std::move(*s));
  }
  return out;
}

template <class T, class F>
Result<std::vector<T>> read_record_list(const Value& v, F&& read) {
  const json::Array* a = v.as_array();
  if (!a) return std::unexpected(invalid_type(v, json::expected::kSequence));
  std::vector<T> out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    auto r = read(e);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// ---- Enumerations -------------------------------------------------------------------

// The variant name of a string or of {"name": null}.
Result<std::string_view> variant_name(const Value& v) {
  if (auto s = v.as_string()) return std::string_view(*s);
  if (auto o = v.as_object()) {
    if (o->size() != 1)
      return std::unexpected(Error::invalid_value(json::found_map(), "map with a single key"));
    const auto& [key, inner] = *o->begin();
    if (!inner.is_null()) return std::unexpected(invalid_type(inner, json::expected::kUnit));
    return std::string_view(key);
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

template <class E>
struct Accepted {
  static constexpr auto names = json::WireNames<E>::names;
  static std::optional<E> alias(std::string_view) { return std::nullopt; }
};

template <>
struct Accepted<ChineseScript> {
  static constexpr std::array<std::string_view, 5> names{
      "as_transcribed", "simplified", "traditional", "traditional_tw", "traditional_hk"};
  static std::optional<ChineseScript> alias(std::string_view n) {
    if (n == "traditional") return ChineseScript::TraditionalTw;
    return std::nullopt;
  }
};

template <>
struct Accepted<OverlayPosition> {
  static constexpr std::array<std::string_view, 3> names{"top", "bottom", "none"};
  static std::optional<OverlayPosition> alias(std::string_view n) {
    if (n == "none") return OverlayPosition::Bottom;
    return std::nullopt;
  }
};

}  // namespace

template <class E>
std::span<const std::string_view> accepted_names() {
  return std::span<const std::string_view>(Accepted<E>::names.data(), Accepted<E>::names.size());
}

template <class E>
std::optional<E> from_name(std::string_view name) {
  if (auto a = Accepted<E>::alias(name)) return a;
  return json::from_wire_name<E>(name);
}

template <class E>
Result<E> enum_from_json(const Value& v) {
  auto name = variant_name(v);
  if (!name) return std::unexpected(name.error());
  if (auto e = from_name<E>(*name)) return *e;
  return std::unexpected(Error::unknown_variant(*name, accepted_names<E>()));
}

#define VELTO_SETTINGS_ENUM(E)                                          \
  template std::span<const std::string_view> accepted_names<E>();      \
  template std::optional<E> from_name<E>(std::string_view);            \
  template Result<E> enum_from_json<E>(const Value&);
VELTO_SETTINGS_ENUM(ShortcutActivation)
VELTO_SETTINGS_ENUM(SoundTheme)
VELTO_SETTINGS_ENUM(TypingTool)
VELTO_SETTINGS_ENUM(VadBackend)
VELTO_SETTINGS_ENUM(PasteMethod)
VELTO_SETTINGS_ENUM(OverlayStyle)
VELTO_SETTINGS_ENUM(AutoSubmitKey)
VELTO_SETTINGS_ENUM(ChineseScript)
VELTO_SETTINGS_ENUM(OverlayPosition)
VELTO_SETTINGS_ENUM(ClipboardHandling)
VELTO_SETTINGS_ENUM(ModelUnloadTimeout)
VELTO_SETTINGS_ENUM(PostProcessApiFormat)
VELTO_SETTINGS_ENUM(LanguageDetectionMode)
VELTO_SETTINGS_ENUM(KeyboardImplementation)
VELTO_SETTINGS_ENUM(RecordingRetentionPeriod)
VELTO_SETTINGS_ENUM(TranscribeAcceleratorSetting)
VELTO_SETTINGS_ENUM(Theme)
#undef VELTO_SETTINGS_ENUM

Result<LogLevel> log_level_from_json(const Value& v) {
  static constexpr std::array<std::string_view, 5> kNames{"trace", "debug", "info", "warn",
                                                          "error"};
  if (auto s = v.as_string()) {
    std::string lower(*s);
    for (auto& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (lower == kNames[i]) return static_cast<LogLevel>(i);
    }
    return std::unexpected(Error::unknown_variant(*s, kNames));
  }
  if (auto n = v.as_number(); n && n->is_unsigned()) {
    std::uint64_t x = n->unsigned_value();
    if (x >= 1 && x <= 5) return static_cast<LogLevel>(x - 1);
    return std::unexpected(Error::invalid_value(v.describe(), "1-5"));
  }
  return std::unexpected(invalid_type(v, "a string or integer representing log level"));
}

Result<std::optional<std::string>> parse_transcribe_gpu_device(const Value& v) {
  if (v.is_null() || v.is_number()) return std::optional<std::string>{};
  if (auto s = v.as_string()) return std::optional<std::string>(*s);
  return std::unexpected(Error::custom(std::string(kGpuDeviceError)));
}

// ---- Nested records ----------------------------------------------------------------

namespace {

// Reads the members of a record in object or positional form.
//   names: member names in declaration order; required: how many leading
//   members are required; read(i, value) stores member i.
template <class Rec, std::size_t N, class F>
Result<Rec> read_record(const Value& v, std::string_view struct_name,
                        const std::array<std::string_view, N>& names, std::size_t required,
                        Rec rec, F&& read) {
  if (const Object* o = v.as_object()) {
    std::array<bool, N> seen{};
    for (const auto& [key, member] : *o) {
      for (std::size_t i = 0; i < N; ++i) {
        if (names[i] != key) continue;
        if (auto s = read(rec, i, member); !s) return std::unexpected(s.error());
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < required; ++i) {
      if (!seen[i]) return std::unexpected(Error::missing_field(names[i]));
    }
    return rec;
  }
  if (const json::Array* a = v.as_array()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= a->size()) {
        if (i < required) {
          return std::unexpected(Error::invalid_length(
              a->size(), "struct " + std::string(struct_name) + " with " + std::to_string(N) +
                             " elements"));
        }
        break;
      }
      if (auto s = read(rec, i, (*a)[i]); !s) return std::unexpected(s.error());
    }
    if (a->size() > N)
      return std::unexpected(Error::invalid_length(a->size(), "fewer elements in array"));
    return rec;
  }
  return std::unexpected(invalid_type(v, "struct " + std::string(struct_name)));
}

template <class T>
Status assign(T& field, Result<T> r) {
  if (!r) return std::unexpected(r.error());
  field = std::move(*r);
  return {};
}

}  // namespace

Result<ShortcutBinding> binding_from_json_value(const Value& v) {
  static constexpr std::array<std::string_view, 5> kNames{"id", "name", "description",
                                                          "default_binding", "current_binding"};
  return read_record(v, "ShortcutBinding", kNames, 5, ShortcutBinding{},
                     [](ShortcutBinding& b, std::size_t i, const Value& m) -> Status {
                       std::string* fields[] = {&b.id, &b.name, &b.description,
                                                &b.default_binding, &b.current_binding};
                       return assign(*fields[i], read_string(m));
                     });
}

Result<LLMPrompt> prompt_from_json_value(const Value& v) {
  static constexpr std::array<std::string_view, 3> kNames{"id", "name", "prompt"};
  return read_record(v, "LLMPrompt", kNames, 3, LLMPrompt{},
                     [](LLMPrompt& p, std::size_t i, const Value& m) -> Status {
                       std::string* fields[] = {&p.id, &p.name, &p.prompt};
                       return assign(*fields[i], read_string(m));
                     });
}

Result<PostProcessProvider> provider_from_json_value(const Value& v) {
  static constexpr std::array<std::string_view, 7> kNames{
      "id",          "label", "base_url", "allow_base_url_edit", "models_endpoint",
      "supports_structured_output", "api_format"};
  return read_record(v, "PostProcessProvider", kNames, 3, PostProcessProvider{},
                     [](PostProcessProvider& p, std::size_t i, const Value& m) -> Status {
                       switch (i) {
                         case 0: return assign(p.id, read_string(m));
                         case 1: return assign(p.label, read_string(m));
                         case 2: return assign(p.base_url, read_string(m));
                         case 3: return assign(p.allow_base_url_edit, read_bool(m));
                         case 4: return assign(p.models_endpoint, read_optional_string(m));
                         case 5: return assign(p.supports_structured_output, read_bool(m));
                         default:
                           return assign(p.api_format, enum_from_json<PostProcessApiFormat>(m));
                       }
                     });
}

Result<BindingMap> AppSettings::bindings_from_json(const Value& v) {
  const Object* o = v.as_object();
  if (!o) return std::unexpected(invalid_type(v, json::expected::kMap));
  BindingMap out;
  for (const auto& [k, e] : *o) {
    auto b = binding_from_json_value(e);
    if (!b) return std::unexpected(b.error());
    out.insert_or_assign(k, std::move(*b));
  }
  return out;
}

// ---- AppSettings ---------------------------------------------------------------------

const std::array<std::string_view, kFieldCount>& field_names() {
  static constexpr std::array<std::string_view, kFieldCount> kNames{
      "settings_schema_version",
      "bindings",
      "shortcut_activation",
      "hold_threshold_ms",
      "audio_feedback",
      "audio_feedback_volume",
      "sound_theme",
      "start_hidden",
      "autostart_enabled",
      "update_checks_enabled",
      "show_whats_new_on_update",
      "whats_new_last_seen_version",
      "selected_model",
      "onboarding_completed",
      "always_on_microphone",
      "selected_microphone",
      "selected_channel",
      "clamshell_microphone",
      "selected_output_device",
      "translate_to_english",
      "selected_language",
      "spoken_languages",
      "overlay_position",
      "debug_mode",
      "log_level",
      "custom_words",
      "model_unload_timeout",
      "word_correction_threshold",
      "auto_learn_enabled",
      "auto_learn_threshold",
      "format_by_app",
      "history_limit",
      "recording_retention_period",
      "paste_method",
      "clipboard_handling",
      "auto_submit",
      "auto_submit_key",
      "post_process_enabled",
      "post_process_provider_id",
      "post_process_providers",
      "post_process_api_keys",
      "post_process_models",
      "post_process_prompts",
      "post_process_selected_prompt_id",
      "mute_while_recording",
      "append_trailing_space",
      "app_language",
      "theme",
      "experimental_enabled",
      "lazy_stream_close",
      "airpods_mode",
      "keyboard_implementation",
      "show_tray_icon",
      "paste_delay_ms",
      "paste_delay_after_ms",
      "reliable_paste",
      "typing_tool",
      "external_script_path",
      "filler_word_removal_enabled",
      "custom_filler_words",
      "chinese_script",
      "transcribe_accelerator",
      "transcribe_gpu_device",
      "extra_recording_buffer_ms",
      "vad_enabled",
      "vad_backend",
      "long_form_chunking",
      "language_detection",
      "language_detection_window_secs",
      "overlay_style",
  };
  return kNames;
}

std::optional<std::size_t> AppSettings::read_field_name(std::string_view key) {
  const auto& names = field_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  return std::nullopt;
}

namespace {

constexpr std::uint64_t kU16Max = 0xFFFF;
constexpr std::uint64_t kU32Max = 0xFFFFFFFF;
constexpr std::uint64_t kU64Max = ~std::uint64_t{0};

Status read_u32_field(std::uint32_t& f, const Value& v) {
  auto r = read_unsigned(v, kU32Max, json::expected::kU32);
  if (!r) return std::unexpected(r.error());
  f = static_cast<std::uint32_t>(*r);
  return {};
}

Status read_u64_field(std::uint64_t& f, const Value& v, std::string_view expected) {
  auto r = read_unsigned(v, kU64Max, expected);
  if (!r) return std::unexpected(r.error());
  f = *r;
  return {};
}

// Reads member `i` from `v` into `s`.
Status read_field(AppSettings& s, std::size_t i, const Value& v) {
  switch (i) {
    case 0: return read_u32_field(s.settings_schema_version, v);
    case 1: return assign(s.bindings, AppSettings::bindings_from_json(v));
    case 2: return assign(s.shortcut_activation, enum_from_json<ShortcutActivation>(v));
    case 3: return read_u64_field(s.hold_threshold_ms, v, json::expected::kU64);
    case 4: return assign(s.audio_feedback, read_bool(v));
    case 5: return assign(s.audio_feedback_volume, read_f32(v));
    case 6: return assign(s.sound_theme, enum_from_json<SoundTheme>(v));
    case 7: return assign(s.start_hidden, read_bool(v));
    case 8: return assign(s.autostart_enabled, read_bool(v));
    case 9: return assign(s.update_checks_enabled, read_bool(v));
    case 10: return assign(s.show_whats_new_on_update, read_bool(v));
    case 11: return assign(s.whats_new_last_seen_version, read_string(v));
    case 12: return assign(s.selected_model, read_string(v));
    case 13: return assign(s.onboarding_completed, read_bool(v));
    case 14: return assign(s.always_on_microphone, read_bool(v));
    case 15: return assign(s.selected_microphone, read_optional_string(v));
    case 16: {
      if (v.is_null()) {
        s.selected_channel.reset();
        return {};
      }
      auto r = read_unsigned(v, kU16Max, json::expected::kU16);
      if (!r) return std::unexpected(r.error());
      s.selected_channel = static_cast<std::uint16_t>(*r);
      return {};
    }
    case 17: return assign(s.clamshell_microphone, read_optional_string(v));
    case 18: return assign(s.selected_output_device, read_optional_string(v));
    case 19: return assign(s.translate_to_english, read_bool(v));
    case 20: return assign(s.selected_language, read_string(v));
    case 21: return assign(s.spoken_languages, read_string_list(v));
    case 22: return assign(s.overlay_position, enum_from_json<OverlayPosition>(v));
    case 23: return assign(s.debug_mode, read_bool(v));
    case 24: return assign(s.log_level, log_level_from_json(v));
    case 25: return assign(s.custom_words, read_string_list(v));
    case 26: return assign(s.model_unload_timeout, enum_from_json<ModelUnloadTimeout>(v));
    case 27: return assign(s.word_correction_threshold, read_f64(v));
    case 28: return assign(s.auto_learn_enabled, read_bool(v));
    case 29: return read_u32_field(s.auto_learn_threshold, v);
    case 30: return assign(s.format_by_app, read_bool(v));
    case 31: return read_u64_field(s.history_limit, v, json::expected::kUsize);
    case 32:
      return assign(s.recording_retention_period, enum_from_json<RecordingRetentionPeriod>(v));
    case 33: return assign(s.paste_method, enum_from_json<PasteMethod>(v));
    case 34: return assign(s.clipboard_handling, enum_from_json<ClipboardHandling>(v));
    case 35: return assign(s.auto_submit, read_bool(v));
    case 36: return assign(s.auto_submit_key, enum_from_json<AutoSubmitKey>(v));
    case 37: return assign(s.post_process_enabled, read_bool(v));
    case 38: return assign(s.post_process_provider_id, read_string(v));
    case 39:
      return assign(s.post_process_providers,
                    read_record_list<PostProcessProvider>(v, provider_from_json_value));
    case 40: return assign(s.post_process_api_keys, read_string_map<SecretMap>(v));
    case 41: return assign(s.post_process_models, read_string_map<StringMap>(v));
    case 42:
      return assign(s.post_process_prompts, read_record_list<LLMPrompt>(v, prompt_from_json_value));
    case 43: return assign(s.post_process_selected_prompt_id, read_optional_string(v));
    case 44: return assign(s.mute_while_recording, read_bool(v));
    case 45: return assign(s.append_trailing_space, read_bool(v));
    case 46: return assign(s.app_language, read_string(v));
    case 47: return assign(s.theme, enum_from_json<Theme>(v));
    case 48: return assign(s.experimental_enabled, read_bool(v));
    case 49: return assign(s.lazy_stream_close, read_bool(v));
    case 50: return assign(s.airpods_mode, read_bool(v));
    case 51:
      return assign(s.keyboard_implementation, enum_from_json<KeyboardImplementation>(v));
    case 52: return assign(s.show_tray_icon, read_bool(v));
    case 53: return read_u64_field(s.paste_delay_ms, v, json::expected::kU64);
    case 54: return read_u64_field(s.paste_delay_after_ms, v, json::expected::kU64);
    case 55: return assign(s.reliable_paste, read_bool(v));
    case 56: return assign(s.typing_tool, enum_from_json<TypingTool>(v));
    case 57: return assign(s.external_script_path, read_optional_string(v));
    case 58: return assign(s.filler_word_removal_enabled, read_bool(v));
    case 59: return assign(s.custom_filler_words, read_optional_string_list(v));
    case 60: return assign(s.chinese_script, enum_from_json<ChineseScript>(v));
    case 61:
      return assign(s.transcribe_accelerator, enum_from_json<TranscribeAcceleratorSetting>(v));
    case 62: return assign(s.transcribe_gpu_device, parse_transcribe_gpu_device(v));
    case 63: return read_u64_field(s.extra_recording_buffer_ms, v, json::expected::kU64);
    case 64: return assign(s.vad_enabled, read_bool(v));
    case 65: return assign(s.vad_backend, enum_from_json<VadBackend>(v));
    case 66: return assign(s.long_form_chunking, read_bool(v));
    case 67: return assign(s.language_detection, enum_from_json<LanguageDetectionMode>(v));
    case 68: return read_u32_field(s.language_detection_window_secs, v);
    default: return assign(s.overlay_style, enum_from_json<OverlayStyle>(v));
  }
}

// The values a missing member takes: the record's defaults except for three
// members (no bindings, no selected prompt, chinese_script as_transcribed).
AppSettings missing_member_values() {
  AppSettings s;
  s.post_process_providers = default_post_process_providers();
  s.post_process_api_keys = default_post_process_api_keys();
  s.post_process_models = default_post_process_models();
  s.post_process_prompts = default_post_process_prompts();
  s.app_language = system_locale_tag();
  return s;
}

}  // namespace

Result<AppSettings> AppSettings::from_json_object(const Object& o) {
  AppSettings s = missing_member_values();
  std::array<bool, kFieldCount> seen{};
  for (const auto& [key, v] : o) {
    auto idx = read_field_name(key);
    if (!idx) continue;
    if (seen[*idx]) return std::unexpected(Error::duplicate_field(key));
    if (auto r = read_field(s, *idx, v); !r) return std::unexpected(r.error());
    seen[*idx] = true;
  }
  return s;
}

Result<AppSettings> AppSettings::from_json_array(const json::Array& a) {
  AppSettings s = missing_member_values();
  for (std::size_t i = 0; i < kFieldCount && i < a.size(); ++i) {
    if (auto r = read_field(s, i, a[i]); !r) return std::unexpected(r.error());
  }
  if (a.size() > kFieldCount)
    return std::unexpected(Error::invalid_length(a.size(), "fewer elements in array"));
  return s;
}

Result<AppSettings> AppSettings::from_json_value(const Value& v) {
  if (const json::Array* a = v.as_array()) return from_json_array(*a);
  if (const Object* o = v.as_object()) return from_json_object(*o);
  return std::unexpected(invalid_type(v, "struct AppSettings"));
}

Result<AppSettings> AppSettings::from_json_text(std::string_view text) {
  json::Reader r(text);
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != json::Kind::Object) {
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return from_json_value(*v);
  }
  AppSettings s = missing_member_values();
  std::array<bool, kFieldCount> seen{};
  auto walked = json::for_each_member(r, [&](const std::string& key) -> json::Status {
    auto idx = read_field_name(key);
    if (!idx) return r.skip_value();
    if (seen[*idx]) return std::unexpected(r.located(Error::duplicate_field(field_names()[*idx])));
    seen[*idx] = true;
    auto v = r.read_value();
    if (!v) return std::unexpected(v.error());
    if (auto f = read_field(s, *idx, *v); !f) return std::unexpected(r.located(f.error()));
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return s;
}

}  // namespace velto::settings
