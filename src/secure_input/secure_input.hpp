#pragma once
// The keyboard diagnostic command.
//
// The diagnostic (counting key and mouse events while secure keyboard entry
// may be on) exists only on macOS. The command is declared here as well so
// the interface can call it; on this platform it installs nothing, emits
// nothing, logs nothing and always answers with kUnsupported.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/records/records.hpp"

namespace velto::secure_input {

inline constexpr std::string_view kUnsupported = "The keyboard diagnostic is only supported on macOS";

// The reply the command declares: the interface's record.
using KeyboardDiagnosticReport = ipc::KeyboardDiagnosticReport;

// The body of `run_keyboard_diagnostic`; `duration_secs` is the decoded
// optional "durationSecs" argument.
std::expected<KeyboardDiagnosticReport, std::string> run_keyboard_diagnostic(
    std::optional<std::uint32_t> duration_secs);

}  // namespace velto::secure_input
