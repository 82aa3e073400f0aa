// An unlocked keyring (the Secret Service) on a private desktop's session
// bus, as a user's login session has one: the program seals its cloud
// tokens with the key it keeps there. Without it the bus would start a
// locked keyring on demand, which never answers without a person to
// unlock it.
#pragma once

#include <chrono>
#include <string>

#include "desktop/desktop_session.hpp"
#include "support/eventually.hpp"

namespace velto::test {

// Starts the keyring on `desktop` (stopped by its pid with the desktop, or
// earlier with desktop.stop()) and waits until it owns its bus name.
// Returns its pid, or -1 when it did not come up.
inline int start_unlocked_keyring(DesktopSession& desktop) {
  const int pid = desktop.spawn(
      {"sh", "-c", "printf velto-test | exec gnome-keyring-daemon --foreground --unlock --components=secrets"});
  if (pid < 0) return -1;
  const bool up = eventually(
      [&] {
        const auto r = desktop.run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                    "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                                    "org.freedesktop.secrets"});
        return r.exit_code == 0 && r.out.find("true") != std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(100));
  if (!up) {
    desktop.stop(pid);
    return -1;
  }
  return pid;
}

}  // namespace velto::test
