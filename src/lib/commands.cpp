/*
 * Binds command names to the functions that carry them out, and builds the hooks through which
 * model commands reach the managers, settings and notices. register_commands is the entry point
 * and hands one dispatcher to each group in turn; nothing runs until a command is called. Every
 * entry pairs a list of keys with a handler. The keys follow the order of the handler's
 * parameters, a leading app handle has no key, and some keys stand for managers in the shared
 * state rather than values sent by the caller. The model handlers mostly build fresh hooks with
 * model_deps on each call, while other groups use the manager they are given or go through the
 * settings.
 */
#include "lib/commands.hpp"

#include "lib/app.hpp"

#include "lib/cloud_commands.hpp"
#include "lib/outlets.hpp"

#include "auto_learn/auto_learn.hpp"
#include "clipboard/input.hpp"
#include "commands/app/app_commands.hpp"
#include "commands/audio_devices/microphone_privacy.hpp"
#include "commands/history/history.hpp"
#include "commands/models/models.hpp"
#include "commands/setters/setters.hpp"
#include "lib/lazy.hpp"
#include "managers/transcription/language_status.hpp"
#include "notices/notice_store.hpp"
#include "settings/commands.hpp"
#include "signal_handle/signal_handle.hpp"
#include "llm_client/llm_client.hpp"
#include "managers/history/manager.hpp"
#include "managers/model/download/downloads.hpp"
#include "managers/transcription/manager.hpp"
#include "managers/transcription_jobs/jobs.hpp"
#include "secure_input/secure_input.hpp"
#include "settings/settings.hpp"
#include "shortcut/settings_commands.hpp"
#include "shortcut/shortcut.hpp"
#include "shortcut/velto_keys/velto_keys.hpp"
#include "commands/audio_devices/audio_devices.hpp"
#include "json/json.hpp"
#include "main_window/main_window.hpp"
#include "managers/audio/commands.hpp"
#include "managers/audio/manager.hpp"
#include "overlay/overlay.hpp"

namespace velto::app {

// The model commands' view of the running program.
commands::models::ModelCommandDeps model_deps(const commands::AppHandle& app) {
  // The selection part gets a plain pointer taken from this shared one, so it does not keep the
  // manager alive by itself; the shared pointer stored beside it in d.models does. Both are null
  // when no model manager is in the state.
  auto models = app.try_state<model::ModelManager>();
  commands::models::ModelCommandDeps d{
      .models = models,
      .downloads = app.try_state<download::ModelDownloads>(),
      .selection = {.models = models.get(), .host = app_model_host(app)},
  };
  // The hooks set inside this block exist only when there is a transcription manager; without one
  // they keep their default values. The hooks after the block are set either way and test tm
  // themselves where they use it. Each closure holds its own copy of tm, so the manager lives at
  // least as long as the hooks do.
  auto tm = app.try_state<transcription::TranscriptionManager>();
  if (tm) {
    d.selection.file_job_active = [tm] { return tm->file_jobs_active(); };
    // try_begin_loading and end_loading are separate closures that must reach the same guard,
    // hence one shared slot. The slot belongs to this one result of model_deps and its copies: a
    // load begun through one set of hooks cannot be ended through a set built by another call. If
    // end_loading is never called, the guard is destroyed with the last closure that holds the
    // slot.
    auto guard = std::make_shared<std::optional<transcription::LoadingGuard>>();
    // False means the manager gave no guard, and the slot is left as it was. On success the guard
    // must be moved into the slot, because as a local it would be destroyed on return, before the
    // load had even started.
    d.selection.try_begin_loading = [tm, guard] {
      auto g = tm->try_start_loading();
      if (!g) return false;
      guard->emplace(std::move(*g));
      return true;
    };
    // Destroys the stored guard. Calling it with an empty slot does nothing, so it may follow a
    // failed try_begin_loading or be called twice.
    d.selection.end_loading = [guard] { guard->reset(); };
    // Reads the setting when the hook is called, not when the hooks are built, so a change of the
    // timeout in between is seen.
    d.selection.unload_immediately = [] {
      return settings::get_settings().model_unload_timeout == ModelUnloadTimeout::Immediately;
    };
    d.selection.load_model = [tm](const std::string& id) { return tm->load_model(id); };
  }
  // Captures the app handle by value: the parameter is a reference, and the hook outlives this
  // function.
  d.selection.raise_load_notice = [app](const std::string& message) { raise_model_switch_notice(app, message); };
  // No transcription manager gives the same answer as a manager with no current model: an empty
  // optional.
  d.current_model_id = [tm] { return tm ? tm->current_model_id() : std::nullopt; };
  d.file_jobs_active = [tm] { return tm && tm->file_jobs_active(); };
  // Reports success in every case, including when there is no manager and so nothing to unload.
  // The expected type is there to fit the hook, not because this body can return an error.
  d.unload_model = [tm]() -> std::expected<void, std::string> {
    if (tm) tm->unload_model();
    return {};
  };
  // The outcome of the release is dropped on purpose, as the cast to void shows; a caller of this
  // hook cannot learn from it whether anything was released.
  d.release_model = [tm] {
    if (tm) (void)tm->release_engine_model();
  };
  d.selected_model = [] { return settings::get_settings().selected_model; };
  // An empty string is how the settings say that no model is selected. If the update fails, its
  // error text goes back to the caller instead of being swallowed.
  d.clear_selected_model = []() -> std::expected<void, std::string> {
    if (auto saved = settings::update([](settings::AppSettings& s) { s.selected_model.clear(); }); !saved)
      return std::unexpected(saved.error());
    return {};
  };
  return d;
}

namespace {
// Shared by the microphone and output device listings, so that both word an abnormal end the same
// way.
constexpr std::string_view kAudioJoinFailed = "audio task join failed: ";

// Runs blocking work whose abnormal end the command answers as `prefix` and
// the failure's text.
template <class F>
auto joined(std::string_view prefix, F work) -> decltype(work()) {
  // Only exceptions are reworded. An error that the work returns normally passes through without
  // the prefix. The result type must be an expected that accepts a string error, since both
  // handlers below build one. For example, a std::runtime_error("disk gone") thrown under the
  // prefix "rescan task panicked: " is answered as "rescan task panicked: disk gone".
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(prefix) + e.what());
  } catch (...) {
    // Something thrown that is not a std::exception carries no text to quote, so a device listing
    // would answer "audio task join failed: unknown failure".
    return std::unexpected(std::string(prefix) + "unknown failure");
  }
}

// The recording manager as the VAD back-end command sees it.
class RecorderVadSwitcher final : public settings::VadBackendSwitcher {
 public:
  // Keeps a reference, not a share of ownership: the recorder must outlive this object. The one
  // place that builds it does so on the stack, while the handler's own shared pointer holds the
  // recorder.
  explicit RecorderVadSwitcher(managers::audio::AudioRecordingManager& recorder) : recorder_(recorder) {}
  std::expected<void, std::string> change_vad_backend(VadBackend backend) override {
    // The recorder has an error type of its own, while the settings interface speaks in strings,
    // so a failure is turned into text here.
    auto r = recorder_.change_vad_backend(backend);
    if (!r) return std::unexpected(r.error().to_string());
    return {};
  }

 private:
  // Not owned; see the constructor for the lifetime it relies on.
  managers::audio::AudioRecordingManager& recorder_;
};

// The transcription manager as the accelerator listing sees it.
class TranscriptionAccelerators final : public settings::AcceleratorLister {
 public:
  // Like RecorderVadSwitcher, this borrows its manager and must not outlive it.
  explicit TranscriptionAccelerators(transcription::TranscriptionManager& manager) : manager_(manager) {}
  settings::AvailableAccelerators compute_devices() override { return manager_.available_accelerators(); }

 private:
  transcription::TranscriptionManager& manager_;
};

// Functions whose signature already fits are registered directly; a lambda stands in only where
// the value needs a check first or the result must be reshaped. The strings in braces are the
// argument keys that callers send, so renaming one breaks its callers even though the code still
// compiles.
void register_shortcut_commands(commands::Dispatcher& d) {
  namespace sc = shortcut;
  d.sync("suspend_all_bindings", {}, &sc::suspend_all_bindings);
  d.sync("start_velto_keys_recording", {"bindingId"}, &sc::start_velto_keys_recording);
  d.sync("stop_velto_keys_recording", {}, &sc::stop_velto_keys_recording);
  d.sync("resume_all_bindings", {}, &sc::resume_all_bindings);
  d.sync("change_binding", {"id", "binding"}, &sc::change_binding);
  d.sync("reset_binding", {"id"}, &sc::reset_binding);
  d.sync("change_keyboard_implementation_setting", {"implementation"}, &sc::change_keyboard_implementation_setting);
  d.sync("get_keyboard_implementation", {}, &sc::get_keyboard_implementation);
  d.sync("get_available_typing_tools", {}, &sc::get_available_typing_tools);
  d.sync("change_theme_setting", {"theme"}, &sc::change_theme_setting);
  d.sync("change_sound_theme_setting", {"theme"}, &sc::change_sound_theme_setting);
  d.sync("change_typing_tool_setting", {"tool"}, &sc::change_typing_tool_setting);
  d.sync("change_paste_method_setting", {"method"}, &sc::change_paste_method_setting);
  d.sync("change_overlay_style_setting", {"style"}, &sc::change_overlay_style_setting);
  d.sync("change_overlay_position_setting", {"position"}, &sc::change_overlay_position_setting);
  d.sync("change_auto_submit_key_setting", {"key"}, &sc::change_auto_submit_key_setting);
  d.sync("change_clipboard_handling_setting", {"handling"}, &sc::change_clipboard_handling_setting);
  d.sync("change_autostart_setting", {"enabled"}, &sc::change_autostart_setting);
  d.sync("change_debug_mode_setting", {"enabled"}, &sc::change_debug_mode_setting);
  d.sync("change_start_hidden_setting", {"enabled"}, &sc::change_start_hidden_setting);
  d.sync("change_update_checks_setting", {"enabled"}, &sc::change_update_checks_setting);
  d.sync("change_show_whats_new_on_update_setting", {"enabled"}, &sc::change_show_whats_new_on_update_setting);
  d.sync("change_whats_new_last_seen_version_setting", {"version"}, &sc::change_whats_new_last_seen_version_setting);
  d.sync("change_app_language_setting", {"language"}, &sc::change_app_language_setting);
  d.sync("change_selected_language_setting", {"language"}, &sc::change_selected_language_setting);
  d.sync("change_spoken_languages_setting", {"languages"}, &sc::change_spoken_languages_setting);
  d.sync("update_custom_words", {"words"}, &sc::update_custom_words);
  // Only a path the delivery would run may be stored (null or "" unset it).
  d.sync("change_external_script_path_setting", {"path"},
         [](const commands::AppHandle& app, std::optional<std::string> path) -> std::expected<void, std::string> {
           // The check comes before the move, while path still holds its value. When it fails, its
           // error is returned as the command's answer and the setter is never called, so the
           // stored path stays as it was.
           if (auto usable = commands::setters::check_external_script_path(path); !usable) return usable;
           return sc::change_external_script_path_setting(app, std::move(path));
         });
  d.sync("change_transcribe_gpu_device", {"device"}, &sc::change_transcribe_gpu_device);
  d.sync("change_transcribe_accelerator_setting", {"accelerator"}, &sc::change_transcribe_accelerator_setting);
  d.sync("change_post_process_enabled_setting", {"enabled"}, &sc::change_post_process_enabled_setting);
  d.sync("set_post_process_provider", {"providerId"}, &sc::set_post_process_provider);
  d.sync("change_post_process_model_setting", {"providerId", "model"}, &sc::change_post_process_model_setting);
  d.sync("change_post_process_api_key_setting", {"providerId", "apiKey"}, &sc::change_post_process_api_key_setting);
  d.sync("change_post_process_base_url_setting", {"providerId", "baseUrl"},
         &sc::change_post_process_base_url_setting);
  d.sync("change_post_process_api_format_setting", {"providerId", "apiFormat"},
         &sc::change_post_process_api_format_setting);
  d.sync("add_post_process_prompt", {"name", "prompt"},
         [](const commands::AppHandle& app, std::string name, std::string prompt)
             -> std::expected<json::Value, std::string> {
           // The setter yields a typed value, which is converted to JSON here; an error skips the
           // conversion and goes back as plain text.
           auto p = sc::add_post_process_prompt(app, name, prompt);
           if (!p) return std::unexpected(p.error());
           return settings::to_json_value(*p);
         });
  d.sync("update_post_process_prompt", {"id", "name", "prompt"}, &sc::update_post_process_prompt);
  d.sync("delete_post_process_prompt", {"id"}, &sc::delete_post_process_prompt);
  d.sync("set_post_process_selected_prompt", {"id"}, &sc::set_post_process_selected_prompt);
  // The only command of this group that is not sync. It is registered as waiting, the kind the
  // cloud commands use for slow calls, so a provider that is slow to answer does not hold up the
  // quick commands.
  d.waiting("fetch_post_process_models", {"providerId"}, &llm_client::fetch_post_process_models);
}

// The model commands: listings and look-ups answer from the task pool; a
// selection (which loads the model), a download, a deletion (which may
// unload it) and a rescan wait on the blocking pool. The managers named in
// the key lists must be in the shared state; the bodies reach everything
// through model_deps.
void register_model_commands(commands::Dispatcher& d) {
  namespace mc = commands::models;
  using model::ModelManager;
  using transcription::TranscriptionManager;
  using Models = std::shared_ptr<ModelManager>;
  using Transcription = std::shared_ptr<TranscriptionManager>;
  using Out = std::expected<commands::JsonText, std::string>;
  // A successful reply is already JSON text, so it is moved into JsonText as it is rather than
  // encoded again as a string; an error stays a plain string. The handlers capture this helper by
  // value because they are called long after this function has returned.
  auto text = [](mc::Reply r) -> Out {
    if (!r) return std::unexpected(r.error());
    return commands::JsonText{std::move(*r)};
  };
  // The manager parameter is unnamed because the body never uses it. Its key still matters, as it
  // ties the command to that manager being in the shared state, so do not drop it as unused.
  d.async("get_available_models", {"modelManager"},
          [text](const commands::AppHandle& a, Models) { return text(mc::get_available_models(model_deps(a))); });
  d.async("get_model_info", {"modelManager", "modelId"}, [text](const commands::AppHandle& a, Models, std::string id) {
    return text(mc::get_model_info(model_deps(a), id));
  });
  // The only model command that names no manager. The current_model_id hook copes with a missing
  // transcription manager by giving an empty optional.
  d.async("get_current_model", {}, [text](const commands::AppHandle& a) { return text(mc::get_current_model(model_deps(a))); });
  d.async("get_transcription_model_status", {"transcriptionManager"}, [text](const commands::AppHandle& a, Transcription) {
    return text(mc::get_transcription_model_status(model_deps(a)));
  });
  d.async("is_model_loading", {"transcriptionManager"},
          [text](const commands::AppHandle& a, Transcription) { return text(mc::is_model_loading(model_deps(a))); });
  // The hooks are a temporary that lives until the reply has been made, so a loading guard placed
  // in their slot during the call lasts long enough for the load. It goes with the temporary at
  // the latest, unless a copy of the hooks is kept elsewhere.
  d.blocking("set_active_model", {"modelManager", "transcriptionManager", "modelId"},
             [text](const commands::AppHandle& a, Models, Transcription, std::string id) {
               return text(mc::set_active_model(model_deps(a), id));
             });
  d.waiting("download_model", {"modelManager", "modelId"}, [text](const commands::AppHandle& a, Models, std::string id) {
    return text(mc::download_model(model_deps(a), id));
  });
  d.async("cancel_download", {"modelManager", "modelId"}, [text](const commands::AppHandle& a, Models, std::string id) {
    return text(mc::cancel_download(model_deps(a), id));
  });
  d.waiting("download_language_detector", {"modelManager"},
            [text](const commands::AppHandle& a, Models) { return text(mc::download_language_detector(model_deps(a))); });
  d.blocking("delete_model", {"modelManager", "transcriptionManager", "modelId"},
             [text](const commands::AppHandle& a, Models, Transcription, std::string id) {
               return text(mc::delete_model(model_deps(a), id));
             });
  // Unlike delete_model, this names the model manager alone.
  d.blocking("delete_retired_model", {"modelManager", "modelId"}, [text](const commands::AppHandle& a, Models, std::string id) {
    return text(mc::delete_retired_model(model_deps(a), id));
  });
  d.blocking("rescan_local_models", {"modelManager"}, [text](const commands::AppHandle& a, Models) {
    // The inner lambda captures by reference, which holds because joined runs it before returning.
    // A rescan that returns an error keeps its own text; only one that throws gets the prefix.
    return joined("rescan task panicked: ", [&] { return text(mc::rescan_local_models(model_deps(a))); });
  });
  d.sync("get_retired_models", {"modelManager"},
         [text](const commands::AppHandle& a, Models) { return text(mc::get_retired_models(model_deps(a))); });
  d.sync("get_unrunnable_models", {"modelManager"},
         [text](const commands::AppHandle& a, Models) { return text(mc::get_unrunnable_models(model_deps(a))); });
  d.sync("is_language_detector_downloaded", {"modelManager"},
         [text](const commands::AppHandle& a, Models) { return text(mc::is_language_detector_downloaded(model_deps(a))); });
  d.sync("unload_model_manually", {"transcriptionManager"},
         [text](const commands::AppHandle& a, Transcription) { return text(mc::unload_model_manually(model_deps(a))); });
  // Goes straight to the manager from the state instead of through model_deps, and the status
  // writes its own JSON, so the text helper is not needed.
  d.sync("get_model_load_status", {"transcriptionManager"},
         [](Transcription tm) { return commands::JsonText{tm->model_load_status().to_json()}; });
  // Dereferences the manager without a test, so it depends on the key having delivered one. The
  // model is the one named by the caller, which need not be the selected one.
  d.sync("get_language_status", {"modelManager", "modelId"}, [](Models m, std::string id) {
    return commands::JsonText{language_detection::get_language_status(*m, id).to_json()};
  });
}

void register_history_commands(commands::Dispatcher& d) {
  namespace hc = commands::history;
  using history::HistoryManager;
  using transcription_jobs::TranscriptionJobManager;
  // cursor and limit are optional: a missing one arrives as an empty optional, and
  // get_history_entries decides what that means. The limit is unsigned, while the cursor is signed
  // like the entry ids used by the commands below.
  d.async("get_history_entries", {"historyManager", "cursor", "limit"},
          [](std::shared_ptr<HistoryManager> h, std::optional<std::int64_t> cursor, std::optional<std::uint64_t> limit) {
            return hc::get_history_entries(*h, cursor, limit);
          });
  d.async("toggle_history_entry_saved", {"historyManager", "id"},
          [](std::shared_ptr<HistoryManager> h, std::int64_t id) { return hc::toggle_history_entry_saved(*h, id); });
  d.async("get_audio_file_path", {"historyManager", "fileName"},
          [](std::shared_ptr<HistoryManager> h, std::string name) { return hc::get_audio_file_path(*h, name); });
  // Needs the job manager as well as the history, since the deletion is handed both. Without the
  // "jobs" key the handler's parameters would no longer line up with the keys.
  d.async("delete_history_entry", {"historyManager", "jobs", "id"},
          [](std::shared_ptr<HistoryManager> h, std::shared_ptr<TranscriptionJobManager> j, std::int64_t id) {
            return hc::delete_history_entry(*h, *j, id);
          });
  d.async("update_history_limit", {"historyManager", "limit"},
          [](std::shared_ptr<HistoryManager> h, std::uint64_t limit) { return hc::update_history_limit(*h, limit); });
  d.async("update_recording_retention_period", {"historyManager", "period"},
          [](std::shared_ptr<HistoryManager> h, std::string period) {
            return hc::update_recording_retention_period(*h, period);
          });
  // Runs on the blocking pool, whereas retrying and cancelling an entry's transcription,
  // registered below, are sync.
  d.blocking("transcribe_file", {"jobs", "path"},
          [](std::shared_ptr<TranscriptionJobManager> j, std::string path) { return hc::transcribe_file(*j, path); });
  d.sync("retry_history_entry_transcription", {"jobs", "id"},
         [](std::shared_ptr<TranscriptionJobManager> j, std::int64_t id) {
           return hc::retry_history_entry_transcription(*j, id);
         });
  d.sync("cancel_history_entry_transcription", {"jobs", "id"},
         [](std::shared_ptr<TranscriptionJobManager> j, std::int64_t id) {
           return hc::cancel_history_entry_transcription(*j, id);
         });
}

void register_auto_learn_commands(commands::Dispatcher& d) {
  using auto_learn::AutoLearn;
  d.sync("get_auto_learn_records", {"autoLearn"}, [](std::shared_ptr<AutoLearn> a) {
    // Written by the records' own writer, members in declaration order.
    return commands::JsonText{auto_learn::records_to_json(a->get_auto_learn_records())};
  });
  d.sync("set_auto_learn_ignored", {"autoLearn", "key", "ignored"},
         [](std::shared_ptr<AutoLearn> a, std::string key, bool ignored) { return a->set_auto_learn_ignored(key, ignored); });
  d.sync("clear_auto_learn_records", {"autoLearn"}, [](std::shared_ptr<AutoLearn> a) { return a->clear_auto_learn_records(); });
  d.sync("change_auto_learn_enabled_setting", {"enabled"},
         [](const commands::AppHandle& app, bool enabled) -> std::expected<void, std::string> {
           // The setting is saved before any watch is touched. A failed save returns here, so
           // running watches are not ended by a command that reports an error.
           if (auto saved = settings::update([&](settings::AppSettings& s) { s.auto_learn_enabled = enabled; }); !saved)
             return std::unexpected(saved.error());
           // Switching it off ends every running watch at its next check.
           if (!enabled) {
             // Without an AutoLearn in the state there is no watch to end; the setting has been
             // saved by then and the command still succeeds.
             if (auto a = app.try_state<AutoLearn>()) a->advance_watch();
           }
           return {};
         });
}

// Window, application and notice commands.
void register_application_commands(commands::Dispatcher& d) {
  d.sync("show_main_window_command", {}, [](const commands::AppHandle& app) { show_main_window(app); });
  d.sync("dismiss_overlay_notice", {}, [](const commands::AppHandle& app) {
    // Does nothing when there is no overlay, and the caller is not told.
    if (auto o = app.try_state<overlay::Overlay>()) o->dismiss_notice();
  });
  d.sync("cancel_operation", {}, [](const commands::AppHandle& app) { signal_handle::cancel_current_operation(app); });
  d.sync("trigger_update_check", {}, [](const commands::AppHandle& app) {
    // The environment check is passed as a callable, leaving it to trigger_update_check whether
    // and when to ask.
    commands::trigger_update_check(app, [] { return updater_disabled_by_env(); });
  });
  // Asks the same function that trigger_update_check is given, so the lock shown to the user and
  // the check itself follow one rule.
  d.sync("is_update_checks_locked", {}, [] { return updater_disabled_by_env(); });
  d.sync("get_active_notices", {"store"}, [](std::shared_ptr<notices::NoticeStore> store) {
    return commands::JsonText{notices::notices_to_json(store->active_notices())};
  });
  // A key for shared state may stand anywhere in the list. It is last here because the store is
  // the handler's last parameter; changing one order means changing the other.
  d.sync("dismiss_notice", {"source", "code", "store"},
         [](NoticeSource source, NoticeCode code, std::shared_ptr<notices::NoticeStore> store) {
           store->dismiss(source, code);
         });
}

// The setters whose whole body is one settings member (commands/setters).
void register_setting_commands(commands::Dispatcher& d) {
  namespace st = commands::setters;
  using S = settings::AppSettings;
  // Shortcuts.
  d.sync("change_hold_threshold_ms_setting", {"ms"},
         st::store_clamped<std::uint64_t>(&S::hold_threshold_ms, 0, st::kMaxHoldThresholdMs));
  // The pointer to member says which setting the command writes, so a new plain setter needs one
  // line here and no body. Use a function or lambda instead when the change must do more than
  // store the value.
  d.sync("change_shortcut_activation_setting", {"activation"}, st::store(&S::shortcut_activation));
  // Text output.
  d.sync("change_paste_delay_ms_setting", {"ms"},
         st::store_clamped<std::uint64_t>(&S::paste_delay_ms, 0, st::kMaxPasteDelayMs));
  // Both paste delays share one upper limit, kMaxPasteDelayMs. The lower bound of 0 cannot alter
  // an unsigned value, so only the upper one has an effect.
  d.sync("change_paste_delay_after_ms_setting", {"ms"},
         st::store_clamped<std::uint64_t>(&S::paste_delay_after_ms, 0, st::kMaxPasteDelayMs));
  d.sync("change_reliable_paste_setting", {"enabled"}, st::store(&S::reliable_paste));
  d.sync("change_auto_submit_setting", {"enabled"}, st::store(&S::auto_submit));
  d.sync("change_append_trailing_space_setting", {"enabled"}, st::store(&S::append_trailing_space));
  // Vocabulary and text finishing.
  d.sync("change_word_correction_threshold_setting", {"threshold"}, st::store(&S::word_correction_threshold));
  d.sync("change_filler_word_removal_enabled_setting", {"enabled"}, st::store(&S::filler_word_removal_enabled));
  d.sync("change_chinese_script_setting", {"script"}, st::store(&S::chinese_script));
  d.sync("change_format_by_app_setting", {"enabled"}, st::store(&S::format_by_app));
  // Languages.
  d.sync("change_language_detection_setting", {"mode"}, &st::change_language_detection_setting);
  // The seconds go through detection_window_secs first, and its result is what gets stored, so the
  // saved value may differ from the one sent.
  d.sync("change_language_detection_window_setting", {"secs"}, [](std::uint32_t secs) {
    return st::store_value(&S::language_detection_window_secs, st::detection_window_secs(secs));
  });
  d.sync("change_translate_to_english_setting", {"enabled"}, st::store(&S::translate_to_english));
  // Auto-learn.
  d.sync("change_auto_learn_threshold_setting", {"threshold"},
         st::store_clamped<std::uint32_t>(&S::auto_learn_threshold, st::kMinAutoLearnThreshold,
                                          st::kMaxAutoLearnThreshold));
  // Recording and the speech engine.
  d.sync("change_experimental_enabled_setting", {"enabled"}, st::store(&S::experimental_enabled));
  d.sync("change_extra_recording_buffer_setting", {"ms"},
         st::store_clamped<std::uint64_t>(&S::extra_recording_buffer_ms, 0, st::kMaxExtraRecordingBufferMs));
  d.sync("change_long_form_chunking_setting", {"enabled"}, st::store(&S::long_form_chunking));
  d.sync("change_vad_enabled_setting", {"enabled"}, st::store(&S::vad_enabled));
  d.sync("change_lazy_stream_close_setting", {"enabled"}, st::store(&S::lazy_stream_close));
  d.sync("change_mute_while_recording_setting", {"enabled"}, st::store(&S::mute_while_recording));
  d.sync("set_model_unload_timeout", {"timeout"}, st::store(&S::model_unload_timeout));
  // The switcher lives on the stack and borrows the recorder. The handler's shared pointer keeps
  // the recorder alive until the setting command has returned, so the switcher must not be kept
  // beyond this call.
  d.blocking("change_vad_backend_setting", {"backend", "audioManager"},
             [](VadBackend backend, std::shared_ptr<managers::audio::AudioRecordingManager> recorder) {
    RecorderVadSwitcher switcher(*recorder);
    return settings::change_vad_backend_setting(backend, switcher);
  });
  d.waiting("get_available_accelerators", {"transcriptionManager"},
            [](std::shared_ptr<transcription::TranscriptionManager> transcription) {
    // Borrowed in the same way as the recorder above: the lister is valid only while this handler
    // runs.
    TranscriptionAccelerators lister(*transcription);
    return settings::get_available_accelerators(lister);
  });
  // The interface.
  d.sync("change_show_tray_icon_setting", {"enabled"}, &st::change_show_tray_icon_setting);
  d.sync("change_audio_feedback_volume_setting", {"volume"}, &st::change_audio_feedback_volume_setting);
  d.sync("change_audio_feedback_setting", {"enabled"}, st::store(&S::audio_feedback));
}

// Audio devices, the microphone and its privacy switches. The device
// listings and the changes that reopen the microphone wait on the blocking
// pool.
void register_audio_commands(commands::Dispatcher& d) {
  // An exception from the listing becomes an error answer that begins with kAudioJoinFailed; an
  // error returned normally keeps its own words.
  d.waiting("get_available_microphones", {},
            [] { return joined(kAudioJoinFailed, [] { return commands::get_available_microphones::run_blocking(); }); });
  d.waiting("get_available_output_devices", {},
            [] { return joined(kAudioJoinFailed, [] { return commands::get_available_output_devices::run_blocking(); }); });
  // Called without joined, so the answer never carries the prefix used by the two listings above.
  d.waiting("get_microphone_channels", {"deviceName"},
            [](std::string name) { return commands::get_microphone_channels::run_blocking(name); });
  namespace audio = managers::audio::commands;
  d.blocking("set_selected_microphone", {"deviceName"}, &audio::set_selected_microphone);
  d.blocking("set_selected_channel", {"channel"}, &audio::set_selected_channel);
  d.blocking("change_airpods_mode_setting", {"enabled"}, &audio::change_airpods_mode_setting);
  d.blocking("update_microphone_mode", {"alwaysOn"}, &audio::update_microphone_mode);
  // The lambda returns nothing, so the caller learns only that the call has ended, not how the
  // playback went.
  d.waiting("play_test_sound", {"soundType"},
            [](const commands::AppHandle& app, std::string sound) { audio::play_test_sound(app, sound); });
  d.sync("check_custom_sounds", {}, &audio::check_custom_sounds);
  d.sync("get_selected_microphone", {}, &audio::get_selected_microphone);
  d.sync("get_clamshell_microphone", {}, &audio::get_clamshell_microphone);
  d.sync("get_selected_output_device", {}, &audio::get_selected_output_device);
  d.sync("set_clamshell_microphone", {"deviceName"}, &audio::set_clamshell_microphone);
  d.sync("set_selected_output_device", {"deviceName"}, &audio::set_selected_output_device);
  // The mode is simply the always_on_microphone setting, read afresh on each call; it does not ask
  // the recorder what it is doing.
  d.sync("get_microphone_mode", {}, [] { return settings::get_settings().always_on_microphone; });
  // Answers false when there is no recording manager, so callers cannot tell that case from an
  // idle recorder.
  d.sync("is_recording", {}, [](const commands::AppHandle& app) {
    auto recorder = app.try_state<managers::audio::AudioRecordingManager>();
    return recorder && recorder->is_recording();
  });
  d.sync("get_windows_microphone_permission_status", {}, &commands::get_windows_microphone_permission_status);
  // The function works on the app's shell rather than on the app handle, hence the wrapper.
  d.sync("open_microphone_privacy_settings", {},
         [](const commands::AppHandle& app) { return commands::open_microphone_privacy_settings(app.shell()); });
}

}  // namespace

// A new group of commands has to be called from here, or its names are never registered and stay
// unknown to the dispatcher.
void register_commands(commands::Dispatcher& d) {
  register_shortcut_commands(d);
  register_model_commands(d);
  register_history_commands(d);
  register_auto_learn_commands(d);
  // Registered on its own because it belongs to none of the groups. The caller chooses the
  // duration in seconds, so it is registered as waiting to keep a long run away from the quick
  // commands.
  d.waiting("run_keyboard_diagnostic", {"durationSecs"}, &secure_input::run_keyboard_diagnostic);
  commands::register_app_commands(d);
  register_application_commands(d);
  register_setting_commands(d);
  register_audio_commands(d);
  register_cloud_commands(d);
}

}  // namespace velto::app
