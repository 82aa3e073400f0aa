// The program's folders in a private home on a test desktop, and the
// settings a dictation test starts from: the bundled English model, loaded
// for good, onboarding done, the frame predictor as voice detector.
#pragma once

#include <cstdlib>
#include <filesystem>

#include "settings/settings.hpp"

namespace velto::test {

// The program's folders, and the desktop settings of its web views, in a
// private home.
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
}

inline void use_dictation_home(const std::filesystem::path& home) {
  use_private_home(home);
  settings::update([](settings::AppSettings& s) {
    s.selected_model = "velto-en-us";
    s.onboarding_completed = true;
    s.vad_backend = VadBackend::FramePredictor;
    s.model_unload_timeout = ModelUnloadTimeout::Never;
  });
}

}  // namespace velto::test
