#pragma once
// Process-wide values filled once on first use and then only read.

#include <cstdint>
#include <optional>

namespace velto::app {

// Whether this x86-64 build runs under emulation on an ARM64 machine
// (IS_ARM64_HOST). False when the probe is unavailable.
bool is_arm64_host();
// The rule behind is_arm64_host(), for a probe answer.
bool arm64_from_native_machine(std::optional<std::uint16_t> native);

// VELTO_DISABLE_UPDATER as a flag, read once (UPDATER_DISABLED).
bool updater_disabled_by_env();

// The other process-wide cells live with their only users: BACKENDS_INIT
// with the engine binding (transcription::init_backends_once), APP_HANDLE
// with the application rules (quib_context), REASONING_REJECTED_ENDPOINTS
// with the language-model client.

}  // namespace velto::app
