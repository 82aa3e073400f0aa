/*
 * Answers two yes-or-no questions about the running process, one on the host's processor and one
 * on an updater switch in the environment. The answers are kept after the first call, so changing
 * the variable later has no effect.
 */
#include "lib/lazy.hpp"

#include "platform/system/system.hpp"
#include "utils/env.hpp"
#include "utils/once.hpp"

namespace velto::app {

bool arm64_from_native_machine(std::optional<std::uint16_t> native) {
  return native.has_value() && *native == platform::system::kMachineArm64;
}

bool is_arm64_host() {
  static utils::OnceCell<bool> IS_ARM64_HOST;
  return IS_ARM64_HOST.get_or_init([] { return arm64_from_native_machine(platform::system::native_machine()); });
}

bool updater_disabled_by_env() {
  static utils::OnceCell<bool> UPDATER_DISABLED;
  return UPDATER_DISABLED.get_or_init([] { return utils::env_flag_enabled("VELTO_DISABLE_UPDATER"); });
}

}  // namespace velto::app
