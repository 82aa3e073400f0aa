#pragma once
// The listings of the headless commands (--list-devices, --list-models) and
// what every headless command shares: the guard against internal faults,
// the model registry's configuration for this program's folders, and the
// logging of a command run.
//
// Two programs use them: the full headless run (headless.hpp), which also
// transcribes files, and the listing module, which the executable opens
// instead of the program's module when the command line asks only for
// listings. A listing needs no window, shell, transcription manager or
// model load: the device list comes straight from the engine supervisor
// (one worker that lists and leaves), the model list from the registry;
// the module links only those (see listing_module.cpp).

#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "engine_supervisor/records/engine_records.hpp"
#include "managers/model/model_manager.hpp"

namespace velto::headless {

// The compute-device listing: the heading and one line per device, or "No
// ... compute devices registered.", on `out`; with no list (`devices` is
// none) the error line on `err` and status 1. Returns the status.
int print_devices(const std::optional<std::vector<engine::DeviceInfo>>& devices, std::ostream& out,
                  std::ostream& err);

// Runs a command body: its status, or 1 with the line "error: headless
// transcription failed internally: <what>" on `err` when it throws.
int guarded(const std::function<int()>& body, std::ostream& err);

// The registry's configuration for the program's folders (data folder,
// hub cache, bundled models beside the executable), without the host.
model::ModelManagerConfig model_config(std::expected<std::filesystem::path, std::string> app_data_dir);

// The log of a command run: the console on the standard error stream
// (filtered by VELTO_LOG) and the log file in `log_dir` (none: no file).
void init_command_log(std::optional<std::filesystem::path> log_dir);

}  // namespace velto::headless
