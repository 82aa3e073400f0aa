// The executable's own code: the process entry, the worker role and the
// hand-over of a launch to the running instance. The rest of the program is
// a module loaded after the hand-over (see app.hpp), so that a second launch
// and the engine worker load none of the libraries the program links.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "engine_supervisor/worker/worker_main.hpp"
#include "lib/front/entry.hpp"
#include "lib/front/instance.hpp"
#include "lib/front/module_file.hpp"
#include "platform/shell/linux/headless_shell.hpp"
#include "portable/portable.hpp"

namespace velto::app {

int main(int argc, char** argv) {
  apply_vulkan_layer_policy();
  std::vector<std::string> args(argv, argv + argc);
  if (is_transcribe_worker_mode(args)) return worker::run_worker(argc, argv);
  cli::CliArgs parsed = cli::CliArgs::parse(argc, argv);
  if (listing_only(parsed)) {
    portable::prepare_environment();
    auto listing = open_module_beside_executable(kListingModuleFile, kListingEntryPoint, "the listing module", false);
    if (!listing) {
      std::fprintf(stderr, "error: %s\n", listing.error().c_str());
      return 1;
    }
    reinterpret_cast<ListingEntryPoint>(*listing)(&parsed);
    return 1;  // not reached: the listing ends the process
  }
  // A launch with windows claims the single-instance service before the
  // module is loaded: one meant for a running instance is handed over and
  // ends here. Without its data folders the run says so instead.
  std::shared_ptr<platform::shell::InstanceClaim> claim;
  portable::prepare_environment();
  if (!parsed.headless() && !missing_data_folder()) {
    claim = claim_instance(args, current_dir());
    if (const int status = handed_over_status(*claim, std::cerr); status >= 0) return status;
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

bool listing_only(const cli::CliArgs& args) {
  return (args.list_devices || args.list_models) && !args.transcribe_file;
}

}  // namespace velto::app
