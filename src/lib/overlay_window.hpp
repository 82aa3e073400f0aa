#pragma once
// The recording overlay of the running program: on the windowed desktop the
// desktop module's overlay window, whose content is the shell's transparent,
// never-focused web view of the overlay page; on shells without windows an
// overlay that has no window, so its entry points only keep their flags.

#include <memory>

#include "overlay/overlay.hpp"
#include "platform/shell/shell.hpp"

namespace velto::app {

inline constexpr const char* kOverlayTitle = "Recording";

// The overlay's view of the settings, read afresh on every use.
overlay::OverlaySettings overlay_settings();

// The overlay for this shell; its window is made later by create_window().
std::shared_ptr<overlay::Overlay> make_overlay(const platform::shell::AppHandle& app);

}  // namespace velto::app
