// A private home for the built program on a test desktop: its folders and
// the desktop settings of its web views, set in this process's environment
// (which the programs it starts inherit).
#pragma once

#include <cstdlib>
#include <filesystem>

namespace velto::test {

inline void use_private_home(const std::filesystem::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on this desktop
  // The desktop settings (the overlay's text scale) from memory: a dconf
  // connection to the private bus would end the process with SIGTERM when
  // the bus stops.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  // The cloud service at a loopback address where nothing listens (tests
  // with the loopback cloud service name their own): no test reaches out.
  ::setenv("VELTO_CLOUD_URL", "http://127.0.0.1:9", 1);
}

}  // namespace velto::test
