#pragma once
// Reading flag variables from the process environment.

#include <optional>
#include <string>
#include <string_view>

#include "utils/utf8.hpp"

namespace velto::utils {

// True when the variable is present, its value is valid UTF-8, and the value
// with surrounding white space removed and ASCII letters lowered is none of
// "", "0", "no", "off", "false". False otherwise. Logs nothing.
bool env_flag_enabled(const char* name);

// The judgement above applied to a raw value (nullopt = absent).
bool flag_value_enabled(const std::optional<std::string>& raw);

// The variable's value when present (any bytes), nullopt when absent.
std::optional<std::string> env_raw(const char* name);

// The variable's value when present and valid UTF-8; nullopt otherwise.
std::optional<std::string> env_utf8(const char* name);

}  // namespace velto::utils
