#pragma once
// Process entry and the application run step.
//
//   process_entry -> main: Vulkan layer policy; worker role when argv[1] is
//   exactly "--transcribe-worker"; otherwise parse the options and run.
//   run: portable mode, log filter, shell and its services in order, shared
//   state (CliArgs, NoticeStore), the context on an 8 MiB thread, then the
//   event loop with the set-up hook. Ends the process with the loop's status.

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
#include "ipc/events/typed_events.hpp"
#include "platform/shell/shell.hpp"

namespace velto::app {

// Native entry: returns the process status.
int process_entry(int argc, char** argv);
// Returns only in the worker role (with the worker's status).
int main(int argc, char** argv);

// True exactly when args[1] is "--transcribe-worker".
bool is_transcribe_worker_mode(const std::vector<std::string>& args);

// Sets VK_LOADER_LAYERS_DISABLE="~implicit~" when it is absent and
// VELTO_KEEP_VULKAN_IMPLICIT_LAYERS is not enabled.
void apply_vulkan_layer_policy();
// "Vulkan layer policy: VK_LOADER_LAYERS_DISABLE=<Some("..")|None>,
// VELTO_KEEP_VULKAN_IMPLICIT_LAYERS=<true|false>" for the current environment.
std::string vulkan_policy_log_line();
// A possibly absent environment value in debug form: None or Some("...").
std::string debug_env_value(const std::optional<std::string>& value);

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
  // Called once the set-up step has run (tests).
  std::function<void(const platform::shell::AppHandle&)> after_setup;
};

// The run step; returns the process status instead of ending the process.
int run_app(cli::CliArgs args, RunOptions options);

// The run step for the real process: never returns.
[[noreturn]] void run(cli::CliArgs args, std::vector<std::string> process_args);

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

}  // namespace velto::app
