#pragma once
// Process entry and the application run step.
//
//   process_entry -> main: see lib/front/entry.hpp.
//   run: portable mode, log filter, shell and its services in order, shared
//   state (CliArgs, NoticeStore), the context on an 8 MiB thread, then the
//   event loop with the set-up hook. Ends the process with the loop's status.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_args.hpp"
#include "commands/dispatch/dispatcher.hpp"
#include "lib/context.hpp"
#include "lib/desktop/desktop.hpp"
#include "lib/front/entry.hpp"
#include "ipc/events/typed_events.hpp"
#include "managers/model/model_manager.hpp"
#include "platform/registry/registry.hpp"
#include "platform/shell/shell.hpp"

namespace velto::app {

struct RunOptions {
  // The shell; null chooses one for the mode (headless without a display).
  std::shared_ptr<platform::shell::Shell> shell;
  // Builds the context; null uses app_context::generate.
  ContextGenerator generate_context;
  // Where fatal start-up lines go; null = stderr.
  std::ostream* err = nullptr;
  // This launch as forwarded to a running instance (program path first).
  std::vector<std::string> process_args;
  std::string cwd;
  // Ends the loop with status 0 on SIGTERM/SIGINT (headless shell only).
  bool exit_on_termination_signals = true;
  // The windowed desktop's table; null loads the desktop module when the
  // program runs with windows (tests hand over the statically linked one).
  const desktop::Table* desktop = nullptr;
  // The single-instance service claimed by the entry before the module was
  // loaded; null: the run claims it (launches with windows only).
  std::shared_ptr<platform::shell::InstanceClaim> claim;
  // The caller ends the process when the run returns: a headless command's
  // managers are left standing instead of being torn down.
  bool end_process_after = false;
  // The registry the set-up reads the microphone consent from; null: the
  // system's (platform::registry::system()).
  std::shared_ptr<platform::registry::Registry> registry;
  // Called once the set-up step has run (tests).
  std::function<void(const platform::shell::AppHandle&)> after_setup;
};

// The run step; returns the process status instead of ending the process.
int run_app(cli::CliArgs args, RunOptions options);

// The run step for the real process: never returns.
[[noreturn]] void run(cli::CliArgs args, std::vector<std::string> process_args,
                      std::shared_ptr<platform::shell::InstanceClaim> claim = nullptr);

// The program's command handler: every registered command, and the catalog's
// other names answered "not available".
std::shared_ptr<commands::Dispatcher> make_dispatcher();
// The shell's command router for the program's pages: the context's package
// and authority, the dispatcher, and the plugin commands answered natively.
std::shared_ptr<platform::shell::CommandRouter> make_command_router(
    const std::shared_ptr<platform::shell::Shell>& shell, const std::shared_ptr<commands::Dispatcher>& dispatcher,
    const app_context::Context& context);

// The set-up step, called once when the event loop starts. Its first step
// mounts the typed events registered at start-up (`events`), in every mode.
std::expected<void, std::string> setup(const platform::shell::AppHandle& app, const cli::CliArgs& args, bool headless,
                                       const ipc::EventBuilderMap& events);
// Its normal-mode branch: the main window, the managers in order, autostart,
// the warm-up thread and the main window decision (setup.cpp).
std::expected<void, std::string> setup_normal(const platform::shell::AppHandle& app, const cli::CliArgs& args);

// How long an orderly end of a normal run (Quit, a termination signal, the
// session's end) waits at most for the work in flight: a dictation between
// its stop and its stored entry, the asynchronous commands called before the
// end that keep something on this machine, the writes begun (settings,
// consent, an import's copy, an improvement sample); never the network.
inline constexpr std::chrono::seconds kEndBound{5};
// A dictation's AI cleanup that has not answered this long before the bound
// is given up, so that its entry is still stored in time.
inline constexpr std::chrono::milliseconds kEndEntryReserve{1500};

// At the end of a normal run (main thread, after the event loop): the tray
// clicks answered before the end are acted on first (a Cancel included), a
// recording still running stops and is kept, no text is delivered any more,
// each dictation not stored yet is kept beside its recording as it goes,
// and the end waits, within kEndBound, for the work in flight; the log says
// what it left (setup.cpp).
void finish_work_in_flight(const platform::shell::AppHandle& app);

// At the end of a normal run (main thread, after the event loop): history
// entries that still wait for the database are kept beside their
// recordings for the next start (setup.cpp).
void keep_unsaved_history(const platform::shell::AppHandle& app);

// Emits to every page; the model events also refresh the tray (setup.cpp).
std::function<void(std::string_view, const std::string&)> shell_emitter(const platform::shell::AppHandle& app);
// What the model registry and the model choice reach of the running program:
// the stored selection and onboarding flag, and the pages (setup.cpp).
model::ModelHost app_model_host(const platform::shell::AppHandle& app);

}  // namespace velto::app
