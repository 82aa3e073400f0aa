#pragma once
// The headless command-line modes: --list-devices, --list-models and
// --transcribe-file WAV (with --model, --device-index, --repeat, --json).
//
// In headless mode set-up creates only the model registry and the
// transcription manager, then starts one thread that runs the command,
// unloads the model, flushes the output streams and ends the event loop with
// the command's status: 0 done, 1 the engine or the model failed (or an
// internal fault), 2 the input was unusable. Results go to standard output,
// error lines ("error: ...") to standard error; a file path or model id they
// quote is cut as every outside text the program quotes (utils/quote.hpp). With --transcribe-file the
// engine worker that set-up starts to list the compute devices is kept and
// loads the model: one worker process serves the whole command.
//
// On a fresh machine the bundled model of our own engine is usable at once:
// when --model is not given and no model is selected, the registry's
// automatic selection applies without waiting for the onboarding, and the
// choice is kept in memory only (a headless run saves nothing).

#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_args.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/manager.hpp"
#include "platform/shell/shell.hpp"
#include "utils/inputs.hpp"

namespace velto::headless {

inline constexpr const char* kLogTarget = "velto_app_lib::cli";

// What a headless command uses.
struct HeadlessServices {
  std::shared_ptr<model::ModelManager> models;
  std::shared_ptr<transcription::TranscriptionManager> transcription;
  // settings::get_selected_model as this mode sees it.
  std::function<std::string()> selected_model;
};

// The command; returns the exit status (0, 1 or 2). Internal faults are
// caught and reported as status 1.
int run_headless(const HeadlessServices& services, const cli::CliArgs& args, std::ostream& out, std::ostream& err);

// The model registry's configuration for this program's folders (data
// folder, hub cache, bundled models) and `host`; shared with the windowed
// set-up.
model::ModelManagerConfig app_model_config(const platform::shell::AppHandle& app, model::ModelHost host);
// The engine worker executable: this program when its entry serves the worker
// role, else "velto" beside it (test programs).
std::string app_worker_executable();

// Options of the headless set-up (tests replace the worker and the folders).
struct SetupOptions {
  // Whether the process runs an x64 build under ARM64 emulation (the
  // program's process-wide answer).
  utils::Required<std::function<bool()>> is_arm64_host;
  // The worker executable; empty: this executable.
  std::string worker_executable;
  // Ends the run: by default the shell's event loop is asked to exit.
  std::function<void(int status)> finish;
};

// Starts the engine worker of a --transcribe-file run at once (nothing for
// the other commands): its start is the longest wait before the model
// loads, and it then overlaps the rest of the program's start-up. setup()
// takes it; without this call setup() starts it itself.
void start_engine_early(const platform::shell::AppHandle& app, const cli::CliArgs& args,
                        const SetupOptions& options);

// The headless branch of set-up: creates ModelManager and
// TranscriptionManager, applies the GPU policy, places both into the shared
// state and starts the thread that runs the command and then ends the loop
// with its status. Fails (set-up fails) when the registry cannot be created.
std::expected<void, std::string> setup(const platform::shell::AppHandle& app, const cli::CliArgs& args,
                                       SetupOptions options);

// The registry's host in headless mode: the selection lives in memory
// (seeded from the settings store), the onboarding counts as complete and
// events go to the shell.
model::ModelHost headless_model_host(const platform::shell::AppHandle& app);

}  // namespace velto::headless
