#pragma once
// The settings record and its store.
//
// `AppSettings` holds every user setting. It lives as one JSON object under
// the key "settings" of the key-value store file "settings_store.json" and is
// never cached: every reader calls `get_settings()` and every change is a
// read-modify-write of the whole record. Changes go through `update(fn)`,
// which holds one process-wide settings mutex across the load, the change and
// the write, so concurrent changes are never lost; loads that write a
// repaired or migrated record back hold the same mutex.
//
// Stored form: `to_json` (a document value, members sorted by key, 32-bit
// floats widened to 64 bits). Reply form for the web interface:
// `to_reply_json` (compact text, declaration order, 32-bit floats in their
// shortest form). API keys are stored protected ("dpapi:" + hex, see
// platform/dpapi); a stored clear key is still read and is protected at the
// next write. The reply form carries the clear keys; the diagnostic form of
// `SecretMap` shows "[REDACTED]" for every key.
//
// Data safety: before the store is replaced by the defaults, or a salvaging
// write drops a member, the original file is copied once beside it:
// "settings_store.json.bak", or when that is taken
// "settings_store.json.<n>.bak" (the store never writes over a copy; see
// platform/shell/store), and the log names the copy. A stored value that is
// not an object (the positional array form included) counts as damaged. A store that cannot be
// read because of an I/O error is never written: the program then runs on
// the default record in memory and logs an error. A change that cannot be
// written (the store cannot be read, the disk is full, ...) is refused with
// its reason and changes nothing; whether the settings can be saved is told
// to the save-state listener (the program's notice). A record that a load
// repaired or migrated and could not write back is not tried again by the
// loads after it, only by the next change (or once the store holds
// something else). A file that took the settings file's place while the
// program ran (a named pipe, a file its owner may not read and write) is
// replaced by the next write, and the log says so once.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "data_folder/data_folder.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"
#include "json/wire_enums.hpp"
#include "utils/inputs.hpp"

namespace velto::dpapi {
class Protector;
}

namespace velto::settings {

inline constexpr std::string_view kLogTarget = "velto_app_lib::settings";
inline constexpr std::string_view kStoreFileName = data_folder::kSettingsStore;
inline constexpr std::string_view kStoreKey = "settings";
inline constexpr std::uint32_t kCurrentSchemaVersion = 6;
inline constexpr std::string_view kProgramVersion = "0.3.0";
inline constexpr std::size_t kFieldCount = 70;

// ---- Records ----------------------------------------------------------------

struct ShortcutBinding {
  std::string id;
  std::string name;
  std::string description;
  std::string default_binding;
  std::string current_binding;
  friend bool operator==(const ShortcutBinding&, const ShortcutBinding&) = default;
};

struct LLMPrompt {
  std::string id;
  std::string name;
  std::string prompt;
  friend bool operator==(const LLMPrompt&, const LLMPrompt&) = default;
};

struct PostProcessProvider {
  std::string id;
  std::string label;
  std::string base_url;
  bool allow_base_url_edit = false;
  std::optional<std::string> models_endpoint;
  bool supports_structured_output = false;
  PostProcessApiFormat api_format = PostProcessApiFormat::Openai;
  friend bool operator==(const PostProcessProvider&, const PostProcessProvider&) = default;
};

// Provider id -> API key. Its diagnostic (fmt) form hides every key.
class SecretMap : public std::map<std::string, std::string, std::less<>> {
 public:
  using std::map<std::string, std::string, std::less<>>::map;
};

using BindingMap = std::map<std::string, ShortcutBinding, std::less<>>;
using StringMap = std::map<std::string, std::string, std::less<>>;

struct AppSettings {
  std::uint32_t settings_schema_version = kCurrentSchemaVersion;               // 0
  BindingMap bindings;                                                        // 1
  ShortcutActivation shortcut_activation = ShortcutActivation::HoldOrToggle;  // 2
  std::uint64_t hold_threshold_ms = 300;                                      // 3
  bool audio_feedback = false;                                                // 4
  float audio_feedback_volume = 1.0f;                                         // 5
  SoundTheme sound_theme = SoundTheme::Marimba;                               // 6
  bool start_hidden = false;                                                  // 7
  bool autostart_enabled = false;                                             // 8
  bool update_checks_enabled = true;                                          // 9
  bool show_whats_new_on_update = true;                                       // 10
  std::string whats_new_last_seen_version{kProgramVersion};                   // 11
  std::string selected_model;                                                 // 12
  bool onboarding_completed = false;                                          // 13
  bool always_on_microphone = false;                                          // 14
  std::optional<std::string> selected_microphone;                             // 15
  std::optional<std::uint16_t> selected_channel;                              // 16
  std::optional<std::string> clamshell_microphone;                            // 17
  std::optional<std::string> selected_output_device;                          // 18
  bool translate_to_english = false;                                          // 19
  std::string selected_language = "auto";                                     // 20
  std::vector<std::string> spoken_languages;                                  // 21
  OverlayPosition overlay_position = OverlayPosition::Bottom;                 // 22
  bool debug_mode = false;                                                    // 23
  LogLevel log_level = LogLevel::Debug;                                       // 24
  std::vector<std::string> custom_words;                                      // 25
  ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::Hour24;       // 26
  double word_correction_threshold = 0.18;                                    // 27
  bool auto_learn_enabled = true;                                             // 28
  std::uint32_t auto_learn_threshold = 3;                                     // 29
  bool format_by_app = true;                                                  // 30
  std::uint64_t history_limit = 5;                                            // 31
  RecordingRetentionPeriod recording_retention_period =
      RecordingRetentionPeriod::PreserveLimit;                                // 32
  PasteMethod paste_method = PasteMethod::CtrlV;                              // 33
  ClipboardHandling clipboard_handling = ClipboardHandling::DontModify;       // 34
  bool auto_submit = false;                                                   // 35
  AutoSubmitKey auto_submit_key = AutoSubmitKey::Enter;                       // 36
  bool post_process_enabled = true;                                           // 37
  std::string post_process_provider_id = "quibquibquib";                      // 38
  std::vector<PostProcessProvider> post_process_providers;                    // 39
  SecretMap post_process_api_keys;                                            // 40
  StringMap post_process_models;                                              // 41
  std::vector<LLMPrompt> post_process_prompts;                                // 42
  std::optional<std::string> post_process_selected_prompt_id;                 // 43
  bool mute_while_recording = false;                                          // 44
  bool append_trailing_space = false;                                         // 45
  std::string app_language;                                                   // 46
  Theme theme = Theme::System;                                                // 47
  bool experimental_enabled = false;                                          // 48
  bool lazy_stream_close = false;                                             // 49
  bool airpods_mode = false;                                                  // 50
  KeyboardImplementation keyboard_implementation = KeyboardImplementation::VeltoKeys;  // 51
  bool show_tray_icon = true;                                                 // 52
  std::uint64_t paste_delay_ms = 60;                                          // 53
  std::uint64_t paste_delay_after_ms = 60;                                    // 54
  bool reliable_paste = false;                                                // 55
  TypingTool typing_tool = TypingTool::Auto;                                  // 56
  std::optional<std::string> external_script_path;                            // 57
  bool filler_word_removal_enabled = true;                                    // 58
  std::optional<std::vector<std::string>> custom_filler_words;                // 59
  ChineseScript chinese_script = ChineseScript::AsTranscribed;                // 60
  TranscribeAcceleratorSetting transcribe_accelerator = TranscribeAcceleratorSetting::Auto;  // 61
  std::optional<std::string> transcribe_gpu_device;                           // 62
  std::uint64_t extra_recording_buffer_ms = 0;                                // 63
  bool vad_enabled = true;                                                    // 64
  VadBackend vad_backend = VadBackend::Silero;                                // 65
  bool long_form_chunking = true;                                             // 66
  LanguageDetectionMode language_detection = LanguageDetectionMode::WhenNeeded;  // 67
  std::uint32_t language_detection_window_secs = 5;                           // 68
  OverlayStyle overlay_style = OverlayStyle::Live;                            // 69

  // Seconds of speech the language detector hears, clamped to 1..=30 s, in
  // 16 kHz samples.
  std::size_t language_detection_window_samples() const;

  // ---- JSON (all through the field table at the end of this header) ----
  // Object -> key-by-key reader, array -> positional reader, anything else
  // fails with "invalid type: <found>, expected struct AppSettings".
  // A missing member takes its value from missing_member_values().
  static json::Result<AppSettings> from_json_value(const json::Value& v);
  static json::Result<AppSettings> from_json_object(const json::Object& o);
  static json::Result<AppSettings> from_json_array(const json::Array& a);
  // From JSON text: as from_json_value, and a known key given twice in the
  // object fails with "duplicate field `<key>`" (errors carry positions).
  static json::Result<AppSettings> from_json_text(std::string_view text);
  // Member index (0..69, declaration order) of an exact key, or nothing.
  static std::optional<std::size_t> read_field_name(std::string_view key);
  static json::Result<BindingMap> bindings_from_json(const json::Value& v);

  // Stored form: an object value with all 70 members (sorted by key).
  json::Value to_json() const;
  // Reply form: compact text, all 70 members in declaration order.
  std::string to_reply_json() const;

  friend bool operator==(const AppSettings&, const AppSettings&);
};

// The 70 member names in declaration order.
const std::array<std::string_view, kFieldCount>& field_names();

// ---- Nested record JSON ---------------------------------------------------------

json::Result<ShortcutBinding> binding_from_json_value(const json::Value& v);
json::Result<LLMPrompt> prompt_from_json_value(const json::Value& v);
json::Result<PostProcessProvider> provider_from_json_value(const json::Value& v);
json::Value to_json_value(const ShortcutBinding& b);
json::Value to_json_value(const LLMPrompt& p);
json::Value to_json_value(const PostProcessProvider& p);
// Compact text appended to `out`, members in declaration order.
void to_json(const ShortcutBinding& b, std::string& out);
void to_json(const LLMPrompt& p, std::string& out);
void to_json(const PostProcessProvider& p, std::string& out);

// ---- Lenient readers of single members ----------------------------------------------

// A name in any letter case or an integer 1..=5 (1 trace ... 5 error).
json::Result<LogLevel> log_level_from_json(const json::Value& v);
// null and any number give nothing; a string gives itself; anything else
// fails with "transcribe GPU device must be a string, integer, or null".
json::Result<std::optional<std::string>> parse_transcribe_gpu_device(const json::Value& v);
inline constexpr std::string_view kGpuDeviceError =
    "transcribe GPU device must be a string, integer, or null";

// ---- Defaults ----------------------------------------------------------------------

AppSettings get_default_settings();
// What a member missing from a stored record takes: the defaults, except
// that there are no bindings, no selected prompt and chinese_script is
// as_transcribed.
AppSettings missing_member_values();
std::vector<PostProcessProvider> default_post_process_providers();
SecretMap default_post_process_api_keys();
StringMap default_post_process_models();
std::vector<LLMPrompt> default_post_process_prompts();
LLMPrompt default_zh_tw_cleanup_prompt();
BindingMap default_bindings();
std::string default_post_process_provider_id();
std::string default_whats_new_version();
std::string default_selected_language();
// The OS's first preferred UI language with "_" replaced by "-", or "en".
std::string system_locale_tag();
// The default chinese_script: the first OS preferred language that names a
// script, else as_transcribed.
ChineseScript default_chinese_script();

// ---- Languages -------------------------------------------------------------------------

// The Chinese script a locale tag implies, or nothing ("zh-HK" ->
// traditional_hk, "zh_TW" -> traditional_tw, "zh" -> simplified, "en-US" -> none).
std::optional<ChineseScript> chinese_script_for_locale(std::string_view tag);
// Lower-cased primary subtag; "iw", "jw", "no", "tl" become "he", "jv", "nb", "fil".
std::string normalize_language_code(std::string_view tag);

// Where the settings learn about the system. The program installs its own
// at start, before the settings are first read. Without one (tools and
// tests of this module) both language lists are the system layer's preferred
// languages of the process environment (platform::system::preferred_languages,
// the one rule the program reads them by) and every code counts as known.
struct Environment {
  // The user's preferred UI languages, queried on every call.
  utils::Required<std::function<std::vector<std::string>()>> preferred_ui_languages;
  // The OS preferred-language list, read once and then kept.
  utils::Required<std::function<std::vector<std::string>()>> os_preferred_languages;
  // Whether the model catalog lists a language code.
  utils::Required<std::function<bool(std::string_view code)>> known_language_code;

  utils::InputStates inputs() const {
    return {utils::input("preferred_ui_languages", preferred_ui_languages),
            utils::input("os_preferred_languages", os_preferred_languages),
            utils::input("known_language_code", known_language_code)};
  }
};
// Installs an environment (start-up wiring, tests); forgets the kept list. A
// required input left empty throws utils::MissingInput.
void set_environment(Environment env);
// Goes back to the process environment (tests); forgets the kept list.
void clear_environment();
// The inputs of the installed environment; every one unfilled while none is
// installed.
utils::InputStates environment_inputs();
// The kept OS preferred-language list.
std::vector<std::string> os_preferred_languages();
// Reduces candidate tags to known primary codes, first occurrence kept, "en"
// appended when missing.
std::vector<std::string> spoken_language_codes(const std::vector<std::string>& candidates);

// ---- Store ------------------------------------------------------------------------------

// Where the store file lives. Until set: "settings_store.json" in the key-value
// store's directory (shell::store_directory(), the application's data folder).
// A relative path is placed in that directory too.
void set_store_path(std::filesystem::path path);
std::filesystem::path store_path();
// The protector of stored API keys (default: the process-wide one).
void set_protector(std::shared_ptr<dpapi::Protector> protector);
// Starts fetching the protector's key (off the calling thread when it may
// wait on a service) when the stored settings hold sealed API keys, so that
// it is at hand when the settings need it; otherwise the key is first
// fetched when a key is entered. Whenever it is fetched, the log says once
// (a warning) when the key file keeps it because the Secret Service refused
// to give it, did not answer, or did not store it.
//
// API keys are sealed and opened without waiting for that key: while it is
// still on its way, a stored key it would open reads as empty and is written
// back as stored, and a key entered then is kept in memory (and read back
// from there) while the file keeps what it held for that provider; it is
// written sealed as soon as the key is at hand. A key is never written in
// clear; one that cannot be sealed because no key can be had is reported as
// a reason the settings cannot be saved.
void prepare_protection();

// How long the program's end waits for the data protection key when API
// keys wait for it.
inline constexpr std::chrono::milliseconds kKeyWaitAtEnd{2000};
// For the program's orderly end (after its event loop): API keys entered
// while the data protection key was on its way, kept in memory so far, are
// written sealed before the process ends. The key is waited for at most
// `bound`; when it has not come by then (a Secret Service that does not
// answer), the keys are sealed with the key file's key (made when there is
// none), the key the program takes once the service counts as absent, so
// that the next start opens them whichever place answers then. Never
// written in clear: with no key to be had they are not written, and the log
// says so. The log names each provider whose key was written, never a key.
// Returns at once when no key waits.
void store_pending_keys_at_exit(std::chrono::milliseconds bound = kKeyWaitAtEnd);

// Loads the record: repairs, migrates, merges the default bindings, re-syncs
// the built-in providers and writes the result back when anything changed.
// Never fails for bad stored data.
AppSettings get_settings();
// Replaces the stored record; the reason when it cannot be written ("The
// settings cannot be saved: " and the store's text, which names the file).
std::expected<void, std::string> write_settings(AppSettings settings);
// Read-modify-write under the settings mutex; returns the record written, or
// the reason it could not be written (nothing changed then).
std::expected<AppSettings, std::string> update(const std::function<void(AppSettings&)>& change);
// Whether the settings can be saved: `listener` gets none while they can and
// the reason while they cannot, at once with the current state and then at
// every change (under the settings mutex: it must not read or change the
// settings).
void set_save_state_listener(std::function<void(const std::optional<std::string>&)> listener);

// The applied migrations on their own (exposed for tests): `stored` is the
// stored object, or nullptr when there is no usable stored object. Returns
// whether anything was flagged.
bool apply_settings_migrations(AppSettings& settings, const json::Object* stored);

// For reset_binding: the stored default_binding of `id`, or the error
// "Binding with id '<id>' not found".
std::expected<std::string, std::string> binding_for_reset(std::string_view id);

}  // namespace velto::settings

// ---- Field tables ----------------------------------------------------------------------
//
// The one description of each record: it drives the document reader (the
// stored object or the positional array), the stored form, the reply text
// and the member names. Members whose readers are more forgiving than their
// type's, or that keep older names, name their own rule.

namespace velto::settings {

// history_limit: an entry count, "usize" in messages.
struct CountCodec : json::Codec<std::uint64_t> {
  static json::Result<std::uint64_t> from_value(const json::Value& v) {
    return json::unsigned_from_value(v, std::numeric_limits<std::uint64_t>::max(), json::expected::kUsize);
  }
};

// log_level: its name in any letter case, or 1..=5.
struct LogLevelCodec : json::Codec<LogLevel> {
  static json::Result<LogLevel> from_value(const json::Value& v) { return log_level_from_json(v); }
};

// transcribe_gpu_device: a number (an older form) reads as nothing.
struct GpuDeviceCodec : json::Codec<std::optional<std::string>> {
  static json::Result<std::optional<std::string>> from_value(const json::Value& v) {
    return parse_transcribe_gpu_device(v);
  }
};

// Enumerations that still accept an older name on reading (never written).
template <class E>
struct EnumAliases;
template <>
struct EnumAliases<ChineseScript> {
  // In the order the unknown-name message lists them.
  static constexpr std::array<std::string_view, 5> accepted{"as_transcribed", "simplified", "traditional",
                                                            "traditional_tw", "traditional_hk"};
  static constexpr std::array<std::pair<std::string_view, ChineseScript>, 1> aliases{
      {{"traditional", ChineseScript::TraditionalTw}}};
};
template <>
struct EnumAliases<OverlayPosition> {
  static constexpr std::array<std::string_view, 3> accepted{"top", "bottom", "none"};
  static constexpr std::array<std::pair<std::string_view, OverlayPosition>, 1> aliases{
      {{"none", OverlayPosition::Bottom}}};
};

// A wire name or one of the enumeration's read aliases.
template <class E>
std::optional<E> aliased_from_name(std::string_view name) {
  for (const auto& [alias, e] : EnumAliases<E>::aliases)
    if (alias == name) return e;
  return json::from_wire_name<E>(name);
}

template <class E>
struct AliasedEnumCodec : json::Codec<E> {
  static json::Result<E> from_value(const json::Value& v) {
    auto name = json::variant_name_from_value(v);
    if (!name) return std::unexpected(std::move(name).error());
    if (auto e = aliased_from_name<E>(*name)) return *e;
    return std::unexpected(json::Error::unknown_variant(*name, EnumAliases<E>::accepted));
  }
};

}  // namespace velto::settings

namespace velto::json {

template <>
struct Fields<settings::ShortcutBinding> {
  using R = settings::ShortcutBinding;
  static constexpr auto table =
      record<R>("ShortcutBinding", required("id", &R::id), required("name", &R::name),
                required("description", &R::description), required("default_binding", &R::default_binding),
                required("current_binding", &R::current_binding));
};

template <>
struct Fields<settings::LLMPrompt> {
  using R = settings::LLMPrompt;
  static constexpr auto table =
      record<R>("LLMPrompt", required("id", &R::id), required("name", &R::name), required("prompt", &R::prompt));
};

template <>
struct Fields<settings::PostProcessProvider> {
  using R = settings::PostProcessProvider;
  static constexpr auto table = record<R>(
      "PostProcessProvider", required("id", &R::id), required("label", &R::label),
      required("base_url", &R::base_url), field("allow_base_url_edit", &R::allow_base_url_edit),
      field("models_endpoint", &R::models_endpoint),
      field("supports_structured_output", &R::supports_structured_output), field("api_format", &R::api_format));
};

// Every member may be missing (see missing_member_values).
template <>
struct Fields<settings::AppSettings> {
  using R = settings::AppSettings;
  static constexpr auto table = record<R>(
      "AppSettings",
      field("settings_schema_version", &R::settings_schema_version)
          .documented(
              " Internal schema marker for the one-time migrations. A fresh install starts at the\n"
              " current version; a stored object that lacks the key is treated as version 0 and\n"
              " migrated forward."),
      field("bindings", &R::bindings)
          .documented(
              " The shortcut bindings by id (`transcribe`, `transcribe_with_post_process`, `cancel`, ...).\n"
              " Defaults to empty on a partial store; the load path merges in the default binding\n"
              " for every missing id before the settings are used."),
      field("shortcut_activation", &R::shortcut_activation)
          .documented(
              " How the dictation shortcut starts and stops recording. Replaces the boolean\n"
              " `push_to_talk` of versions before 0.10; a stored object without this key gets it from\n"
              " that boolean in `apply_settings_migrations`."),
      field("hold_threshold_ms", &R::hold_threshold_ms)
          .documented(
              " Hold-or-toggle mode only: a press held at least this many milliseconds is\n"
              " push-to-talk; a shorter press is a tap that locks the recording on."),
      field("audio_feedback", &R::audio_feedback),
      field("audio_feedback_volume", &R::audio_feedback_volume),
      field("sound_theme", &R::sound_theme),
      field("start_hidden", &R::start_hidden),
      field("autostart_enabled", &R::autostart_enabled),
      field("update_checks_enabled", &R::update_checks_enabled),
      field("show_whats_new_on_update", &R::show_whats_new_on_update),
      field("whats_new_last_seen_version", &R::whats_new_last_seen_version)
          .documented(
              " The version whose What's New the user has already seen. A fresh install takes the\n"
              " current version (nothing is new to it); users upgrading from before this key existed\n"
              " get it blanked by the migration, so they see the current release's notes\n"
              " (`apply_settings_migrations`)."),
      field("selected_model", &R::selected_model),
      field("onboarding_completed", &R::onboarding_completed),
      field("always_on_microphone", &R::always_on_microphone),
      field("selected_microphone", &R::selected_microphone),
      field("selected_channel", &R::selected_channel)
          .documented(
              " Which input channel of the selected microphone is recorded; `None` records the\n"
              " average of all channels."),
      field("clamshell_microphone", &R::clamshell_microphone),
      field("selected_output_device", &R::selected_output_device),
      field("translate_to_english", &R::translate_to_english),
      field("selected_language", &R::selected_language),
      field("spoken_languages", &R::spoken_languages)
          .documented(
              " Every language the person dictates in, as language codes (\"en\", \"zh\"), picked\n"
              " during onboarding; empty until then."),
      custom<settings::AliasedEnumCodec<OverlayPosition>>("overlay_position", &R::overlay_position),
      field("debug_mode", &R::debug_mode),
      custom<settings::LogLevelCodec>("log_level", &R::log_level),
      field("custom_words", &R::custom_words),
      field("model_unload_timeout", &R::model_unload_timeout),
      field("word_correction_threshold", &R::word_correction_threshold),
      field("auto_learn_enabled", &R::auto_learn_enabled)
          .documented(
              " Auto-learn: learn the words that are often misrecognised from the corrections the\n"
              " user makes by hand (the `auto_learn` module)."),
      field("auto_learn_threshold", &R::auto_learn_threshold)
          .documented(
              " How many times the same correction must be seen before the word is added to the\n"
              " custom words."),
      field("format_by_app", &R::format_by_app)
          .documented(
              " Text tidying by the language model adapts its formatting to the application in use\n"
              " (the per-application context)."),
      custom<settings::CountCodec>("history_limit", &R::history_limit),
      field("recording_retention_period", &R::recording_retention_period),
      field("paste_method", &R::paste_method),
      field("clipboard_handling", &R::clipboard_handling),
      field("auto_submit", &R::auto_submit),
      field("auto_submit_key", &R::auto_submit_key),
      field("post_process_enabled", &R::post_process_enabled),
      field("post_process_provider_id", &R::post_process_provider_id),
      field("post_process_providers", &R::post_process_providers),
      field("post_process_api_keys", &R::post_process_api_keys),
      field("post_process_models", &R::post_process_models),
      field("post_process_prompts", &R::post_process_prompts),
      field("post_process_selected_prompt_id", &R::post_process_selected_prompt_id),
      field("mute_while_recording", &R::mute_while_recording),
      field("append_trailing_space", &R::append_trailing_space),
      field("app_language", &R::app_language),
      field("theme", &R::theme),
      field("experimental_enabled", &R::experimental_enabled),
      field("lazy_stream_close", &R::lazy_stream_close),
      field("airpods_mode", &R::airpods_mode)
          .documented(
              " Experimental, macOS only: while recording, move a Bluetooth headset (AirPods) to this\n"
              " Mac, so that its microphone does not return silence while another Apple device plays\n"
              " through it."),
      field("keyboard_implementation", &R::keyboard_implementation),
      field("show_tray_icon", &R::show_tray_icon),
      field("paste_delay_ms", &R::paste_delay_ms),
      field("paste_delay_after_ms", &R::paste_delay_after_ms),
      field("reliable_paste", &R::reliable_paste)
          .documented(
              " Debug-gated (\"beta\") receipt-sequenced paste: the clipboard is restored only after the\n"
              " target application has actually read the transcript, instead of after a fixed delay\n"
              " (the `paste_tx` module); macOS and Windows only."),
      field("typing_tool", &R::typing_tool),
      field("external_script_path", &R::external_script_path),
      field("filler_word_removal_enabled", &R::filler_word_removal_enabled),
      field("custom_filler_words", &R::custom_filler_words),
      custom<settings::AliasedEnumCodec<ChineseScript>>("chinese_script", &R::chinese_script)
          .documented(
              " Script of Chinese output. A fresh install takes it from the OS locale; existing stores\n"
              " are migrated in `apply_settings_migrations`."),
      field("transcribe_accelerator", &R::transcribe_accelerator),
      custom<settings::GpuDeviceCodec>("transcribe_gpu_device", &R::transcribe_gpu_device)
          .documented(
              " Stable selector of the engine's GPU device: derived from the back end's `device_id`\n"
              " where one exists (or from its name for back ends such as Metal), never from the\n"
              " process-local index in the device registry."),
      field("extra_recording_buffer_ms", &R::extra_recording_buffer_ms),
      field("vad_enabled", &R::vad_enabled),
      field("vad_backend", &R::vad_backend)
          .documented(
              " Experimental choice of the detector implementation; Silero stays the stable default."),
      field("long_form_chunking", &R::long_form_chunking)
          .documented(
              " Decode long audio in chunks cut at pauses, for models whose accuracy degrades on long\n"
              " audio. Independent of `vad_enabled`, which only decides whether silence is dropped\n"
              " from recordings."),
      field("language_detection", &R::language_detection),
      field("language_detection_window_secs", &R::language_detection_window_secs)
          .documented(
              " Seconds of speech the language detector hears (a debug setting). Consumers read it\n"
              " through `language_detection_window_samples`, which clamps it; the reply carries the\n"
              " stored value unclamped."),
      field("overlay_style", &R::overlay_style)
          .documented(
              " Which recording overlay is shown: none, minimal or live. Streaming is not gated by it\n"
              " (that follows the model's capability). Migrated from the old `overlay_position`\n"
              " (position `none` becomes style `none`)."));
  static_assert(decltype(table)::size == settings::kFieldCount);
};

}  // namespace velto::json

template <>
struct fmt::formatter<velto::settings::SecretMap> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const velto::settings::SecretMap& m, Ctx& ctx) const {
    std::string s = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) s += ", ";
      first = false;
      s += k;
      s += ": [REDACTED]";
    }
    s += "}";
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
