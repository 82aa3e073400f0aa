/*
 * Settles whether this launch runs on, was handed to a running instance or was refused by it. The
 * claim takes its folder from instance_dir and sends its warnings through warn_single_instance;
 * handed_over_status then turns the claim's role into an exit status, or -1 to carry on.
 */
#include "lib/front/instance.hpp"

#include <ostream>
#include <system_error>

#include "logging/line_budget.hpp"
#include "logging/log.hpp"
#include "platform/shell/linux/headless_shell.hpp"
#include "platform/shell/paths.hpp"
#include "portable/portable.hpp"

namespace velto::app {

std::string current_dir() {
  std::error_code ec;
  // The error_code overload keeps a deleted or unreadable folder from throwing.
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

std::optional<std::string> missing_data_folder() {
  if (portable::is_portable()) return std::nullopt;
  // The data folder is tested before the config folder, so when both fail the data folder's error
  // is the one returned.
  for (auto dir : {platform::shell::user_data_dir(), platform::shell::user_config_dir()})
    if (!dir) return dir.error();
  return std::nullopt;
}

std::filesystem::path instance_dir() {
  if (const auto& portable_dir = portable::init()) return platform::shell::user_runtime_dir_or(*portable_dir);
  return {};
}

// The budget is static, so all callers in the process share one allowance.
void warn_single_instance(const std::string& message) {
  // Any program of the user can open and drop connections at will: a flood
  // of them must not flood the log.
  static log::LineBudget budget(kInstanceWarningsPerMinute, std::chrono::minutes(1));
  if (auto line = budget.admit(message)) log::warn("velto_app_lib::single_instance", "{}", *line);
}

std::shared_ptr<platform::shell::InstanceClaim> claim_instance(const std::vector<std::string>& args,
                                                               const std::string& cwd) {
  return platform::shell::InstanceClaim::acquire(instance_dir(), warn_single_instance,
                                                 platform::shell::ForwardedLaunch{args, cwd});
}

int handed_over_status(const platform::shell::InstanceClaim& claim, std::ostream& err) {
  switch (claim.outcome().role) {
    case platform::shell::InstanceRole::Forwarded:
      return 0;
    case platform::shell::InstanceRole::Refused:
      err << "error: another velto instance is running but did not take this launch: " << claim.outcome().error
          << "\n";
      err.flush();
      return 1;
    default:
      return -1;
  }
}

}  // namespace velto::app
