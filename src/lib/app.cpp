#include "lib/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "auto_learn/auto_learn.hpp"
#include "catalog/listing.hpp"
#include "clipboard/clipboard.hpp"
#include "data_folder/data_folder.hpp"
#include "headless/headless.hpp"
#include "ipc/events/shell_events.hpp"
#include "ipc/events/typed_events.hpp"
#include "json/json.hpp"
#include "lib/commands.hpp"
#include "lib/desktop/desktop.hpp"
#include "lib/front/instance.hpp"
#include "lib/lazy.hpp"
#include "lib/warm_up.hpp"
#include "lib/plugins.hpp"
#include "main_window/main_window.hpp"
#include "logging/log.hpp"
#include "notices/notice_store.hpp"
#include "platform/shell/linux/autostart.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "platform/http/http.hpp"
#include "platform/registry/registry.hpp"
#include "platform/shell/linux/headless_shell.hpp"
#include "platform/system/system.hpp"
#include "portable/portable.hpp"
#include "settings/settings.hpp"
#include "shortcut/velto_keys/velto_keys.hpp"
#include "system_languages/system_languages.hpp"
#include "tray/tray_state.hpp"
#include "utils/inputs.hpp"
#include "signal_handle/coordinator_seam.hpp"
#include "signal_handle/signal_handle.hpp"

namespace velto::app {

namespace {

constexpr std::string_view kTarget = "velto_app_lib";

// Level numbers of the pages' log events (trace 1 ... error 5).
int web_level(log::Level l) { return 6 - static_cast<int>(l); }

headless::SetupOptions headless_options() { return {.is_arm64_host = &is_arm64_host}; }

// The settings learn the system's languages from the program's one list
// (the one the log shows and the pages are offered) and the spoken
// languages the model catalog knows.
void install_settings_environment() {
  settings::set_environment({
      .preferred_ui_languages = [] { return platform::system::preferred_languages(); },
      .os_preferred_languages = [] { return system_languages::system_language_list().languages; },
      .known_language_code = [](std::string_view code) {
        return catalog::catalog_languages().contains(std::string(code));
      },
  });
}

}  // namespace

// ---- Set-up ----------------------------------------------------------------------------

std::expected<void, std::string> setup(const platform::shell::AppHandle& app, const cli::CliArgs& args, bool headless,
                                       const ipc::EventBuilderMap& events) {
  // The typed events become emittable (every mode, before anything else).
  ipc::mount_typed_events(app, events);
  if (log::enabled(log::Level::Info, kTarget)) log::info(kTarget, "{}", vulkan_policy_log_line());
  system_languages::detect();
  try {
    if (headless) {
      // The headless commands end the process with their own status.
      return headless::setup(app, args, headless_options());
    }
    return setup_normal(app, args);
  } catch (const utils::MissingInput& e) {
    // A part of the program built without one of its inputs: the set-up is
    // broken, not the user's machine.
    log::error(kTarget, "{}", e.what());
    return std::unexpected(std::string(e.what()));
  }
}

// ---- Command channel -----------------------------------------------------------------------

std::shared_ptr<commands::Dispatcher> make_dispatcher() {
  auto dispatcher = std::make_shared<commands::Dispatcher>();
  register_commands(*dispatcher);
  return dispatcher;
}

std::shared_ptr<platform::shell::CommandRouter> make_command_router(
    const std::shared_ptr<platform::shell::Shell>& shell, const std::shared_ptr<commands::Dispatcher>& dispatcher,
    const app_context::Context& context) {
  platform::shell::CommandRouter::Config rc;
  rc.package = {context.product_name, context.version};
  rc.authority = context.authority;
  std::weak_ptr<platform::shell::Shell> weak = shell;
  std::weak_ptr<commands::Dispatcher> weak_dispatcher = dispatcher;
  rc.program = [weak, weak_dispatcher](const platform::shell::CommandCall& call, platform::shell::CommandReply& reply) {
    auto s = weak.lock();
    auto d = weak_dispatcher.lock();
    return s && d && d->dispatch(platform::shell::AppHandle(s), call, reply);
  };
  rc.plugins = install_plugins(shell, context);
  return std::make_shared<platform::shell::CommandRouter>(std::move(rc));
}

// ---- Run -------------------------------------------------------------------------------

int run_app(cli::CliArgs args, RunOptions options) {
  std::ostream& err = options.err ? *options.err : std::cerr;

  // Termination signals end the loop with status 0; they are caught from the
  // start so that one arriving during start-up is not lost.
  const int termination_fd =
      (!options.shell && options.exit_on_termination_signals) ? signal_handle::termination_signal_fd() : -1;

  // 1. Data locations, and what the settings learn of the system.
  install_settings_environment();
  portable::prepare_environment();
  if (!options.shell) {
    // Without its per-user folders the program would have to guess where
    // dictated words go; it refuses instead.
    if (auto missing = missing_data_folder()) {
      err << "error: cannot locate the data folder: " << *missing << "\n";
      err.flush();
      return 1;
    }
  }
  if (const auto& portable_dir = portable::init()) {
    // The key that protects stored secrets lives with the other data.
    dpapi::set_default_protector(std::make_shared<dpapi::AesGcmProtector>(std::make_unique<dpapi::ChainKeySource>(
        std::make_unique<dpapi::SecretServiceKeySource>(),
        std::make_unique<dpapi::FileKeySource>(*portable_dir / data_folder::kDpapiKey))));
  }

  // 2. Console log filter.
  std::string filter_warning;
  log::EnvFilter filter = log::EnvFilter::from_env(&filter_warning);

  const bool headless = args.headless();

  // The typed events' names, registered before the shell exists; the set-up
  // mounts them.
  const ipc::EventBuilderMap event_names = ipc::register_event_names();

  // 3-4. Shell: the windowed shell in the normal mode when a display can be
  // opened; otherwise the headless shell, which has no windows and waits for
  // forwarded launches until a termination signal.
  // The windowed shell comes from the desktop module, loaded only here.
  std::shared_ptr<platform::shell::Shell> shell = options.shell;
  std::shared_ptr<platform::shell::HeadlessShell> headless_shell;
  const desktop::Table* desktop_table = options.desktop;
  std::string desktop_warning;
  // libcurl's process-wide set-up belongs on this thread before any thread
  // that may use the network or TLS starts (the windowed shell's libraries
  // start threads of their own; the warm-up thread builds the first client).
  // A launch of our own comes after the hand-over, so that a forwarded launch
  // never opens libcurl; the single-instance listener started by the claim
  // touches neither.
  std::string http_warning;
  auto init_http = [&] {
    if (auto h = platform::http::init_library(); !h) http_warning = "HTTP requests are not available: " + h.error();
  };
  // GLib registers a type when it is first used. A thread that registers one
  // with interfaces waits for the lock of class set-up; should the main
  // thread, inside a class's set-up (as the toolkit is while it starts), want
  // that type at the same moment, each waits for the other for good. The
  // types the program's own threads use through GLib (the Secret Service over
  // D-Bus, the desktop's settings and GIO's modules) are registered here,
  // before the windowed shell and before any of those threads starts.
  auto register_glib_types = [] {
    dpapi::register_types();
    platform::registry::register_types();
  };
  if (shell && !headless) {
    register_glib_types();
    init_http();
  }
  if (!shell) {
    // A launch meant for a running instance is handed over before anything
    // a shell needs is loaded; the shell made below attaches to the claim.
    std::shared_ptr<platform::shell::InstanceClaim> claim;
    if (!headless) {
      claim = options.claim ? options.claim : claim_instance(options.process_args, options.cwd);
      if (const int status = handed_over_status(*claim, err); status >= 0) return status;
      register_glib_types();
      init_http();
      if (!desktop_table) {
        if (auto loaded = desktop::load_module()) {
          desktop_table = *loaded;
        } else {
          desktop_warning = "Windows are not available: " + loaded.error();
        }
      }
      if (desktop_table) shell = desktop_table->make_shell({instance_dir(), warn_single_instance, claim});
    }
    if (!shell) {
      platform::shell::HeadlessShell::Options o;
      o.warn = warn_single_instance;
      o.instance_dir = instance_dir();
      o.claim = claim;
      headless_shell = std::make_shared<platform::shell::HeadlessShell>(std::move(o));
      shell = headless_shell;
    }
  }
  platform::shell::AppHandle app(shell);
  if (desktop_table && shell->kind() == "gtk") app.state().manage(std::make_shared<desktop::InUse>(desktop_table));

  // 5. Services, in order.
  shell->register_service("dialogs");
  {
    shell->register_service("logging");
    log::Config config;
    config.console = true;
    config.console_to_stderr = headless;
    config.console_filter = std::move(filter);
    if (const auto& portable_dir = portable::init()) {
      config.log_dir = (*portable_dir / "logs").string();
    } else if (auto dir = shell->app_log_dir()) {
      config.log_dir = dir->string();
    }
    std::weak_ptr<platform::shell::Shell> weak = shell;
    config.web_sink = [weak](const log::Record& r) {
      auto s = weak.lock();
      if (!s) return;
      json::Writer w;
      w.begin_object();
      w.key("level");
      w.write_signed(web_level(r.level));
      w.key("message");
      w.write_string(r.message);
      w.end_object();
      s->emit("log://log", w.str());
    };
    log::init(std::move(config));
    if (!filter_warning.empty()) log::warn(kTarget, "{}", filter_warning);
    if (!desktop_warning.empty()) log::warn(kTarget, "{}", desktop_warning);
    if (!http_warning.empty()) log::warn(kTarget, "{}", http_warning);
  }
  // A file transcription's engine worker starts before the rest of the
  // start-up, which it then overlaps.
  if (headless) headless::start_engine_early(app, args, headless_options());
  if (!headless) {
    shell->register_service("single-instance");
    platform::shell::ForwardedLaunch self{options.process_args, options.cwd};
    std::weak_ptr<platform::shell::Shell> weak = shell;
    auto outcome = shell->register_single_instance(self, [weak](platform::shell::ForwardedLaunch l) {
      if (auto s = weak.lock()) signal_handle::handle_second_instance_args(platform::shell::AppHandle(s), l.args, l.cwd);
    });
    if (outcome.role == platform::shell::InstanceRole::Forwarded) return 0;
    if (outcome.role == platform::shell::InstanceRole::Refused) {
      err << "error: another velto instance is running but did not take this launch: " << outcome.error << "\n";
      err.flush();
      log::shutdown();
      return 1;
    }
    if (outcome.role == platform::shell::InstanceRole::Unavailable)
      log::warn("velto_app_lib::single_instance", "Single-instance forwarding unavailable: {}",
                outcome.error);
  }
  for (const char* name : {"fs", "process", "updater", "os"}) shell->register_service(name);
  if (headless) {
    // No page is ever shown: the pages' language script is not built.
    shell->register_service(system_languages::kPluginName);
  } else {
    // The pages learn the user's languages before their own scripts run.
    auto plugin = system_languages::init_plugin();
    shell->register_service(plugin.name);
    shell->add_init_script(std::move(plugin.init_script));
  }
  for (const char* name : {"clipboard", "system-permissions", "opener", "store", "global-shortcut"})
    shell->register_service(name);
  {
    shell->register_service("autostart");
    platform::shell::XdgAutostart::Options o;
    o.file_name = std::string(platform::shell::kAppIdentifier) + ".desktop";
    o.app_name = std::string(app_context::kProductName);
    shell->state().manage(std::shared_ptr<platform::shell::Autostart>(
        std::make_shared<platform::shell::XdgAutostart>(std::move(o))));
  }

  // 6. Shared state.
  shell->state().manage(std::make_shared<cli::CliArgs>(args));
  shell->state().manage(std::make_shared<notices::NoticeStore>());
  shell->state().manage(options.registry ? options.registry : platform::registry::system());

  // 7. Hooks: window events and the command handler (the program's commands).
  {
    std::weak_ptr<platform::shell::Shell> weak = shell;
    shell->set_window_event_hook([weak](std::string_view label, platform::shell::WindowEvent& e) {
      auto s = weak.lock();
      if (!s) return;
      const platform::shell::AppHandle app(s);
      on_window_event(app, label, e);
      // A key capture for the binding editor ends when the main window is closed.
      shortcut::on_window_event(app, label, e);
      // The tray's icons follow the theme.
      if (label == kMainWindowLabel && e.kind == platform::shell::WindowEvent::Kind::ThemeChanged)
        if (auto tray = app.try_state<tray::TrayController>()) tray->sync();
    });
  }
  // The command channel serves the pages; a headless command has none.
  std::shared_ptr<commands::Dispatcher> dispatcher;
  if (!headless) {
    dispatcher = make_dispatcher();
    shell->state().manage(dispatcher);
    // The interface's type collection: built once, beside the command list.
    shell->state().manage(
        std::make_shared<ipc::types::TypeRegistry>(ipc::build_type_collection(event_names)));
  }

  // 8. The generated context, built on its own large-stack thread.
  ContextGenerator generate = options.generate_context ? options.generate_context : ContextGenerator(app_context::generate);
  auto context = build_context_on_thread(generate);
  if (!context) {
    if (context.error().spawn_failed) {
      err << "unable to create thread with 8MiB stack: " << context.error().message << "\n";
      err.flush();
      std::abort();
    }
    err << "error: the generated application context failed during creation: "
        << context.error().message << "\n";
    err.flush();
    return 101;
  }

  // 9. The application: pages, security policy and command authority.
  shell->set_asset_server(std::make_shared<platform::shell::AssetServer>(context->assets, context->security_policy));
  shell->set_default_window_icon(context->window_icon);
  shell->set_program_name(context->product_name);
  if (dispatcher) shell->set_command_router(make_command_router(shell, dispatcher, *context));

  // 10. The event loop; set-up runs first inside it.
  if (termination_fd >= 0) {
    if (headless && headless_shell) {
      // A headless command that is stopped has not done its work: status 0
      // would tell a script it had.
      headless_shell->exit_when_readable_with(termination_fd, [termination_fd, &err] {
        const int sig = signal_handle::take_termination_signal(termination_fd);
        // The command's thread may still be logging: this line is the last.
        log::close_console();
        err << "error: interrupted\n";
        err.flush();
        return sig > 0 ? 128 + sig : 1;
      });
    } else {
      shell->exit_when_readable(termination_fd, 0);
    }
  }
  int setup_failed = 0;
  const int status = shell->run([&] {
    auto r = setup(app, args, headless, event_names);
    if (!r) {
      err << "error while running velto application: setup failed: " << r.error() << "\n";
      err.flush();
      setup_failed = 1;
      shell->request_exit(1);
      return;
    }
    if (options.after_setup) options.after_setup(app);
  });
  // A second termination signal while the end waits ends the program at
  // once: what the end has kept on the disk by then stays (a dictation's
  // entry is beside its recording from the moment the end begins).
  std::optional<signal_handle::SecondSignal> second_signal;
  if (!headless && termination_fd >= 0)
    second_signal.emplace(termination_fd, [](int sig) {
      log::warn(kTarget, "A second signal ({}) came while the program ended; it ends at once, keeping what is on the "
                "disk", sig);
      // A waiting API key is sealed with the key file's key now rather than
      // lost.
      settings::store_pending_keys_at_exit(std::chrono::milliseconds(0));
      log::shutdown();
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(128 + sig);
    });
  if (!headless && !setup_failed) finish_work_in_flight(app);
  clipboard::close_at_exit(app);
  keep_unsaved_history(app);
  settings::store_pending_keys_at_exit();
  // No thread of ours is left inside a library while the process ends.
  if (auto learn = app.try_state<auto_learn::AutoLearn>()) learn->stop(std::chrono::seconds(2));
  finish_warm_up(app);
  second_signal.reset();
  log::shutdown();
  if (options.end_process_after && headless) {
    // The process ends right after this: the managers are not torn down
    // (the engine worker, told to leave, is not waited for). Held here, they
    // outlive the return.
    static std::shared_ptr<platform::shell::Shell> kept;
    kept = shell;
  }
  return setup_failed ? 1 : status;
}

void run(cli::CliArgs args, std::vector<std::string> process_args,
         std::shared_ptr<platform::shell::InstanceClaim> claim) {
  RunOptions o;
  o.process_args = std::move(process_args);
  o.claim = std::move(claim);
  o.end_process_after = true;
  o.cwd = current_dir();
  const std::vector<std::string> again = o.process_args;
  const int status = run_app(std::move(args), std::move(o));
  std::fflush(stdout);
  std::fflush(stderr);
  if (restart_requested()) std::fprintf(stderr, "%s\n", restart_program(again).c_str());
  // Threads that were stopped part way (an interrupted headless command, a
  // watch of auto-learn) may still run: ending without the static
  // destructors keeps them from touching objects that are gone. The logs are
  // closed and the standard streams flushed above.
  std::_Exit(status);
}

}  // namespace velto::app

// The program's module entry, called by the executable once it has loaded
// the module (see lib/front/entry.cpp).
extern "C" __attribute__((visibility("default"))) void velto_app_run(
    velto::cli::CliArgs* args, std::vector<std::string>* process_args,
    std::shared_ptr<velto::platform::shell::InstanceClaim>* claim) {
  velto::app::run(std::move(*args), std::move(*process_args), std::move(*claim));
}
