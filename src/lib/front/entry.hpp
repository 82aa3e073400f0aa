#pragma once
// The executable's own code (the rest of the program is a module it loads).
//
//   process_entry -> main: Vulkan layer policy; worker role when argv[1] is
//   exactly "--transcribe-worker"; otherwise parse the options; a command
//   line of listings only loads the listing module, which runs; any other
//   hands a launch meant for a running instance over and loads the
//   program's module, which runs.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_args.hpp"

namespace velto::platform::shell {
class InstanceClaim;
}

namespace velto::app {

// Native entry: returns the process status.
int process_entry(int argc, char** argv);

// The program's module, beside the executable: everything but the entry,
// the worker role and the hand-over to a running instance, which the
// executable holds (and exports, for the module to bind to). A forwarded
// launch and the worker never load it, nor the libraries it links.
inline constexpr const char* kAppModuleFile = "libvelto-app.so";
// Its one exported C function, of type AppEntryPoint: takes the parsed
// options, this launch's arguments and the single-instance claim (null for
// the headless commands); runs the program and ends the process.
inline constexpr const char* kAppEntryPoint = "velto_app_run";
using AppEntryPoint = void (*)(cli::CliArgs* args, std::vector<std::string>* process_args,
                               std::shared_ptr<platform::shell::InstanceClaim>* claim);

// The listing module, beside the executable: opened instead of the
// program's module when the command line asks only for listings
// (--list-devices, --list-models; no --transcribe-file). It holds the model
// registry and the engine supervisor, nothing else of the program.
inline constexpr const char* kListingModuleFile = "libvelto-listing.so";
// Its one exported C function, of type ListingEntryPoint: runs the
// listings and ends the process with their status.
inline constexpr const char* kListingEntryPoint = "velto_listing_run";
using ListingEntryPoint = void (*)(cli::CliArgs* args);

// True when the command line asks only for listings.
bool listing_only(const cli::CliArgs& args);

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

}  // namespace velto::app
