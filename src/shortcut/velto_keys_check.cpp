#include "shortcut/velto_keys_check.hpp"

namespace velto::shortcut {

std::optional<std::string> hotkey_text_error(std::string_view) { return std::nullopt; }

}  // namespace velto::shortcut
