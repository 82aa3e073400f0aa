// The executable's own code: the process entry, the worker role and the
// hand-over of a launch to the running instance. The rest of the program is
// a module loaded after the hand-over (see app.hpp), so that a second launch
// and the engine worker load none of the libraries the program links.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_supervisor/worker/worker_main.hpp"
#include "lib/front/entry.hpp"
#include "lib/front/module_file.hpp"
#include "logging/log.hpp"
#include "platform/shell/linux/headless_shell.hpp"
#include "platform/shell/paths.hpp"
#include "portable/portable.hpp"

namespace velto::app {

namespace {

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// A launch with windows claims the single-instance service here, before the
// module is loaded: a launch meant for a running instance is handed over and
// ends (status 0, or 1 when the instance refused it). Null when there is no
// claim to make yet (the data folders cannot be found: the run says so).
std::shared_ptr<platform::shell::InstanceClaim> claim_instance(const std::vector<std::string>& args, int& status) {
  status = -1;
  portable::prepare_environment();
  if (!portable::is_portable()) {
    for (auto dir : {platform::shell::user_data_dir(), platform::shell::user_config_dir()})
      if (!dir) return nullptr;
  }
  std::filesystem::path instance_dir;
  if (const auto& portable_dir = portable::init()) instance_dir = platform::shell::user_runtime_dir_or(*portable_dir);
  auto warn = [](const std::string& m) { log::warn("velto_app_lib::single_instance", "{}", m); };
  auto claim = platform::shell::InstanceClaim::acquire(instance_dir, warn,
                                                       platform::shell::ForwardedLaunch{args, current_dir()});
  if (claim->outcome().role == platform::shell::InstanceRole::Forwarded) {
    status = 0;
  } else if (claim->outcome().role == platform::shell::InstanceRole::Refused) {
    std::fprintf(stderr, "error: another velto instance is running but did not take this launch: %s\n",
                 claim->outcome().error.c_str());
    status = 1;
  }
  return claim;
}

}  // namespace

int main(int argc, char** argv) {
  apply_vulkan_layer_policy();
  std::vector<std::string> args(argv, argv + argc);
  if (is_transcribe_worker_mode(args)) return worker::run_worker(argc, argv);
  cli::CliArgs parsed = cli::CliArgs::parse(argc, argv);
  std::shared_ptr<platform::shell::InstanceClaim> claim;
  if (!parsed.headless()) {
    int status = -1;
    claim = claim_instance(args, status);
    if (status >= 0) return status;
  }
  auto entry = open_module_beside_executable(kAppModuleFile, kAppEntryPoint, "the program's module", true);
  if (!entry) {
    std::fprintf(stderr, "error: %s\n", entry.error().c_str());
    return 1;
  }
  reinterpret_cast<AppEntryPoint>(*entry)(&parsed, &args, &claim);
  return 1;  // not reached: the run ends the process
}

int process_entry(int argc, char** argv) { return app::main(argc, argv); }

}  // namespace velto::app
