#pragma once
// The single-instance claim, made by the process entry before the program's
// module is loaded (and by the run itself when no entry made it: tests).

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::platform::shell {
class InstanceClaim;
}

namespace velto::app {

// The process's working folder; empty when it cannot be read.
std::string current_dir();

// Why the run cannot start: a per-user data folder that cannot be located
// (never in portable mode). Call after portable::prepare_environment().
std::optional<std::string> missing_data_folder();

// The folder of the single-instance socket: beside the data in portable mode,
// empty (the user's runtime folder) otherwise.
std::filesystem::path instance_dir();

// The service's warnings, logged under the single-instance target: at most
// kInstanceWarningsPerMinute a minute (the next one let through says how
// many were held back).
inline constexpr std::size_t kInstanceWarningsPerMinute = 10;
void warn_single_instance(const std::string& message);

// Claims the service for this launch (`args`, program path first, in `cwd`).
std::shared_ptr<platform::shell::InstanceClaim> claim_instance(const std::vector<std::string>& args,
                                                               const std::string& cwd);

// What a claim leaves to do: -1 run on; 0 this launch was handed over; 1 the
// running instance refused it (said on `err`).
int handed_over_status(const platform::shell::InstanceClaim& claim, std::ostream& err);

}  // namespace velto::app
