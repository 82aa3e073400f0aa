/*
 * Renders the settings as diagnostic text, swapping stored keys for a marker before the generic
 * describer sees them.
 */
#include "ipc/records/app_settings.hpp"

#include <map>
#include <string_view>

namespace velto::diagnostic {

Status Describe<settings::SecretMap>::describe(const settings::SecretMap& keys, Sink& out) {
  constexpr std::string_view kRedacted = "[REDACTED]";
  std::map<std::string_view, std::string_view> shown;
  // These views borrow from keys, which outlives shown; only emptiness is read from the key.
  for (const auto& [provider, key] : keys) shown.emplace(provider, key.empty() ? std::string_view() : kRedacted);
  return diagnostic::describe(shown, out);
}

}  // namespace velto::diagnostic

namespace velto::ipc {

std::string describe_settings(const settings::AppSettings& s) { return diagnostic::to_text(s); }

}  // namespace velto::ipc
