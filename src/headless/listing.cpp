/*
 * Prints a device list obtained by the caller, turns exceptions of a command body into status 1,
 * and prepares the registry configuration and the logging of a command run. The functions share no
 * state of their own: streams and folders come in as arguments, and print_devices and guarded hand
 * back the exit status.
 */
#include "headless/listing.hpp"

#include <cstdlib>
#include <exception>
#include <ostream>

#include "cli/cli_args.hpp"
#include "engine_supervisor/binding/engine_api.hpp"
#include "engine_supervisor/supervisor/supervisor.hpp"
#include "logging/log.hpp"
#include "platform/shell/paths.hpp"
#include "portable/portable.hpp"

namespace velto::headless {

int print_devices(const std::optional<std::vector<engine::DeviceInfo>>& devices, std::ostream& out,
                  std::ostream& err) {
  if (!devices) {
    err << "error: " << engine_supervisor::kDevicesUnavailable << "\n";
    return 1;
  }
  if (devices->empty()) {
    out << "No " << cli::kEngineLabel << " compute devices registered.\n";
    return 0;
  }
  out << cli::kEngineLabel << " compute devices:\n";
  for (const auto& d : *devices) {
    // A device without an index shows "-", and one without a description shows its name. The
    // memory is divided from bytes: 8589934592 / 1048576 prints as 8192MB.
    out << "  index=" << (d.index ? std::to_string(*d.index) : std::string("-")) << " kind=" << d.kind
        << " name=" << (d.description.empty() ? d.name : d.description) << " vram=" << d.memory_total / 1048576
        << "MB\n";
  }
  return 0;
}

int guarded(const std::function<int()>& body, std::ostream& err) {
  try {
    return body();
  } catch (const std::exception& e) {
    const std::string what = e.what();
    err << "error: headless transcription failed internally: " << (what.empty() ? "no details" : what) << "\n";
  } catch (...) {
    err << "error: headless transcription failed internally: an unknown fault\n";
  }
  return 1;
}

model::ModelManagerConfig model_config(std::expected<std::filesystem::path, std::string> app_data_dir) {
  model::ModelManagerConfig config;
  // An unavailable data folder does not fail here; the error travels inside the configuration.
  config.app_data_dir = std::move(app_data_dir);
  if (auto hf = portable::original_hf_home()) config.hub_cache.original_hf_home = std::filesystem::path(*hf);
  if (const char* hf = std::getenv("HF_HOME"); hf && *hf) config.hub_cache.hf_home = std::filesystem::path(hf);
  config.hub_cache.portable = portable::is_portable();
  if (auto home = platform::shell::home_dir()) config.hub_cache.home = *home;
  const std::string exe_dir = engine::executable_dir();
  // With no known executable folder the field stays unset, since a bare "resources/models" would
  // depend on the current directory.
  if (!exe_dir.empty()) config.bundled_models_dir = std::filesystem::path(exe_dir) / "resources" / "models";
  return config;
}

void init_command_log(std::optional<std::filesystem::path> log_dir) {
  // The filter is parsed before logging is set up, so its warning waits here until init has run.
  std::string filter_warning;
  log::Config config;
  config.console = true;
  config.console_to_stderr = true;
  config.console_filter = log::EnvFilter::from_env(&filter_warning);
  if (log_dir) config.log_dir = log_dir->string();
  log::init(std::move(config));
  if (!filter_warning.empty()) log::warn("velto_app_lib", "{}", filter_warning);
}

}  // namespace velto::headless
