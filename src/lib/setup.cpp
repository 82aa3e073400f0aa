// The normal-mode set-up: the main window, the logging controls, the
// coordinator, the managers in their order, the recordings folder in the
// asset scope, autostart, the background warm-up and the main window
// decision. Parts of the program that are not built yet have their place in
// the order and a log line, so that wiring one is a single line here.
#include <thread>

#include "actions/dictation.hpp"
#include "actions/wiring/audio_adapter.hpp"
#include "actions/wiring/delivery_adapter.hpp"
#include "actions/wiring/forwarding.hpp"
#include "actions/wiring/history_adapter.hpp"
#include "actions/wiring/manager_adapter.hpp"
#include "auto_learn/auto_learn.hpp"
#include "clipboard/input.hpp"
#include "commands/app/app_commands.hpp"
#include "engine_supervisor/supervisor/supervisor.hpp"
#include "headless/headless.hpp"
#include "ipc/events/shell_events.hpp"
#include "ipc/events/typed_events.hpp"
#include "lib/app.hpp"
#include "lib/lazy.hpp"
#include "lib/outlets.hpp"
#include "lib/overlay_window.hpp"
#include "lib/tray_menu.hpp"
#include "lib/warm_up.hpp"
#include "main_window/main_window.hpp"
#include "live_streaming/live.hpp"
#include "logging/log.hpp"
#include "managers/audio/manager.hpp"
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

namespace velto::app {

namespace {

constexpr std::string_view kTarget = "velto_app_lib";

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

void pending(std::string_view what) { log::debug(kTarget, "Set-up: {} is not part of this build yet", what); }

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
  model::ModelHost host;
  host.get_selected_model = [] { return settings::get_settings().selected_model; };
  host.set_selected_model = [](const std::string& id) {
    settings::update([&](settings::AppSettings& s) { s.selected_model = id; });
  };
  host.onboarding_completed = [] { return settings::get_settings().onboarding_completed; };
  host.emit = shell_emitter(app);
  return host;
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

std::expected<void, std::string> setup_normal(const platform::shell::AppHandle& app, const cli::CliArgs& args) {
  auto& shell = app.shell();

  // 1-3. The main window, hidden until the decision at the end.
  platform::shell::WindowSpec main;
  main.label = std::string(kMainWindowLabel);
  main.url = "/";
  main.title = "Quibquibquib";
  main.width = 720;
  main.height = 600;
  main.min_width = 720;
  main.min_height = 600;
  main.resizable = true;
  main.maximizable = true;
  main.visible = false;
  if (const auto& portable_dir = portable::init()) main.data_directory = *portable_dir / "webview";
  if (auto r = shell.create_window(main); !r) return std::unexpected(r.error());
  fit_main_window(app, kMainWindowLabel, 720, 600);
  if (auto r = shell.disable_browser_accelerators(kMainWindowLabel); !r)
    log::warn(kTarget, "Failed to disable WebView2 browser accelerators: {}", r.error());

  // 4-6. Settings for logging and theme. The setting commands' follow-up
  // steps reach the rest of the program through the shortcut hooks.
  settings::AppSettings s1 = settings::get_settings();
  {
    shortcut::ShortcutHooks hooks;
    hooks.is_recording = [app] {
      auto r = app.try_state<managers::audio::AudioRecordingManager>();
      return r && r->is_recording();
    };
    hooks.autostart = [app](bool enabled) -> std::expected<void, std::string> {
      auto service = app.try_state<platform::shell::Autostart>();
      if (!service) return std::unexpected(std::string("autostart is not available"));
      return enabled ? service->enable() : service->disable();
    };
    hooks.updater_disabled = [] { return updater_disabled_by_env(); };
    // The tray and the overlay follow the setting commands.
    hooks.tray_sync = [app] {
      if (auto t = app.try_state<tray::TrayController>()) t->sync();
    };
    hooks.overlay_refresh = [app] {
      if (auto o = app.try_state<overlay::Overlay>()) o->refresh_after_settings_change();
    };
    hooks.words_upload = [app] { quib_cloud::sync::spawn_words_upload(app); };
    hooks.set_overlay_enabled = [app](bool enabled) {
      if (auto o = app.try_state<overlay::Overlay>()) o->set_enabled(enabled);
    };
    hooks.set_window_theme = [app](std::string_view label, Theme theme) {
      std::optional<bool> dark;
      if (theme != Theme::System) dark = theme == Theme::Dark;
      return app.shell().set_window_theme(label, dark);
    };
    app.state().manage(std::make_shared<shortcut::ShortcutHooks>(std::move(hooks)));
    app.state().manage(platform::input::shortcuts::open_shortcut_service());
    // The second keyboard implementation: the hook library's manager thread.
    auto wiring = std::make_shared<shortcut::VeltoKeysWiring>();
    wiring->handle_shortcut_event = [](const platform::shell::AppHandle& a, const std::string& id,
                                       const std::string& keys, bool pressed) {
      shortcut::handler::handle_shortcut_event(a, id, keys, pressed);
    };
    wiring->suspend_all_shortcuts = [](const platform::shell::AppHandle& a) { shortcut::suspend_all_shortcuts(a); };
    wiring->resume_all_shortcuts = [](const platform::shell::AppHandle& a) { shortcut::resume_all_shortcuts(a); };
    app.state().manage(wiring);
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
  model::ModelManagerConfig mc = headless::app_model_config(app);
  mc.host = app_model_host(app);
  auto models = model::ModelManager::create(std::move(mc));
  if (!models) fatal("Failed to initialize model manager", models.error());

  // Model downloads through the hub, the mirrors and plain addresses.
  app.state().manage(std::make_shared<download::ModelDownloads>(*models, download::default_config({})));

  // 9. Transcription, on an engine that the live stream shares.
  engine_supervisor::SupervisorConfig sc;
  sc.worker.executable = headless::app_worker_executable();
  std::shared_ptr<engine_supervisor::EngineSupervisor> supervisor(
      engine_supervisor::EngineSupervisor::spawn_engine_thread(sc).release());
  auto emit = shell_emitter(app);
  transcription::TranscriptionDeps td;
  td.engine = actions::wiring::shared_supervisor_engine(supervisor);
  td.models = *models;
  td.emit = emit;
  auto recorder_slot = std::make_shared<std::weak_ptr<managers::audio::AudioRecordingManager>>();
  td.recording_active = [recorder_slot] {
    auto r = recorder_slot->lock();
    return r && r->is_recording();
  };
  td.raise_load_notice = [app](const std::string& message) { raise_dictation_model_notice(app, message); };
  td.dismiss_model_notices = [app] { dismiss_model_notices(app); };
  auto transcription = transcription::TranscriptionManager::create(std::move(td));
  // The setting commands' steps that reach the engine and the log.
  if (auto hooks = app.try_state<shortcut::ShortcutHooks>()) {
    std::weak_ptr<transcription::TranscriptionManager> weak_tm = transcription;
    hooks->mark_engine_settings_changed = [weak_tm] {
      if (auto tm = weak_tm.lock()) tm->request_reload();
    };
    hooks->clear_gpu_unavailable = [shared = supervisor->shared()] { return shared->gpu_unavailable.exchange(false); };
    hooks->set_debug_mode = [](bool on) { log::set_webview_logging(on); };
  }
  auto live_hooks = actions::wiring::make_live_hooks(transcription, emit);
  live_hooks.events = ipc::app_emitter(app);  // "stream-text-event" through the mounted table
  auto live = live_streaming::LiveStreamer::create(live_streaming::supervisor_stream_engine(supervisor),
                                                   std::move(live_hooks));

  // 10. Recording.
  // The overlay exists from here on (its window comes at step 22), so that
  // the recorder's level meter can feed it.
  auto overlay = make_overlay(app);
  auto audio_env = managers::audio::AudioEnvironment::system();
  // Weak: the overlay's window must end on the main thread, not on the
  // thread that drops the recorder's last level callback.
  std::weak_ptr<overlay::Overlay> weak_overlay = overlay;
  audio_env.level_sink = [weak_overlay](std::vector<float> levels) {
    if (auto o = weak_overlay.lock()) o->emit_mic_level(levels);
  };
  std::weak_ptr<live_streaming::LiveStreamer> weak_live = live;
  auto recorder = managers::audio::AudioRecordingManager::create(
      app,
      [weak_live](std::span<const float> samples) {
        if (auto l = weak_live.lock()) l->feed().push_samples(samples.data(), samples.size());
      },
      std::move(audio_env));
  if (!recorder) fatal("Failed to initialize recording manager", "the recording manager could not be created");
  *recorder_slot = recorder;

  // 11. History.
  auto history = history::HistoryManager::create(app);
  if (!history) fatal("Failed to initialize history manager", history.error());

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
    auto_learn::AutoLearnDeps ad;
    ad.data_dir = [app] { return portable::app_data_dir(app); };
    std::weak_ptr<platform::shell::Shell> weak = app.shell_ptr();
    ad.emit = [weak](std::string_view event, std::string_view payload) -> std::expected<void, std::string> {
      auto s = weak.lock();
      if (!s) return std::unexpected(std::string("the application has ended"));
      s->emit(event, payload);
      return {};
    };
    ad.open_reader = []() -> std::expected<std::unique_ptr<platform::uia::TextFieldReader>, std::string> {
      std::shared_ptr<platform::input::FocusSource> focus(platform::input::open_x11_focus().release());
      return platform::uia::open_atspi_reader(focus);
    };
    ad.attach_edits = [app](const std::string& pasted, const std::vector<std::pair<std::string, std::string>>& edits) {
      improve::attach_edits(app, pasted, edits);
    };
    ad.spawn_words_upload = [app] { quib_cloud::sync::spawn_words_upload(app); };
    app.state().manage(auto_learn::AutoLearn::create(std::move(ad)));
  }

  // Text delivery into the focused application.
  app.state().manage(actions::wiring::make_delivery_services());

  // The dictation behind the coordinator.
  actions::DictationDeps deps;
  deps.settings = [] { return actions::wiring::dictation_settings(settings::get_settings()); };
  deps.recorder = std::make_shared<actions::wiring::ManagerRecorder>(recorder);
  deps.transcriber = std::make_shared<actions::wiring::ManagerTranscriber>(transcription, supervisor, live);
  deps.surface = std::make_shared<AppSurface>(app);
  deps.outlets = std::make_shared<actions::wiring::HistoryOutlets>(*history, std::make_shared<AppOutlets>(app),
                                                                   &quib_context::display_name);
  // The application each dictation starts in, on a display connection of
  // its own (none without a display: every dictation then has no
  // application); its category comes from the cached or built-in rules.
  deps.focus = std::shared_ptr<platform::input::FocusSource>(platform::input::open_x11_focus().release());
  deps.cached_rules = [] { return quib_context::cached_rules_for_capture(); };
  deps.data_dir = [app]() -> std::optional<std::filesystem::path> {
    auto d = portable::app_data_dir(app);
    return d ? std::optional<std::filesystem::path>(*d) : std::nullopt;
  };
  auto dictation = actions::Dictation::create(std::move(deps));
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
  tray::TrayDeps tdeps;
  tdeps.build_snapshot = [app](tray::TrayActivity a) { return tray::build_snapshot(tray_inputs(app), a); };
  auto load_icon = [desktop_in_use](const std::string& path) -> std::expected<platform::tray::Image, std::string> {
    auto file = portable::resolve_resource(path);
    if (!file) return std::unexpected(file.error());
    // Without windows the tray host shows nothing, so no image is read.
    if (!desktop_in_use) return platform::tray::Image{};
    return desktop_in_use->table->load_tray_image(*file);
  };
  tdeps.load_icon = load_icon;
  tdeps.post_to_main = [app](std::function<void()> task) -> std::expected<void, std::string> {
    app.shell().post(std::move(task));
    return {};
  };
  tdeps.updater_locked = updater_disabled_by_env();
  auto tray_controller = std::make_shared<tray::TrayController>(std::move(tdeps), tray_host);
  tray_host->on_menu_item = [app](const std::string& id) { handle_tray_menu_event(app, id); };
  tray_host->on_activate = [app] { show_main_window(app); };
  app.state().manage(tray_controller);
  if (auto notices = app.try_state<notices::NoticeStore>()) {
    std::weak_ptr<tray::TrayController> weak_tray = tray_controller;
    notices->set_hooks({[emit = ipc::app_emitter(app)](const ipc::NoticesChanged& payload) { return emit(payload); },
                        [weak_tray] {
                          if (auto t = weak_tray.lock()) t->sync();
                        },
                        [weak_overlay](const notices::Notice& n) {
                          if (auto o = weak_overlay.lock()) o->show_notice(n);
                        }});
  }
  app.state().manage(transcription_jobs::TranscriptionJobManager::start(app));
  install_improvement_hooks();
  quib_cloud::sync::install_hooks();
  quib_cloud::init(app);
  quib_context::init(app);
  pending("application context");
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

  // 25-26. The main window decision. Without a tray icon the program never
  // starts hidden: --no-tray, the tray icon setting off, or no tray host to
  // show the icon all count alike.
  const bool hidden_requested = args.start_hidden || s1.start_hidden;
  if (args.no_tray) tray_controller->set_visible(false);
  const bool tray_visible =
      s1.show_tray_icon && !args.no_tray && (tray_host->kind() != "none" || shell.tray_host_reachable());
  if (hidden_requested && !tray_visible && s1.show_tray_icon && !args.no_tray)
    log::info(kTarget, "No system tray to host the icon; showing the main window");
  if (!(hidden_requested && tray_visible)) show_main_window(app);
  return {};
}

}  // namespace velto::app
