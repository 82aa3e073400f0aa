#pragma once
// Process-wide values filled once on first use and then only read.

#include <expected>
#include <mutex>
#include <set>
#include <string>

#include "platform/shell/shell.hpp"
#include "utils/once.hpp"

namespace velto::app {

// Whether this x86-64 build runs under emulation on an ARM64 machine
// (IS_ARM64_HOST). False when the probe is unavailable.
bool is_arm64_host();
// The rule behind is_arm64_host(), for a probe answer.
bool arm64_from_native_machine(std::optional<std::uint16_t> native);

// VELTO_DISABLE_UPDATER as a flag, read once (UPDATER_DISABLED).
bool updater_disabled_by_env();

// BACKENDS_INIT: the in-process engine initialisation, success or the error
// text. The engine binding fills it through get_or_init().
utils::OnceCell<std::expected<void, std::string>>& backends_init_cell();

// APP_HANDLE: the first handle stored stays; later attempts are ignored.
utils::OnceCell<platform::shell::AppHandle>& app_handle_cell();

// REASONING_REJECTED_ENDPOINTS lives with its only user, the language-model
// client (llm_client::reasoning_rejected_before / remember_reasoning_rejection).

}  // namespace velto::app
