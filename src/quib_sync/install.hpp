#pragma once
// Puts the cloud sync service into the cloud client: consent delivery, the
// start-up sync, custom-word and statistics sync, the application-rules
// refresh and the tidy hints (quib_cloud::Hooks). Called once by start-up
// before the cloud client's `init`; keeps hooks another part installed
// (the improvement uploader).
//
// Also the display name of a captured application for the history: the
// executable's name without a final ".exe", at most 64 characters, or
// nothing when that is blank.

#include <optional>
#include <string>

#include "actions/focused_app.hpp"

namespace velto::quib_cloud::sync {

void install_hooks();

}  // namespace velto::quib_cloud::sync

namespace velto::quib_context {

// The application's display name for the history, at most 64 characters: the
// name its desktop entry gives the executable (platform/system's
// executable_description), else the executable's name without a final
// ".exe"; none when neither has anything but white space.
std::optional<std::string> display_name(const actions::FocusedApp& app);

}  // namespace velto::quib_context
