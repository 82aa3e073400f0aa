// The listing module: what the executable opens, instead of the program's
// module, when the command line asks only for listings (--list-devices,
// --list-models, with or without --json, and no file to transcribe). It
// holds the model registry and the engine supervisor and nothing of the
// windows, the shell, the settings or the transcription, so that a listing
// starts in a few milliseconds:
//   - devices: a supervisor starts one worker, which lists the compute
//     devices and leaves (no model is loaded); the models are then not
//     listed, as in every headless run;
//   - models: the registry is built as at start-up (the bundled model placed
//     in the models folder when it is not there yet), without the automatic
//     selection, which only the running program keeps;
//   - as in every headless run: without its data folders the listing
//     refuses to run; the log goes where a headless command's goes and
//     starts with the Vulkan layer policy; the status, the texts and the
//     guard against internal faults are the headless run's.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/cli_args.hpp"
#include "engine_supervisor/supervisor/supervisor.hpp"
#include "headless/listing.hpp"
#include "lib/front/entry.hpp"
#include "lib/front/instance.hpp"
#include "logging/log.hpp"
#include "managers/model/list_models.hpp"
#include "platform/shell/paths.hpp"
#include "portable/portable.hpp"

namespace {

// The registry of a listing is only read: it selects nothing (its automatic
// selection is off) and has no window to tell of changes.
velto::model::ModelHost read_only_host() {
  return {
      .get_selected_model = [] { return std::string(); },
      .set_selected_model = [](const std::string&) -> std::expected<void, std::string> { return {}; },
      .onboarding_completed = [] { return true; },
      .emit = [](std::string_view, const std::string&) {},
  };
}

int run_listing(const velto::cli::CliArgs& args) {
  using namespace velto;
  if (auto missing = app::missing_data_folder()) {
    std::cerr << "error: cannot locate the data folder: " << *missing << "\n";
    return 1;
  }
  const auto& portable_dir = portable::init();
  std::optional<std::filesystem::path> log_dir;
  if (portable_dir) {
    log_dir = *portable_dir / "logs";
  } else if (auto dir = platform::shell::user_log_dir()) {
    log_dir = *dir;
  }
  headless::init_command_log(log_dir);
  if (log::enabled(log::Level::Info, "velto_app_lib")) log::info("velto_app_lib", "{}", app::vulkan_policy_log_line());
  return headless::guarded(
      [&] {
        if (args.list_devices) {
          engine_supervisor::SupervisorConfig config;  // the worker is this executable
          auto supervisor = engine_supervisor::EngineSupervisor::spawn_engine_thread(config);
          return headless::print_devices(supervisor->list_devices(), std::cout, std::cerr);
        }
        model::ModelManagerConfig config =
            headless::model_config(portable_dir ? std::expected<std::filesystem::path, std::string>(*portable_dir)
                                                : platform::shell::user_data_dir(),
                                    read_only_host());
        config.auto_select = false;
        auto models = model::ModelManager::create(std::move(config));
        if (!models) {
          // As when the headless set-up cannot build the registry.
          std::cerr << "error while running velto application: setup failed: " << models.error() << "\n";
          return 1;
        }
        return cli::run_list_models(**models, args.json, std::cout, std::cerr);
      },
      std::cerr);
}

}  // namespace

// The module's entry, called by the executable once it has opened the
// module: runs the listing and ends the process with its status.
extern "C" __attribute__((visibility("default"))) void velto_listing_run(velto::cli::CliArgs* args) {
  const int status = run_listing(*args);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  velto::log::shutdown();
  // The supervisor's worker, told to leave when its input closes, is not
  // waited for.
  std::_Exit(status);
}
