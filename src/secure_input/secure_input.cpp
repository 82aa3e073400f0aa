/*
 * Answers every diagnostic request with the same unsupported error, ignoring the duration.
 */
#include "secure_input/secure_input.hpp"

namespace velto::secure_input {

std::expected<KeyboardDiagnosticReport, std::string> run_keyboard_diagnostic(std::optional<std::uint32_t>) {
  return std::unexpected(std::string(kUnsupported));
}

}  // namespace velto::secure_input
