#pragma once
// The hook implementation's reading of a key text.

#include <optional>
#include <string>
#include <string_view>

namespace velto::shortcut {

// The hook grammar's error text for `text`, or nothing when it reads.
std::optional<std::string> hotkey_text_error(std::string_view text);

}  // namespace velto::shortcut
