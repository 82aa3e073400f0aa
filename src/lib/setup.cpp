// The normal-mode set-up: the main window, the logging controls, the
// coordinator, the managers in their order, the recordings folder in the
// asset scope, autostart, the background warm-up and the main window
// decision. Every manager is handed all of its inputs here; one built
// without a required input stops the start-up with the input's name.
#include <thread>

#include <fmt/ranges.h>

#include "actions/dictation.hpp"
#include "actions/wiring/audio_adapter.hpp"
#include "actions/wiring/delivery_adapter.hpp"
#include "actions/wiring/forwarding.hpp"
#include "actions/wiring/history_adapter.hpp"
#include "actions/wiring/manager_adapter.hpp"
#include "auto_learn/auto_learn.hpp"
#include "clipboard/input.hpp"
#include "commands/app/app_commands.hpp"
#include "data_folder/data_folder.hpp"
#include "engine_supervisor/supervisor/supervisor.hpp"
#include "headless/headless.hpp"
#include "ipc/events/shell_events.hpp"
#include "ipc/events/typed_events.hpp"
#include "lib/app.hpp"
#include "lib/context.hpp"
#include "lib/file_jobs.hpp"
#include "lib/lazy.hpp"
#include "lib/outlets.hpp"
#include "lib/overlay_window.hpp"
#include "lib/tray_menu.hpp"
#include "lib/warm_up.hpp"
#include "main_window/main_window.hpp"
#include "live_streaming/live.hpp"
#include "json/wire_enums.hpp"
#include "logging/log.hpp"
#include "managers/audio/manager.hpp"
#include "commands/audio_devices/microphone_privacy.hpp"
#include "managers/history/manager.hpp"
#include "managers/model/download/downloads.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/language_status.hpp"
#include "managers/transcription/manager.hpp"
#include "managers/transcription_jobs/jobs.hpp"
#include "notices/notice_store.hpp"
#include "platform/input/focus/focus.hpp"
#include "lib/desktop/desktop.hpp"
#include "platform/tray/null_tray_host.hpp"
#include "portable/resources.hpp"
#include "tray/tray_state.hpp"
#include "platform/input/shortcuts/linux/x11_shortcuts.hpp"
#include "platform/shell/linux/autostart.hpp"
#include "platform/uia/uia.hpp"
#include "portable/portable.hpp"
#include "quib_cloud/init.hpp"
#include "improvement/queue.hpp"
#include "lib/improvement_wiring.hpp"
#include "quib_sync/install.hpp"
#include "quib_sync/rules.hpp"
#include "quib_sync/sync.hpp"
#include "settings/settings.hpp"
#include "shortcut/ports.hpp"
#include "shortcut/settings_commands.hpp"
#include "shortcut/shortcut.hpp"
#include "shortcut/velto_keys/velto_keys.hpp"
#include "signal_handle/coordinator_seam.hpp"
#include "utils/files.hpp"
#include "utils/in_flight.hpp"
#include "utils/private_dir.hpp"

namespace velto::app {

namespace {

constexpr std::string_view kTarget = "velto_app_lib";

// Whether a model is on disk and the microphone consent (read through the
// registry the run placed into the shared state) denies access.
bool microphone_denied_with_a_model(const platform::shell::AppHandle& app, const model::ModelManager& models) {
  const auto available = models.get_available_models();
  if (std::none_of(available.begin(), available.end(), [](const model::ModelInfo& m) { return m.is_downloaded; }))
    return false;
  const auto registry = app.try_state<platform::registry::Registry>();
  return commands::microphone_permission_status(registry ? *registry : *platform::registry::system()).overall_access ==
         PermissionAccess::Denied;
}

// The shortcut module's view of the velto-keys manager thread.
class VeltoKeysAdapter final : public shortcut::VeltoKeysPort {
 public:
  std::expected<void, std::string> init_shortcuts(const platform::shell::AppHandle& app) override {
    return shortcut::velto_keys::init_shortcuts(app);
  }
  bool state_present(const platform::shell::AppHandle& app) override {
    return app.state().contains<shortcut::VeltoKeysState>();
  }
  std::expected<void, std::string> send_register_command(const platform::shell::AppHandle& app,
                                                         const settings::ShortcutBinding& binding) override {
    auto state = app.try_state<shortcut::VeltoKeysState>();
    if (!state) return std::unexpected(std::string("VeltoKeys is not running"));
    return shortcut::velto_keys::send_register_command(*state, binding);
  }
  std::expected<void, std::string> send_unregister_command(const platform::shell::AppHandle& app,
                                                           const settings::ShortcutBinding& binding) override {
    return shortcut::velto_keys::send_unregister_command(app, binding);
  }
};

void step(std::string_view what) { log::debug(kTarget, "Set-up: {}", what); }

// A notice of the recording manager (the microphone did not open): the
// dictation's slot of the notice store, so that the main window and the tray
// show it.
void raise_recording_notice(const platform::shell::AppHandle& app, std::string_view code, std::string_view detail) {
  auto store = app.try_state<notices::NoticeStore>();
  auto known = json::from_wire_name<NoticeCode>(code);
  if (!store || !known) {
    log::warn(kTarget, "Notice {} could not be shown: {}", code, detail);
    return;
  }
  store->raise(notices::make_notice(*known, NoticeSource::Dictation, std::string(detail)));
}

// A manager that cannot be created stops the program before any window is
// shown, with the status of a fault (101).
[[noreturn]] void fatal(std::string_view what, const std::string& error) {
  log::error(kTarget, "{}: {}", what, error);
  log::shutdown();
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(what.size()), what.data(), error.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(101);
}

// What the user can do about a history database that was refused, for the
// message box and the line after the reason.
std::string refusal_advice(const std::string& where, std::optional<history::FileProblem> problem) {
  using P = history::FileProblem;
  if (!problem) return fmt::format("The history database: {}", where);
  constexpr std::string_view kLeft =
      "It was left exactly as it was, together with the journal or log files beside it (its name followed by "
      "\"-wal\", \"-shm\" or \"-journal\").";
  switch (*problem) {
    case P::Damaged:
      return fmt::format("The history database {} is damaged. {} Restore it from a backup or repair it, or move it and "
                         "those files to another folder to start with an empty history.",
                         where, kLeft);
    case P::NotAFile:
      return fmt::format("{} is not a regular file, so it cannot hold the history. It was left as it was. Move it to "
                         "another folder to start with an empty history.",
                         where);
    case P::NoAccess:
      return fmt::format("The history database {} cannot be read by this user. {} Give your user read and write "
                         "access to it and start again.",
                         where, kLeft);
    case P::Busy:
      return fmt::format("The history database {} is held by another program. {} Close that program and start again.",
                         where, kLeft);
    case P::Unreadable:
      break;
  }
  return fmt::format("The history database {} could not be read. {}", where, kLeft);
}

// A history database the program refuses (not a database, damaged, not
// readable, not a regular file) stops the start like any manager, and the
// files are left as they are. A program started from the desktop has no
// terminal for that line: the user also sees it, with the database's path
// and what can be done, in a message box, and the program ends when it is
// closed (or after half an hour, or at a termination signal), always with
// the refusal's status. Without a display only the lines are
// written. The main window (hidden so far) goes first: the box serves the
// event loop, where its page would load and could show it.
[[noreturn]] void refuse_history(const platform::shell::AppHandle& app, const history::OpenError& error) {
  constexpr std::string_view kWhat = "Failed to initialize history manager";
  auto dir = portable::app_data_dir(app);
  const std::string where = dir ? (*dir / data_folder::kHistoryDatabase).string() : std::string("(no data folder)");
  const std::string advice = refusal_advice(where, error.refused);
  log::error(kTarget, "{}: {}", kWhat, error.message);
  log::error(kTarget, "{}", advice);
  std::fprintf(stderr, "%s: %s\n%s\n", std::string(kWhat).c_str(), error.message.c_str(), advice.c_str());
  std::fflush(stderr);
  if (auto r = app.shell().destroy_window(kMainWindowLabel); !r)
    log::warn(kTarget, "The main window could not be closed before the message: {}", r.error());
  // Set-up runs on the main thread: the box is served from here.
  app.shell().show_error_dialog(fmt::format("{}: {}", kWhat, error.message), advice, std::chrono::minutes(30));
  log::shutdown();
  std::fflush(stdout);
  std::_Exit(101);
}

// What an earlier run left half done: the temporary files of writes that
// were cut short (the program was killed while it replaced a file), and
// folders of the user's data that an earlier version made readable to
// others. Runs before anything of this run writes there.
void tidy_data_folder(const platform::shell::AppHandle& app) {
  auto dir = portable::app_data_dir(app);
  if (!dir) return;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& folder : {*dir, *dir / data_folder::kImproveQueue, *dir / data_folder::kRecordings})
    for (const auto& name : utils::remove_leftover_temporaries(folder, now))
      log::info(kTarget, "Removed {} left behind by a write that was cut short", name);
  for (std::string_view sub : {data_folder::kImproveQueue, data_folder::kModels, data_folder::kRecordings}) {
    std::error_code ec;
    if (std::filesystem::is_directory(*dir / sub, ec)) (void)utils::create_private_dirs(*dir / sub);
  }
}

// Whether the desktop around the tray is light (the tray then shows the
// icons with dark artwork). There is no desktop-wide answer on this
// platform, so the theme the program's windows show decides: light gives
// true, dark or unknown false.
bool system_uses_light_theme(const platform::shell::AppHandle& app) {
  return app.shell().window_theme_dark(kMainWindowLabel) == std::optional<bool>(false);
}

// What the tray shows, read afresh from the settings, the notices and the
// managers.
tray::SnapshotInputs tray_inputs(const platform::shell::AppHandle& app) {
  tray::SnapshotInputs in;
  in.light_theme = system_uses_light_theme(app);
  const settings::AppSettings s = settings::get_settings();
  in.selected_model = s.selected_model;
  in.app_language = s.app_language;
  in.update_checks_enabled = s.update_checks_enabled;
  if (auto notices = app.try_state<notices::NoticeStore>()) {
    if (auto top = notices->top_notice()) in.top_notice = top->code;
  }
  auto tm = app.try_state<transcription::TranscriptionManager>();
  if (tm) {
    in.model_loaded = tm->loaded_model_info().has_value();
    in.file_jobs_busy = tm->file_jobs_active();
  }
  if (auto models = app.try_state<model::ModelManager>()) {
    for (const auto& m : models->get_available_models()) in.models.push_back({{m.id, m.name}, m.is_downloaded});
    if (auto info = models->get_model_info(s.selected_model); info && info->supports_language_selection) {
      in.language = tray::SnapshotInputs::LanguageSource{
          info->supported_languages, language_detection::get_language_status(*models, s.selected_model, s),
          s.spoken_languages};
    }
  }
  return in;
}

}  // namespace

void finish_work_in_flight(const platform::shell::AppHandle& app) {
  auto& clock = utils::real_clock();
  const auto deadline = clock.now() + kEndBound;
  // A tray click answered before the end is acted on before it: a Cancel
  // reaches the coordinator ahead of the end, and the dictation it cancels
  // is neither stored nor kept.
  if (auto tray = app.try_state<tray::TrayController>()) tray->host().hand_on_taken_clicks();
  auto dictation = app.try_state<actions::Dictation>();
  if (dictation) dictation->end_of_program(deadline - kEndEntryReserve, deadline);
  const auto begun = utils::in_flight::held();
  if (begun.empty()) return;
  log::info(kTarget, "Waiting for the work in flight before the program ends: {}", fmt::join(begun, ", "));
  const auto left = utils::in_flight::wait_until(clock, deadline);
  if (left.empty()) {
    log::info(kTarget, "The work in flight is done; the program ends");
    return;
  }
  log::warn(kTarget, "The program ends before this work in flight was done: {}", fmt::join(left, ", "));
  // What a dictation still under way has is kept for the next start.
  if (dictation) dictation->keep_unfinished();
}

void keep_unsaved_history(const platform::shell::AppHandle& app) {
  auto outlets = app.try_state<actions::wiring::HistoryOutlets>();
  if (!outlets) return;
  if (const std::size_t kept = outlets->keep_unsaved(); kept > 0)
    log::info(kTarget, "{} history entries wait for the database; they are kept beside their recordings for the "
              "next start", kept);
}

// Emits to every page. The model events (a model loaded, unloaded or
// selected, a download finished, a model deleted) also refresh the tray, so
// that its menu follows them.
std::function<void(std::string_view, const std::string&)> shell_emitter(const platform::shell::AppHandle& app) {
  std::weak_ptr<platform::shell::Shell> weak = app.shell_ptr();
  return [weak](std::string_view event, const std::string& payload) {
    auto s = weak.lock();
    if (!s) return;
    s->emit(event, payload);
    if (event == "model-state-changed" || event == "model-download-complete" || event == "model-deleted") {
      if (auto tray = s->state().try_get<tray::TrayController>()) tray->sync();
    }
  };
}

model::ModelHost app_model_host(const platform::shell::AppHandle& app) {
  return model::ModelHost{
      .get_selected_model = [] { return settings::get_settings().selected_model; },
      .set_selected_model = [](const std::string& id) -> std::expected<void, std::string> {
        if (auto saved = settings::update([&](settings::AppSettings& s) { s.selected_model = id; }); !saved)
          return std::unexpected(saved.error());
        return {};
      },
      .onboarding_completed = [] { return settings::get_settings().onboarding_completed; },
      .emit = shell_emitter(app),
  };
}

std::expected<void, std::string> setup_normal(const platform::shell::AppHandle& app, const cli::CliArgs& args) {
  auto& shell = app.shell();
  // The key that seals the stored API keys is fetched from here on, off the
  // main thread (the Secret Service may take its time, or never finish a
  // store): the settings read below and every later save use it once it is
  // at hand and never wait for it.
  settings::prepare_protection();

  // 1-3. The main window, hidden until the decision at the end.
  platform::shell::WindowSpec main;
  main.label = std::string(kMainWindowLabel);
  main.url = "/";
  main.title = std::string(app_context::kProductName);
  main.width = 720;
  main.height = 600;
  main.min_width = 720;
  main.min_height = 600;
  main.resizable = true;
  main.maximizable = true;
  main.visible = false;
  if (const auto& portable_dir = portable::init()) main.data_directory = *portable_dir / data_folder::kWebview;
  if (auto r = shell.create_window(main); !r) return std::unexpected(r.error());
  fit_main_window(app, kMainWindowLabel, 720, 600);
  if (auto r = shell.disable_browser_accelerators(kMainWindowLabel); !r)
    log::warn(kTarget, "Failed to disable WebView2 browser accelerators: {}", r.error());

  // 4-6. Settings for logging and theme. The setting commands' follow-up
  // steps reach the rest of the program through the shortcut hooks.
  settings::AppSettings s1 = settings::get_settings();
  // The engine thread, which transcription (step 9) and the live stream
  // share; its worker starts with the first request.
  engine_supervisor::SupervisorConfig sc;
  sc.gpu_allowed = !is_arm64_host();
  sc.worker.executable = headless::app_worker_executable();
  std::shared_ptr<engine_supervisor::EngineSupervisor> supervisor(
      engine_supervisor::EngineSupervisor::spawn_engine_thread(sc).release());
  {
    // The managers these steps reach are looked up when a step runs: the
    // setting commands are served only once the set-up is done.
    app.state().manage(std::make_shared<shortcut::ShortcutHooks>(shortcut::ShortcutHooks{
        .is_recording =
            [app] {
              auto r = app.try_state<managers::audio::AudioRecordingManager>();
              return r && r->is_recording();
            },
        .set_window_theme =
            [app](std::string_view label, Theme theme) {
              std::optional<bool> dark;
              if (theme != Theme::System) dark = theme == Theme::Dark;
              return app.shell().set_window_theme(label, dark);
            },
        .autostart = [app](bool enabled) -> std::expected<void, std::string> {
          auto service = app.try_state<platform::shell::Autostart>();
          if (!service) return std::unexpected(std::string("autostart is not available"));
          return enabled ? service->enable() : service->disable();
        },
        // The tray and the overlay follow the setting commands.
        .tray_sync =
            [app] {
              if (auto t = app.try_state<tray::TrayController>()) t->sync();
            },
        .overlay_refresh =
            [app] {
              if (auto o = app.try_state<overlay::Overlay>()) o->refresh_after_settings_change();
            },
        .words_upload = [app] { quib_cloud::sync::spawn_words_upload(app); },
        .set_debug_mode = [](bool on) { log::set_webview_logging(on); },
        .set_overlay_enabled =
            [app](bool enabled) {
              if (auto o = app.try_state<overlay::Overlay>()) o->set_enabled(enabled);
            },
        // The setting commands' steps that reach the engine.
        .mark_engine_settings_changed =
            [app] {
              if (auto tm = app.try_state<transcription::TranscriptionManager>()) tm->request_reload();
            },
        .clear_gpu_unavailable = [shared = supervisor->shared()] { return shared->gpu_unavailable.exchange(false); },
        .updater_disabled = [] { return updater_disabled_by_env(); },
    }));
    app.state().manage(platform::input::shortcuts::open_shortcut_service());
    // The second keyboard implementation: the hook library's manager thread.
    app.state().manage(std::make_shared<shortcut::VeltoKeysWiring>(shortcut::VeltoKeysWiring{
        .handle_shortcut_event = [](const platform::shell::AppHandle& a, const std::string& id,
                                    const std::string& keys,
                                    bool pressed) { shortcut::handler::handle_shortcut_event(a, id, keys, pressed); },
        .suspend_all_shortcuts = [](const platform::shell::AppHandle& a) { shortcut::suspend_all_shortcuts(a); },
        .resume_all_shortcuts = [](const platform::shell::AppHandle& a) { shortcut::resume_all_shortcuts(a); },
    }));
    app.state().manage(std::static_pointer_cast<shortcut::VeltoKeysPort>(std::make_shared<VeltoKeysAdapter>()));
    // What the pages' initialisation commands start: the shortcuts with the
    // configured keyboard implementation, and the input simulator that text
    // delivery types with (initialize_shortcuts, initialize_enigo).
    app.state().manage(std::make_shared<commands::ShortcutInitializer>(
        commands::ShortcutInitializer{[](const platform::shell::AppHandle& a) { shortcut::init_shortcuts(a); }}));
    app.state().manage(std::make_shared<commands::InputSimulatorFactory>(commands::InputSimulatorFactory{
        [app]() -> std::expected<std::shared_ptr<void>, std::string> {
          auto made = input::shared_simulator(app);
          if (!made) return std::unexpected(made.error());
          return std::shared_ptr<void>(*made);
        }}));
  }
  shortcut::apply_window_theme(app, s1.theme);
  if (args.debug) {
    s1.debug_mode = true;
    s1.log_level = LogLevel::Trace;
  }
  log::set_file_log_level(static_cast<std::uint8_t>(5 - static_cast<int>(s1.log_level)));
  log::set_webview_logging(s1.debug_mode);

  // 7. The coordinator's input side; the dictation behind it is connected
  // once the managers exist.
  auto seam = app.try_state<coordinator::TranscriptionCoordinator>();
  if (!seam) {
    seam = std::make_shared<coordinator::TranscriptionCoordinator>();
    app.state().manage(seam);
  }
  step("coordinator");

  // 8. Models.
  auto models = model::ModelManager::create(headless::app_model_config(app, app_model_host(app)));
  if (!models) fatal("Failed to initialize model manager", models.error());

  // Model downloads through the hub, the mirrors and plain addresses.
  app.state().manage(std::make_shared<download::ModelDownloads>(*models, download::default_config({})));

  // 9. Transcription, on the engine that the live stream shares.
  auto emit = shell_emitter(app);
  auto recorder_slot = std::make_shared<std::weak_ptr<managers::audio::AudioRecordingManager>>();
  auto transcription = transcription::TranscriptionManager::create({
      .engine = actions::wiring::shared_supervisor_engine(supervisor),
      .models = *models,
      .emit = emit,
      .recording_active =
          [recorder_slot] {
            auto r = recorder_slot->lock();
            return r && r->is_recording();
          },
      .raise_load_notice = [app](const std::string& message) { raise_dictation_model_notice(app, message); },
      .dismiss_model_notices = [app] { dismiss_model_notices(app); },
      .is_arm64_host = &is_arm64_host,
  });
  // "stream-text-event" through the mounted table.
  auto live = live_streaming::LiveStreamer::create(live_streaming::supervisor_stream_engine(supervisor),
                                                   actions::wiring::make_live_hooks(transcription, ipc::app_emitter(app)));

  // 10. Recording.
  // The overlay exists from here on (its window comes at step 22), so that
  // the recorder's level meter can feed it.
  auto overlay = make_overlay(app);
  // Weak: the overlay's window must end on the main thread, not on the
  // thread that drops the recorder's last level callback.
  std::weak_ptr<overlay::Overlay> weak_overlay = overlay;
  std::weak_ptr<live_streaming::LiveStreamer> weak_live = live;
  auto recorder = managers::audio::AudioRecordingManager::create(
      app, managers::audio::AudioEnvironment::system(
               [weak_live](std::span<const float> samples) {
                 if (auto l = weak_live.lock()) l->feed().push_samples(samples.data(), samples.size());
               },
               [weak_overlay](std::vector<float> levels) {
                 if (auto o = weak_overlay.lock()) o->emit_mic_level(levels);
               },
               // An always-on microphone that does not open at start.
               [app](std::string_view code, std::string_view detail) {
                 raise_recording_notice(app, code, detail);
               }));
  if (!recorder) fatal("Failed to initialize recording manager", "the recording manager could not be created");
  *recorder_slot = recorder;

  // 11. History.
  tidy_data_folder(app);
  auto history = history::HistoryManager::create(app);
  if (!history) refuse_history(app, history.error());

  // 12. Saved recordings may be played by the pages.
  if (auto r = shell.asset_scope().allow_directory((*history)->recordings_dir()); !r)
    log::error(kTarget, "Failed to allow the recordings folder for playback: {}", r.error());

  // 13. The managers, in this order.
  app.state().manage(recorder);
  app.state().manage(*models);
  app.state().manage(transcription);
  app.state().manage(*history);
  step("managers placed");

  // Auto-learn watches the field a dictation was pasted into.
  {
    std::weak_ptr<platform::shell::Shell> weak = app.shell_ptr();
    app.state().manage(auto_learn::AutoLearn::create({
        .data_dir = [app] { return portable::app_data_dir(app); },
        .emit = [weak](std::string_view event, std::string_view payload) -> std::expected<void, std::string> {
          auto s = weak.lock();
          if (!s) return std::unexpected(std::string("the application has ended"));
          s->emit(event, payload);
          return {};
        },
        .open_reader = []() -> std::expected<std::unique_ptr<platform::uia::TextFieldReader>, std::string> {
          std::shared_ptr<platform::input::FocusSource> focus(platform::input::open_x11_focus().release());
          return platform::uia::open_atspi_reader(focus);
        },
        .spawn_words_upload = [app] { quib_cloud::sync::spawn_words_upload(app); },
        .attach_edits =
            [app](const std::string& pasted, const std::vector<std::pair<std::string, std::string>>& edits) {
              improve::attach_edits(app, pasted, edits);
            },
    }));
  }

  // Text delivery into the focused application.
  app.state().manage(actions::wiring::make_delivery_services());

  // The dictation behind the coordinator. Entries the database refuses for
  // a while (another program holds it) are saved once it is released; one
  // that is finally lost is a notice. Those still waiting at quit are kept
  // for the next start (keep_unsaved_history).
  auto history_outlets = std::make_shared<actions::wiring::HistoryOutlets>(
      *history, std::make_shared<AppOutlets>(app, *history), &quib_context::display_name,
      [app](const std::string& why) { raise_not_saved_notice(app, why); });
  app.state().manage(history_outlets);
  auto dictation = actions::Dictation::create({
      .settings = [] { return actions::wiring::dictation_settings(settings::get_settings()); },
      .recorder = std::make_shared<actions::wiring::ManagerRecorder>(recorder),
      .transcriber = std::make_shared<actions::wiring::ManagerTranscriber>(transcription, supervisor, live),
      .surface = std::make_shared<AppSurface>(app),
      .outlets = history_outlets,
      .data_dir = [app]() -> std::optional<std::filesystem::path> {
        auto d = portable::app_data_dir(app);
        return d ? std::optional<std::filesystem::path>(*d) : std::nullopt;
      },
      // The application each dictation starts in, on a display connection
      // of its own (none without a display: every dictation then has no
      // application); its category comes from the cached or built-in rules.
      .focus = std::shared_ptr<platform::input::FocusSource>(platform::input::open_x11_focus().release()),
      .cached_rules = [] { return quib_context::cached_rules_for_capture(); },
  });
  actions::wiring::connect_forwarding(seam, dictation, actions::start_dictation(dictation));
  app.state().manage(dictation);
  app.state().manage(live);

  // 14-20. Tray state, file jobs, cloud, application context, tray icon and
  // its listeners.
  // 14. The tray: its host (StatusNotifier, XEmbed or none), the state that
  // keeps it in line, and the notices that refresh it.
  std::shared_ptr<platform::tray::TrayHost> tray_host;
  const auto desktop_in_use = app.try_state<desktop::InUse>();
  if (desktop_in_use) {
    std::filesystem::path resource_root;
    if (auto root = portable::resolve_resource("")) resource_root = *root;
    tray_host = desktop_in_use->table->make_tray_host(resource_root);
  } else {
    tray_host = std::make_shared<platform::tray::NullTrayHost>();
  }
  auto load_icon = [desktop_in_use](const std::string& path) -> std::expected<platform::tray::Image, std::string> {
    auto file = portable::resolve_resource(path);
    if (!file) return std::unexpected(file.error());
    // Without windows the tray host shows nothing, so no image is read.
    if (!desktop_in_use) return platform::tray::Image{};
    return desktop_in_use->table->load_tray_image(*file);
  };
  auto tray_controller = std::make_shared<tray::TrayController>(
      tray::TrayDeps{
          .build_snapshot = [app](tray::TrayActivity a) { return tray::build_snapshot(tray_inputs(app), a); },
          .load_icon = load_icon,
          .post_to_main = [app](std::function<void()> task) -> std::expected<void, std::string> {
            app.shell().post(std::move(task));
            return {};
          },
          .updater_locked = updater_disabled_by_env(),
      },
      tray_host);
  tray_host->on_menu_item = [app](const std::string& id) { handle_tray_menu_event(app, id); };
  tray_host->on_activate = [app] { show_main_window(app); };
  app.state().manage(tray_controller);
  // The notice store exists since the start of the run.
  auto notice_store = app.try_state<notices::NoticeStore>();
  if (!notice_store) return std::unexpected(std::string("the notice store was not placed before the set-up"));
  {
    std::weak_ptr<tray::TrayController> weak_tray = tray_controller;
    notice_store->set_hooks({
        .emit_changed = [emit = ipc::app_emitter(app)](const ipc::NoticesChanged& payload) { return emit(payload); },
        .tray_sync =
            [weak_tray] {
              if (auto t = weak_tray.lock()) t->sync();
            },
        .overlay_show_notice =
            [weak_overlay](const notices::Notice& n) {
              if (auto o = weak_overlay.lock()) o->show_notice(n);
            },
    });
    // Settings that cannot be saved (an unreadable store, a full disk) are a
    // notice for as long as that lasts; the reason names the file.
    std::weak_ptr<notices::NoticeStore> weak_notices = notice_store;
    settings::set_save_state_listener([weak_notices](const std::optional<std::string>& problem) {
      auto store = weak_notices.lock();
      if (!store) return;
      if (problem)
        store->raise(notices::make_notice(NoticeCode::NotSaved, NoticeSource::Settings, *problem));
      else
        store->dismiss(NoticeSource::Settings, NoticeCode::NotSaved);
    });
  }
  auto file_jobs = start_file_jobs(app, *history, transcription, tray_controller, notice_store);
  app.state().manage(file_jobs);
  // Recordings that an earlier run left without their text come back with
  // it on their own.
  for (const std::int64_t id : (*history)->take_untranscribed()) file_jobs->enqueue(id, false);
  install_improvement_hooks();
  quib_cloud::sync::install_hooks();
  quib_cloud::init(app);
  quib_context::init(app);
  // 17-20. The tray's first real state, the icon setting, and the model
  // events that change the menu. The first icon is a resource of the
  // program: one that cannot be found or read stops the program.
  {
    const std::string icon = tray::build_snapshot(tray_inputs(app), tray::TrayActivity::Idle).icon;
    if (auto image = load_icon(icon); !image) fatal("Failed to build the tray icon", image.error());
  }
  tray_controller->sync();
  if (!settings::get_settings().show_tray_icon) tray_controller->set_visible(false);

  // 21. Autostart follows the setting.
  const settings::AppSettings s2 = settings::get_settings();
  autostart::apply(app, s2.autostart_enabled);

  // 22-23. The overlay window "recording_overlay", hidden, and whether the
  // overlay is in use at all.
  overlay->create_window();
  overlay->set_enabled(s1.overlay_style != OverlayStyle::None);
  app.state().manage(overlay);

  // 24. Warm-up off the main thread: the GPU policy and the compute devices
  // (the first enquiry starts the engine worker).
  start_warm_up_thread(app);

  // 25-26. The main window decision. Once a model is on disk, a denied
  // microphone consent shows the window whatever was asked, so that the
  // onboarding can say what to do about it. Without a tray icon the program
  // never starts hidden: --no-tray, the tray icon setting off, or no tray
  // host to show the icon all count alike.
  const bool hidden_requested = args.start_hidden || s1.start_hidden;
  if (args.no_tray) tray_controller->set_visible(false);
  if (microphone_denied_with_a_model(app, **models)) {
    log::info(kTarget, "Windows microphone permissions are denied; forcing main window visible for onboarding");
    show_main_window(app);
    return {};
  }
  const bool tray_visible =
      s1.show_tray_icon && !args.no_tray && (tray_host->kind() != "none" || shell.tray_host_reachable());
  if (hidden_requested && !tray_visible && s1.show_tray_icon && !args.no_tray)
    log::info(kTarget, "No system tray to host the icon; showing the main window");
  if (!(hidden_requested && tray_visible)) show_main_window(app);
  return {};
}

}  // namespace velto::app
