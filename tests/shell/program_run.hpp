// For tests that run the program's own run (app::run_app) in the test
// process on a private desktop.
#pragma once

#include "platform/shell/shell.hpp"
#include "shortcut/velto_keys/velto_keys.hpp"

namespace velto::test {

// Once app::run_app has returned: stops what the run keeps connected to the
// desktop on threads of its own (the keyboard hook), so that the desktop
// can go without the lost display ending the process. The program itself
// ends its process right after the loop instead.
inline void release_desktop(platform::shell::Shell& shell) {
  if (auto keys = shell.state().try_get<shortcut::VeltoKeysState>()) keys->stop();
}

}  // namespace velto::test
