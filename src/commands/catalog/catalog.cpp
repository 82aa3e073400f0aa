/*
 * Holds a fixed table of the interface's commands and turns it into descriptors with names,
 * argument types, result types and docs. The table is written in small type shapes that need no
 * registry; command_catalog walks it in order, and resolve turns each shape into a real data type,
 * registering named types in the caller's registry on the way. describe_command then pairs
 * argument names with types by position and settles the result. ipc_key stands apart from that
 * path: it converts a declared name to its camel-case key, and the descriptors built here keep the
 * declared names.
 */
#include "commands/catalog/catalog.hpp"

#include <cctype>
#include <optional>
#include <stdexcept>

namespace velto::app {

namespace {

using bindings::DataType;
using Kind = bindings::DataType::Kind;

// Type shapes as the catalog table writes them; references are registered
// when the description is built.
struct TypeSpec {
  // Decides which of the two fields below count: `name` is read only for Reference, `element` only
  // for List and Nullable. For the remaining kinds both stay empty and the kind alone describes
  // the type.
  Kind kind = Kind::Text;
  std::string name;                // Reference
  // Holds exactly one shape when it is used at all. It is a vector because a struct cannot contain
  // itself by value, while a vector of the still incomplete type is allowed; this is what lets
  // shapes nest, as in a list of nullable texts.
  std::vector<TypeSpec> element;   // List, Nullable
};

// Short builders that keep the rows of the table readable. They fill TypeSpec by position (kind,
// name, element), so reordering its fields means changing these too. None of them touches a type
// registry, which is why the table can be built before one exists.
struct T {
  static TypeSpec string() { return {Kind::Text, {}, {}}; }
  static TypeSpec boolean() { return {Kind::Bool, {}, {}}; }
  static TypeSpec i64() { return {Kind::I64, {}, {}}; }
  static TypeSpec u16() { return {Kind::U16, {}, {}}; }
  static TypeSpec u32() { return {Kind::U32, {}, {}}; }
  static TypeSpec u64() { return {Kind::U64, {}, {}}; }
  static TypeSpec size() { return {Kind::Size, {}, {}}; }
  static TypeSpec f32() { return {Kind::F32, {}, {}}; }
  static TypeSpec f64() { return {Kind::F64, {}, {}}; }
  // The empty tuple, used where a command succeeds without a value; resolve maps this kind to the
  // unit type and looks at no elements.
  static TypeSpec unit() { return {Kind::Tuple, {}, {}}; }
  // The name is not checked here. A misspelt one goes unnoticed until command_catalog resolves the
  // row, where reference_to throws.
  static TypeSpec ref(std::string name) { return {Kind::Reference, std::move(name), {}}; }
  // The inner braces make a vector of one element, the place where resolve looks for it.
  // T::list(T::string()) is thus a List shape holding one Text shape.
  static TypeSpec list(TypeSpec e) { return {Kind::List, {}, {std::move(e)}}; }
  // Wraps the shape in the same way as a list; only the kind differs. For example,
  // T::nullable(T::u16()) describes the channel argument of set_selected_channel, which may be
  // null or a 16-bit number.
  static TypeSpec nullable(TypeSpec e) { return {Kind::Nullable, {}, {std::move(e)}}; }
};

// What a command answers. A command without a result and a command that succeeds with nothing are
// different cases: cancel_operation is Absent, while suspend_all_bindings is Fallible with a unit
// value, so its descriptor also carries an error type.
struct ResultSpec {
  enum class Form { Absent, Plain, Fallible } form = Form::Absent;
  // Counts only for Plain and Fallible. For Absent it is never resolved, since describe_command
  // sets the unit value by itself.
  TypeSpec value;
};

// Builders for the result column. `plain` is for commands whose descriptor has no error type,
// `fallible` for those that may answer with an error text instead of the value; the caller gives
// only the success type, because the error type is the same for all fallible commands.
struct R {
  static ResultSpec absent() { return {ResultSpec::Form::Absent, T::unit()}; }
  static ResultSpec plain(TypeSpec t) { return {ResultSpec::Form::Plain, std::move(t)}; }
  static ResultSpec fallible(TypeSpec t) { return {ResultSpec::Form::Fallible, std::move(t)}; }
};

// One row of the table. Rows are written as plain brace lists, so the order of these fields is the
// order of the columns, and a new field in the middle would shift the meaning of the values after
// it.
struct Entry {
  const char* name;
  // Copied unchanged into the descriptor; nothing in this file runs a command or picks a thread by
  // it.
  bool asynchronous;
  // A vector of pairs and not a map, because the declaration order has to survive: names and types
  // are matched by position later on. The application handle is not listed, as command_catalog
  // puts it in front itself.
  std::vector<std::pair<std::string, TypeSpec>> arguments;
  ResultSpec result;
  // Becomes a std::string in the descriptor, so it must not be null; a command without docs has an
  // empty literal. The texts in the table start with a space, which is passed on as it stands.
  const char* docs;
};

// The reference to the command type named `name`, registered on first use.
// Every name of the table is one of the commands' types; another one is a
// fault of the table.
bindings::TypeReference reference_to(const std::string& name, ipc::types::TypeRegistry& types) {
  std::optional<bindings::TypeReference> found;
  // Visits the list of command types at compile time, calling the lambda once for each type U. The
  // name is known only at run time, so each type's registered name is compared with it in turn.
  // The walk cannot be left early; once `found` is set, the remaining calls do nothing.
  ipc::for_each_type_in(ipc::CommandTypes{}, [&]<class U>() {
    // The order of the conditions matters: type_reference runs only for the first type whose name
    // matches, so looking up one name does not register the types passed on the way.
    if (!found && ipc::registered_name<U>() == name) found = *ipc::type_reference<U>(types).reference;
  });
  // Not caught in this file: one wrong name in the table makes command_catalog throw and give no
  // catalog at all, instead of one that lacks a command. A type newly used in the table must
  // therefore also be in ipc::CommandTypes.
  if (!found) throw std::logic_error("the command catalog names an unknown type: " + name);
  return *found;
}

// Turns a shape into a data type from the inside out. For the result of get_available_models, a
// list of references to ModelInfo, the List case calls resolve on its element, the Reference case
// looks up and registers ModelInfo, and the reference that comes back is wrapped in a list type.
// The recursion is as deep as the shape is nested.
DataType resolve(const TypeSpec& t, ipc::types::TypeRegistry& types) {
  switch (t.kind) {
    case Kind::Reference: return DataType::ref(reference_to(t.name, types));
    // `at` throws std::out_of_range for a list shape without an element; shapes made by T::list
    // have one.
    case Kind::List: return DataType::list(resolve(t.element.at(0), types));
    case Kind::Nullable: return DataType::nullable(resolve(t.element.at(0), types));
    case Kind::Tuple: return DataType::unit();
    // Takes the kinds that need no more than their tag: text, boolean and the numbers. A new kind
    // that carries a name or an element needs a case of its own above, or that part would be
    // dropped here without notice.
    default: return DataType::primitive(t.kind);
  }
}

// The table is built on the first call and kept until the process ends; the language makes that
// first build happen once even if several threads arrive together. Callers get a reference to the
// same constant table, so it can be walked repeatedly at no further cost.
const std::vector<Entry>& entries() {
  // Columns: name, asynchronous, arguments in declaration order, result, docs. The row of
  // get_history_entries reads: asynchronous, a nullable 64-bit `cursor` and a nullable `limit` of
  // kind Size, answering PaginatedHistory or an error text. The order of the rows is the order of
  // the finished catalog. Argument names stay in their declared snake-case form.
  static const std::vector<Entry> table = {
      {"change_binding", false, {{"id", T::string()}, {"binding", T::string()}}, R::fallible(T::ref("BindingResponse")), ""},
      {"reset_binding", false, {{"id", T::string()}}, R::fallible(T::ref("BindingResponse")), ""},
      {"change_shortcut_activation_setting", false, {{"activation", T::ref("ShortcutActivation")}}, R::fallible(T::unit()), ""},
      {"change_hold_threshold_ms_setting", false, {{"ms", T::u64()}}, R::fallible(T::unit()), ""},
      {"change_audio_feedback_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_audio_feedback_volume_setting", false, {{"volume", T::f32()}}, R::fallible(T::unit()), ""},
      {"change_sound_theme_setting", false, {{"theme", T::string()}}, R::fallible(T::unit()), ""},
      {"change_theme_setting", false, {{"theme", T::string()}}, R::fallible(T::unit()), ""},
      {"change_start_hidden_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_autostart_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_translate_to_english_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_selected_language_setting", false, {{"language", T::string()}}, R::fallible(T::unit()), ""},
      {"change_spoken_languages_setting", false, {{"languages", T::list(T::string())}}, R::fallible(T::unit()), ""},
      {"change_overlay_position_setting", false, {{"position", T::string()}}, R::fallible(T::unit()), ""},
      {"change_overlay_style_setting", false, {{"style", T::string()}}, R::fallible(T::unit()), ""},
      {"change_debug_mode_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_word_correction_threshold_setting", false, {{"threshold", T::f64()}}, R::fallible(T::unit()), ""},
      {"quib_cloud_status", true, {}, R::fallible(T::ref("CloudStatus")), ""},
      {"quib_cloud_login", true, {}, R::fallible(T::ref("LoginStarted")), " Starts browser sign-in: opens the sign-in page in the browser, waits on this computer (loopback listener) for the browser to send the code back, then exchanges the code for the account session."},
      {"quib_cloud_cancel_login", false, {}, R::absent(), ""},
      {"quib_cloud_logout", true, {}, R::fallible(T::unit()), ""},
      {"quib_cloud_refresh_words", true, {}, R::fallible(T::unit()), " Called when the window opens: downloads the cloud words when signed in."},
      {"quib_cloud_set_nickname", true, {{"nickname", T::string()}}, R::fallible(T::nullable(T::string())), " Sets the nickname; an empty string clears it; an invalid one gives \"bad_nickname\"."},
      {"quib_cloud_account", true, {}, R::fallible(T::ref("AccountInfo")), " Account data and the signed-in computers (needs a bound account)."},
      {"quib_cloud_logout_session", true, {{"id", T::string()}}, R::fallible(T::unit()), " Signs another computer out; `id` comes from `quib_cloud_account`."},
      {"quib_cloud_logout_others", true, {}, R::fallible(T::unit()), " Signs out every computer but this one."},
      {"quib_cloud_delete_account", true, {{"confirm", T::string()}}, R::fallible(T::unit()), " Deletes the account on the server with its cloud words and dictation statistics, irreversibly; `confirm` must be the account's e-mail address; data on this computer stay."},
      {"quib_consent_state", false, {}, R::plain(T::ref("ConsentState")), " The current consent state; read at start to decide whether the consent screen comes first."},
      {"quib_consent_set", true, {{"terms", T::boolean()}, {"improve", T::boolean()}}, R::fallible(T::ref("ConsentResult")), " Agrees to the terms and joins or leaves the improvement programme (consent screen and settings); the terms must be agreed, else \"terms_required\"."},
      {"get_quib_stats", true, {}, R::plain(T::list(T::ref("StatsDay"))), " For the home page: per-day dictation statistics by date.\n\n With a bound account it uploads first and then reads the account's totals over all computers; unbound or offline, this computer's records only."},
      {"get_auto_learn_records", false, {}, R::plain(T::list(T::ref("AutoLearnRecord"))), " Lists the background records, most frequent first."},
      {"set_auto_learn_ignored", false, {{"key", T::string()}, {"ignored", T::boolean()}}, R::fallible(T::unit()), " Marks a correction as not to be learned, or clears the mark."},
      {"clear_auto_learn_records", false, {}, R::fallible(T::unit()), " Empties the background records; words already added to the custom words stay."},
      {"change_auto_learn_enabled_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), " Turns auto-learn on or off."},
      {"change_auto_learn_threshold_setting", false, {{"threshold", T::u32()}}, R::fallible(T::unit()), " How many corrections make a word remembered (1 to 10)."},
      {"change_format_by_app_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), " Turns formatting by application on or off; when off, the server receives no application name or category and formats everything as category other."},
      {"change_extra_recording_buffer_setting", false, {{"ms", T::u64()}}, R::fallible(T::unit()), ""},
      {"change_language_detection_setting", false, {{"mode", T::ref("LanguageDetectionMode")}}, R::fallible(T::unit()), ""},
      {"change_language_detection_window_setting", false, {{"secs", T::u32()}}, R::fallible(T::unit()), ""},
      {"change_paste_delay_ms_setting", false, {{"ms", T::u64()}}, R::fallible(T::unit()), ""},
      {"change_paste_delay_after_ms_setting", false, {{"ms", T::u64()}}, R::fallible(T::unit()), ""},
      {"change_reliable_paste_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_paste_method_setting", false, {{"method", T::string()}}, R::fallible(T::unit()), ""},
      {"get_available_typing_tools", false, {}, R::plain(T::list(T::string())), ""},
      {"change_typing_tool_setting", false, {{"tool", T::string()}}, R::fallible(T::unit()), ""},
      {"change_external_script_path_setting", false, {{"path", T::nullable(T::string())}}, R::fallible(T::unit()), ""},
      {"change_clipboard_handling_setting", false, {{"handling", T::string()}}, R::fallible(T::unit()), ""},
      {"change_auto_submit_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_auto_submit_key_setting", false, {{"key", T::string()}}, R::fallible(T::unit()), ""},
      {"change_post_process_enabled_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_experimental_enabled_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_post_process_base_url_setting", false, {{"provider_id", T::string()}, {"base_url", T::string()}}, R::fallible(T::unit()), ""},
      {"change_post_process_api_format_setting", false, {{"provider_id", T::string()}, {"api_format", T::ref("PostProcessApiFormat")}}, R::fallible(T::unit()), ""},
      {"change_post_process_api_key_setting", false, {{"provider_id", T::string()}, {"api_key", T::string()}}, R::fallible(T::unit()), ""},
      {"change_post_process_model_setting", false, {{"provider_id", T::string()}, {"model", T::string()}}, R::fallible(T::unit()), ""},
      {"set_post_process_provider", false, {{"provider_id", T::string()}}, R::fallible(T::unit()), ""},
      {"fetch_post_process_models", true, {{"provider_id", T::string()}}, R::fallible(T::list(T::string())), ""},
      {"add_post_process_prompt", false, {{"name", T::string()}, {"prompt", T::string()}}, R::fallible(T::ref("LLMPrompt")), ""},
      {"update_post_process_prompt", false, {{"id", T::string()}, {"name", T::string()}, {"prompt", T::string()}}, R::fallible(T::unit()), ""},
      {"delete_post_process_prompt", false, {{"id", T::string()}}, R::fallible(T::unit()), ""},
      {"set_post_process_selected_prompt", false, {{"id", T::string()}}, R::fallible(T::unit()), ""},
      {"update_custom_words", false, {{"words", T::list(T::string())}}, R::fallible(T::unit()), ""},
      {"suspend_all_bindings", false, {}, R::fallible(T::unit()), " Unregisters every binding while the user records a shortcut in the interface, so that no action fires meanwhile."},
      {"resume_all_bindings", false, {}, R::fallible(T::unit()), " Registers every binding again when the user has finished recording."},
      {"change_mute_while_recording_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_append_trailing_space_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_lazy_stream_close_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_vad_enabled_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_long_form_chunking_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_vad_backend_setting", true, {{"backend", T::ref("VadBackend")}}, R::fallible(T::unit()), ""},
      {"change_filler_word_removal_enabled_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_chinese_script_setting", false, {{"script", T::ref("ChineseScript")}}, R::fallible(T::unit()), ""},
      {"change_app_language_setting", false, {{"language", T::string()}}, R::fallible(T::unit()), ""},
      {"change_update_checks_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_show_whats_new_on_update_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_whats_new_last_seen_version_setting", false, {{"version", T::string()}}, R::fallible(T::unit()), ""},
      {"change_keyboard_implementation_setting", false, {{"implementation", T::string()}}, R::fallible(T::ref("ImplementationChangeResult")), " Switches the keyboard implementation at run time: unregisters all shortcuts from the old one, validates them for the new one (invalid ones reset to their defaults) and registers them there."},
      {"get_keyboard_implementation", false, {}, R::plain(T::string()), " The current keyboard implementation."},
      {"change_show_tray_icon_setting", false, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"change_transcribe_accelerator_setting", false, {{"accelerator", T::ref("TranscribeAcceleratorSetting")}}, R::fallible(T::unit()), ""},
      {"change_transcribe_gpu_device", false, {{"device", T::nullable(T::string())}}, R::fallible(T::unit()), ""},
      {"get_available_accelerators", true, {}, R::plain(T::ref("AvailableAccelerators")), " Which accelerators and GPU devices this build offers; the first call enumerates GPU devices through the engine back ends (loads libraries, probes hardware), so it runs on the blocking pool, and start-up warms it up."},
      {"start_velto_keys_recording", false, {{"binding_id", T::string()}}, R::fallible(T::unit()), " Starts key recording mode."},
      {"stop_velto_keys_recording", false, {}, R::fallible(T::unit()), " Stops key recording mode."},
      {"get_secure_input_status", false, {}, R::plain(T::ref("SecureInputStatus")), ""},
      {"run_keyboard_diagnostic", true, {{"duration_secs", T::nullable(T::u32())}}, R::fallible(T::ref("KeyboardDiagnosticReport")), ""},
      {"trigger_update_check", false, {}, R::fallible(T::unit()), ""},
      {"show_main_window_command", false, {}, R::fallible(T::unit()), ""},
      {"cancel_operation", false, {}, R::absent(), ""},
      {"is_portable", false, {}, R::plain(T::boolean()), ""},
      {"is_update_checks_locked", false, {}, R::plain(T::boolean()), ""},
      {"get_app_dir_path", false, {}, R::fallible(T::string()), ""},
      {"get_app_settings", false, {}, R::fallible(T::ref("AppSettings")), ""},
      {"get_default_settings", false, {}, R::fallible(T::ref("AppSettings")), ""},
      {"get_log_dir_path", false, {}, R::fallible(T::string()), ""},
      {"set_log_level", false, {{"level", T::ref("LogLevel")}}, R::fallible(T::unit()), ""},
      {"open_recordings_folder", false, {}, R::fallible(T::unit()), ""},
      {"open_log_dir", false, {}, R::fallible(T::unit()), ""},
      {"open_app_data_dir", false, {}, R::fallible(T::unit()), ""},
      {"check_apple_intelligence_available", false, {}, R::plain(T::boolean()), " Whether Apple Intelligence is available on this device; asked when the user selects that provider."},
      {"initialize_enigo", false, {}, R::fallible(T::unit()), " Tries to create the keyboard and mouse input simulator; on macOS it fails without accessibility permission."},
      {"initialize_shortcuts", false, {}, R::fallible(T::unit()), " Initialises the keyboard shortcuts; on macOS after accessibility permission is granted; calling it again is harmless."},
      {"reset_macos_permission", false, {{"permission", T::ref("MacPermission")}}, R::fallible(T::unit()), " Clears the program's macOS grant for `permission` before asking again (a grant made for an older code signature is neither honoured nor asked again); used only while the permission reads as not granted."},
      {"complete_onboarding", false, {}, R::fallible(T::unit()), " Marks onboarding finished when its last screen closes, so quitting midway resumes the flow."},
      {"get_available_models", true, {}, R::fallible(T::list(T::ref("ModelInfo"))), ""},
      {"get_model_info", true, {{"model_id", T::string()}}, R::fallible(T::nullable(T::ref("ModelInfo"))), ""},
      {"download_model", true, {{"model_id", T::string()}}, R::fallible(T::unit()), ""},
      {"download_language_detector", true, {}, R::fallible(T::unit()), " Downloads the language detector by itself; progress, completion, cancellation and failure use the model download events under the language detector's model id."},
      {"is_language_detector_downloaded", false, {}, R::plain(T::boolean()), " Whether the language detector is on disk."},
      {"delete_model", true, {{"model_id", T::string()}}, R::fallible(T::unit()), ""},
      {"get_retired_models", false, {}, R::plain(T::list(T::ref("RetiredModel"))), ""},
      {"get_unrunnable_models", false, {}, R::plain(T::list(T::string())), " The ids of the models this build's speech engine cannot run; the interface never recommends them nor offers their download."},
      {"delete_retired_model", true, {{"model_id", T::string()}}, R::fallible(T::unit()), ""},
      {"cancel_download", true, {{"model_id", T::string()}}, R::fallible(T::unit()), ""},
      {"set_active_model", true, {{"model_id", T::string()}}, R::fallible(T::unit()), ""},
      {"get_current_model", true, {}, R::fallible(T::string()), ""},
      {"get_transcription_model_status", true, {}, R::fallible(T::nullable(T::string())), ""},
      {"is_model_loading", true, {}, R::fallible(T::boolean()), ""},
      {"rescan_local_models", true, {}, R::fallible(T::unit()), " Rescans the local sources (custom models folder and the shared model-hub cache) for models added since launch."},
      {"update_microphone_mode", true, {{"always_on", T::boolean()}}, R::fallible(T::unit()), ""},
      {"get_microphone_mode", false, {}, R::fallible(T::boolean()), ""},
      {"get_windows_microphone_permission_status", false, {}, R::plain(T::ref("WindowsMicrophonePermissionStatus")), ""},
      {"open_microphone_privacy_settings", false, {}, R::fallible(T::unit()), ""},
      {"get_available_microphones", true, {}, R::fallible(T::list(T::ref("AudioDevice"))), ""},
      {"set_selected_microphone", true, {{"device_name", T::string()}}, R::fallible(T::unit()), ""},
      {"get_selected_microphone", false, {}, R::fallible(T::string()), ""},
      {"get_available_output_devices", true, {}, R::fallible(T::list(T::ref("AudioDevice"))), ""},
      {"set_selected_output_device", false, {{"device_name", T::string()}}, R::fallible(T::unit()), ""},
      {"get_selected_output_device", false, {}, R::fallible(T::string()), ""},
      {"play_test_sound", true, {{"sound_type", T::string()}}, R::absent(), ""},
      {"check_custom_sounds", false, {}, R::plain(T::ref("CustomSounds")), ""},
      {"set_clamshell_microphone", false, {{"device_name", T::string()}}, R::fallible(T::unit()), ""},
      {"get_clamshell_microphone", false, {}, R::fallible(T::string()), ""},
      {"is_recording", false, {}, R::plain(T::boolean()), ""},
      {"get_microphone_channels", true, {{"device_name", T::string()}}, R::fallible(T::u16()), ""},
      {"set_selected_channel", true, {{"channel", T::nullable(T::u16())}}, R::fallible(T::unit()), ""},
      {"change_airpods_mode_setting", true, {{"enabled", T::boolean()}}, R::fallible(T::unit()), ""},
      {"set_model_unload_timeout", false, {{"timeout", T::ref("ModelUnloadTimeout")}}, R::absent(), ""},
      {"get_model_load_status", false, {}, R::fallible(T::ref("ModelLoadStatus")), ""},
      {"get_language_status", false, {{"model_id", T::string()}}, R::plain(T::ref("LanguageStatus")), " The language a transcription with the given model will use, for the language picker."},
      {"unload_model_manually", false, {}, R::fallible(T::unit()), ""},
      {"get_history_entries", true, {{"cursor", T::nullable(T::i64())}, {"limit", T::nullable(T::size())}}, R::fallible(T::ref("PaginatedHistory")), ""},
      {"toggle_history_entry_saved", true, {{"id", T::i64()}}, R::fallible(T::unit()), ""},
      {"get_audio_file_path", true, {{"file_name", T::string()}}, R::fallible(T::string()), ""},
      {"delete_history_entry", true, {{"id", T::i64()}}, R::fallible(T::unit()), ""},
      {"retry_history_entry_transcription", false, {{"id", T::i64()}}, R::absent(), " Queues the entry for transcription again with the current model; progress and outcome arrive as `TranscriptionJob` events."},
      {"cancel_history_entry_transcription", false, {{"id", T::i64()}}, R::absent(), " Stops the entry's background transcription: a queued one is dropped, a running one stops after its current chunk; the entry keeps its previous text."},
      {"transcribe_file", true, {{"path", T::string()}}, R::fallible(T::ref("HistoryEntry")), " Adds an audio or video file to the history and queues its transcription; fails, adding nothing, when the file has no audio the program can read."},
      {"update_history_limit", true, {{"limit", T::size()}}, R::fallible(T::unit()), ""},
      {"update_recording_retention_period", true, {{"period", T::string()}}, R::fallible(T::unit()), ""},
      {"is_laptop", false, {}, R::fallible(T::boolean()), " Placeholder for platforms other than macOS: always false."},
      {"get_active_notices", false, {}, R::plain(T::list(T::ref("Notice"))), ""},
      {"dismiss_notice", false, {{"source", T::ref("NoticeSource")}, {"code", T::ref("NoticeCode")}}, R::absent(), " The user is done with a notice; a matching code leaves alone a newer notice that replaced it after the user's view was drawn."},
      {"dismiss_overlay_notice", false, {}, R::absent(), " Hides the overlay notice; it stays active in the tray and the footer."},
  };
  return table;
}

}  // namespace

// Drops underscores and puts the character after them in upper case: "device_name" gives
// "deviceName", and "ms" stays as it is. A leading underscore raises the first letter ("_id" gives
// "Id"), a trailing one just disappears, and several in a row act as one. Different names can
// therefore share a key: "a_b" and "a__b" both give "aB".
std::string ipc_key(std::string_view declared_name) {
  std::string out;
  bool upper = false;
  for (char c : declared_name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a plain char may hold for bytes above 127. A digit after an underscore
    // comes through unchanged.
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    // Cleared after each character that is kept, so only the first one after an underscore is
    // raised.
    upper = false;
  }
  return out;
}

// Builds one descriptor from a command's declaration. `parameters` and `parameter_names` run in
// parallel and must both include the parameters that the shell fills in, although those do not
// appear among the described arguments. With `no_result` set, `result` is not read. The texts are
// taken by value so that they can be moved into the descriptor.
bindings::CommandDescriptor describe_command(bool asynchronous, std::string name,
                                             const std::vector<DeclaredParameter>& parameters,
                                             const std::vector<std::string>& parameter_names, std::string docs,
                                             std::optional<std::string> deprecation, bool no_result,
                                             const DeclaredResult& result) {
  bindings::CommandDescriptor d;
  std::size_t cursor = 0;
  for (const auto& p : parameters) {
    // Guards the index below when there are fewer names than parameters. Names left over at the
    // end are ignored; neither mismatch is reported.
    if (cursor >= parameter_names.size()) break;  // no name left: nothing more is described
    // The name is used up before the type is looked at, so a parameter filled in by the shell
    // consumes its name too. For download_model the names are "app" and "model_id": the first step
    // takes "app" and is skipped, the second pairs "model_id" with the text type. Advancing only
    // for typed parameters would label the model id "app".
    const std::string& pname = parameter_names[cursor++];
    if (!p.type) continue;  // filled in by the shell
    d.arguments.emplace_back(pname, *p.type);
  }
  if (no_result) {
    // The flag is what tells this case from a command answering a unit value, because the value
    // type set next is the same in both.
    d.result.absent = true;
    d.result.value = DataType::unit();
  } else {
    d.result.value = result.value;
    // Errors are described as text for all fallible commands. For the others the error is left as
    // the descriptor was created, which is how a plain result is told from a fallible one.
    if (result.fallible) d.result.error = DataType::text();
  }
  d.name = std::move(name);
  d.docs = std::move(docs);
  d.deprecation = std::move(deprecation);
  d.asynchronous = asynchronous;
  return d;
}

// Builds the whole catalog anew on each call, one descriptor per row and in the order of the
// table. The named types the commands use are registered in `types` as a side effect, and the
// references in the answer come from that registry, so it is the one to look them up in. An
// unknown type name ends the call with std::logic_error.
std::vector<bindings::CommandDescriptor> command_catalog(ipc::types::TypeRegistry& types) {
  std::vector<bindings::CommandDescriptor> out;
  out.reserve(entries().size());
  for (const auto& e : entries()) {
    // The application handle comes first in every command and is filled in
    // by the shell; the typed parameters follow in declaration order.
    std::vector<DeclaredParameter> params{DeclaredParameter::shell()};
    // Has to start with one name for the shell parameter above. Both vectors then grow together in
    // the loop, so each name keeps the same position as its type; without "app" here the arguments
    // would be shifted by one.
    std::vector<std::string> names{"app"};
    for (const auto& [arg, spec] : e.arguments) {
      // Resolving the arguments before the result also fixes the order in which types are first
      // registered: row by row, arguments first.
      params.push_back(DeclaredParameter::typed(resolve(spec, types)));
      names.push_back(arg);
    }
    // Stays as created for a command without a result; describe_command gets `absent` and does not
    // look at it.
    DeclaredResult result;
    const bool absent = e.result.form == ResultSpec::Form::Absent;
    if (!absent) {
      result.value = resolve(e.result.value, types);
      result.fallible = e.result.form == ResultSpec::Form::Fallible;
    }
    // The table has no column for deprecation, so all commands are described without a deprecation
    // note.
    out.push_back(describe_command(e.asynchronous, e.name, params, names, e.docs, std::nullopt, absent, result));
  }
  return out;
}

}  // namespace velto::app
