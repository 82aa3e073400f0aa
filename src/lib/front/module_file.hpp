#pragma once
// Opening a module that lives beside the executable.

#include <expected>
#include <string>

namespace velto::app {

// Opens `file` from the executable's folder (RTLD_NOW, with RTLD_GLOBAL when
// `global`, so that modules opened later bind to its functions too) and
// returns the address of its exported C function `entry`. The handle stays
// open for the rest of the process. `what` names the module in errors
// ("the desktop module").
std::expected<void*, std::string> open_module_beside_executable(const char* file, const char* entry,
                                                                const std::string& what, bool global);

}  // namespace velto::app
