/*
 * Runs the text through the hook library's own parser and keeps only the error message.
 */
#include "shortcut/velto_keys_check.hpp"

#include "velto-keys/hotkey/hotkey.hpp"

namespace velto::shortcut {

std::optional<std::string> hotkey_text_error(std::string_view text) {
  auto parsed = keys::Hotkey::parse(text);
  if (parsed) return std::nullopt;
  return parsed.error().message();
}

}  // namespace velto::shortcut
