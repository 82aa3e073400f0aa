#include "lib/commands.hpp"

#include "auto_learn/auto_learn.hpp"
#include "clipboard/input.hpp"
#include "commands/app/app_commands.hpp"
#include "commands/history/history.hpp"
#include "commands/models/models.hpp"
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
#include "overlay/overlay.hpp"

namespace velto::app {

namespace {

// The model commands' view of the running program.
commands::models::ModelCommandDeps model_deps(const commands::AppHandle& app) {
  commands::models::ModelCommandDeps d;
  d.models = app.try_state<model::ModelManager>();
  d.downloads = app.try_state<download::ModelDownloads>();
  auto tm = app.try_state<transcription::TranscriptionManager>();
  d.selection.models = d.models.get();
  if (d.models) {
    d.selection.host.get_selected_model = [] { return settings::get_settings().selected_model; };
    d.selection.host.set_selected_model = [](const std::string& id) {
      settings::update([&](settings::AppSettings& s) { s.selected_model = id; });
    };
    d.selection.host.emit = [app](std::string_view e, const std::string& p) { app.emit(e, p); };
  }
  if (tm) {
    d.selection.file_job_active = [tm] { return tm->file_jobs_active(); };
    auto guard = std::make_shared<std::optional<transcription::LoadingGuard>>();
    d.selection.try_begin_loading = [tm, guard] {
      auto g = tm->try_start_loading();
      if (!g) return false;
      guard->emplace(std::move(*g));
      return true;
    };
    d.selection.end_loading = [guard] { guard->reset(); };
    d.selection.unload_immediately = [] {
      return settings::get_settings().model_unload_timeout == ModelUnloadTimeout::Immediately;
    };
    d.selection.load_model = [tm](const std::string& id) { return tm->load_model(id); };
  }
  d.selection.raise_load_notice = [](const std::string&) {};
  d.current_model_id = [tm] { return tm ? tm->current_model_id() : std::nullopt; };
  d.file_jobs_active = [tm] { return tm && tm->file_jobs_active(); };
  d.unload_model = [tm]() -> std::expected<void, std::string> {
    if (tm) tm->unload_model();
    return {};
  };
  d.selected_model = [] { return settings::get_settings().selected_model; };
  d.clear_selected_model = [] { settings::update([](settings::AppSettings& s) { s.selected_model.clear(); }); };
  return d;
}

void register_shortcut_commands(commands::Dispatcher& d) {
  namespace sc = shortcut;
  d.sync("initialize_shortcuts", {}, &sc::initialize_shortcuts);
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
  d.sync("change_external_script_path_setting", {"path"}, &sc::change_external_script_path_setting);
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
           auto p = sc::add_post_process_prompt(app, name, prompt);
           if (!p) return std::unexpected(p.error());
           return settings::to_json_value(*p);
         });
  d.sync("update_post_process_prompt", {"id", "name", "prompt"}, &sc::update_post_process_prompt);
  d.sync("delete_post_process_prompt", {"id"}, &sc::delete_post_process_prompt);
  d.sync("set_post_process_selected_prompt", {"id"}, &sc::set_post_process_selected_prompt);
  d.async("fetch_post_process_models", {"providerId"}, &llm_client::fetch_post_process_models);
}

void register_model_commands(commands::Dispatcher& d) {
  namespace mc = commands::models;
  using R = mc::Reply;
  auto raw = [](R r) -> std::expected<json::Value, std::string> {
    if (!r) return std::unexpected(r.error());
    auto v = json::Value::parse(*r);
    if (!v) return std::unexpected(std::string("internal error: reply is not JSON"));
    return std::move(*v);
  };
  d.sync("get_available_models", {}, [raw](const commands::AppHandle& a) { return raw(mc::get_available_models(model_deps(a))); });
  d.sync("get_model_info", {"modelId"},
         [raw](const commands::AppHandle& a, std::string id) { return raw(mc::get_model_info(model_deps(a), id)); });
  d.sync("get_current_model", {}, [raw](const commands::AppHandle& a) { return raw(mc::get_current_model(model_deps(a))); });
  d.sync("get_transcription_model_status", {},
         [raw](const commands::AppHandle& a) { return raw(mc::get_transcription_model_status(model_deps(a))); });
  d.sync("is_model_loading", {}, [raw](const commands::AppHandle& a) { return raw(mc::is_model_loading(model_deps(a))); });
  d.async("set_active_model", {"modelId"},
          [raw](const commands::AppHandle& a, std::string id) { return raw(mc::set_active_model(model_deps(a), id)); });
  d.async("download_model", {"modelId"},
          [raw](const commands::AppHandle& a, std::string id) { return raw(mc::download_model(model_deps(a), id)); });
  d.sync("cancel_download", {"modelId"},
         [raw](const commands::AppHandle& a, std::string id) { return raw(mc::cancel_download(model_deps(a), id)); });
  d.async("download_language_detector", {},
          [raw](const commands::AppHandle& a) { return raw(mc::download_language_detector(model_deps(a))); });
  d.async("delete_model", {"modelId"},
          [raw](const commands::AppHandle& a, std::string id) { return raw(mc::delete_model(model_deps(a), id)); });
  d.async("delete_retired_model", {"modelId"},
          [raw](const commands::AppHandle& a, std::string id) { return raw(mc::delete_retired_model(model_deps(a), id)); });
  d.async("rescan_local_models", {},
          [raw](const commands::AppHandle& a) { return raw(mc::rescan_local_models(model_deps(a))); });
}

void register_history_commands(commands::Dispatcher& d) {
  namespace hc = commands::history;
  using history::HistoryManager;
  using transcription_jobs::TranscriptionJobManager;
  d.async("get_history_entries", {"historyManager", "cursor", "limit"},
          [](std::shared_ptr<HistoryManager> h, std::optional<std::int64_t> cursor, std::optional<std::uint64_t> limit) {
            return hc::get_history_entries(*h, cursor, limit);
          });
  d.async("toggle_history_entry_saved", {"historyManager", "id"},
          [](std::shared_ptr<HistoryManager> h, std::int64_t id) { return hc::toggle_history_entry_saved(*h, id); });
  d.async("get_audio_file_path", {"historyManager", "fileName"},
          [](std::shared_ptr<HistoryManager> h, std::string name) { return hc::get_audio_file_path(*h, name); });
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
  d.async("transcribe_file", {"jobs", "path"},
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
    auto rows = a->get_auto_learn_records();
    return json::Value::parse(auto_learn::records_to_json(rows)).value_or(json::Value());
  });
  d.sync("set_auto_learn_ignored", {"autoLearn", "key", "ignored"},
         [](std::shared_ptr<AutoLearn> a, std::string key, bool ignored) { return a->set_auto_learn_ignored(key, ignored); });
  d.sync("clear_auto_learn_records", {"autoLearn"}, [](std::shared_ptr<AutoLearn> a) { return a->clear_auto_learn_records(); });
  d.sync("change_auto_learn_enabled_setting", {"enabled"}, [](const commands::AppHandle& app, bool enabled) {
    settings::update([&](settings::AppSettings& s) { s.auto_learn_enabled = enabled; });
    // Switching it off ends every running watch at its next check.
    if (!enabled) {
      if (auto a = app.try_state<AutoLearn>()) a->advance_watch();
    }
  });
}

}  // namespace

void register_commands(commands::Dispatcher& d) {
  register_shortcut_commands(d);
  register_model_commands(d);
  register_history_commands(d);
  register_auto_learn_commands(d);
  d.sync("initialize_input_simulator", {},
         [](const commands::AppHandle& app) { return commands::initialize_input_simulator(app); });
  d.async("run_keyboard_diagnostic", {"durationSecs"}, [](std::optional<std::uint32_t> secs) {
    auto r = secure_input::run_keyboard_diagnostic(secs);
    return r ? std::expected<void, std::string>{} : std::unexpected(r.error());
  });
  commands::register_app_commands(d);
  d.sync("show_main_window_command", {}, [](const commands::AppHandle& app) { show_main_window(app); });
  d.sync("dismiss_overlay_notice", {}, [](const commands::AppHandle& app) {
    if (auto o = app.try_state<overlay::Overlay>()) o->dismiss_notice();
  });

  // Audio devices and the microphone.
  d.async("get_available_microphones", {}, [] { return commands::get_available_microphones::run_blocking(); });
  d.async("get_available_output_devices", {}, [] { return commands::get_available_output_devices::run_blocking(); });
  d.async("get_microphone_channels", {"deviceName"},
          [](std::string name) { return commands::get_microphone_channels::run_blocking(name); });
  namespace audio = managers::audio::commands;
  d.async("set_selected_microphone", {"deviceName"}, &audio::set_selected_microphone);
  d.async("set_selected_channel", {"channel"}, &audio::set_selected_channel);
  d.async("change_airpods_mode_setting", {"enabled"}, &audio::change_airpods_mode_setting);
  d.async("update_microphone_mode", {"alwaysOn"}, &audio::update_microphone_mode);
  d.async("play_test_sound", {"soundType"},
          [](const commands::AppHandle& app, std::string sound) { audio::play_test_sound(app, sound); });
  d.sync("check_custom_sounds", {}, &audio::check_custom_sounds);
  d.sync("get_selected_microphone", {}, &audio::get_selected_microphone);
  d.sync("get_clamshell_microphone", {}, &audio::get_clamshell_microphone);
  d.sync("get_selected_output_device", {}, &audio::get_selected_output_device);
  d.sync("set_clamshell_microphone", {"deviceName"}, &audio::set_clamshell_microphone);
  d.sync("set_selected_output_device", {"deviceName"}, &audio::set_selected_output_device);
}

}  // namespace velto::app
