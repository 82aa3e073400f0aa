#pragma once
// Microphone consent.
//
// The consent store holds three values named "Value" under
// "Software\Microsoft\Windows\CurrentVersion\CapabilityAccessManager\ConsentStore\microphone":
// machine-wide, per user, and per user under "\NonPackaged" (desktop apps).
// Any exact "Deny" is Denied; three exact "Allow" are Allowed; anything else
// is Unknown. On Linux the registry layer answers only the user's value (the
// desktop's microphone switch), so the answer is Denied while the desktop
// has the microphone turned off and Unknown otherwise.

#include <optional>
#include <string>
#include <string_view>

#include "platform/registry/registry.hpp"
#include "velto-recorder/backend/recorder_error.hpp"

namespace velto::recorder::permission {

inline constexpr std::string_view kConsentKey = platform::registry::kMicrophoneConsentKey;

inline constexpr std::string_view kDesktopAccessHint =
    "microphone access is denied for desktop apps (Settings > Privacy & security > Microphone: "
    "\"Microphone access\", \"Let apps access your microphone\", and \"Let desktop apps access your "
    "microphone\" must all be on)";

// The string value "Value" of a key (read into 16 UTF-16 units including the
// terminator), as UTF-8 with unpaired surrogates replaced by U+FFFD; absent
// on any failure.
std::optional<std::string> read_consent_value(platform::registry::Registry& registry,
                                              platform::registry::Root root, std::string_view key);

MicrophoneConsent read_microphone_consent(platform::registry::Registry& registry);

// Puts the hint in front of the error's context ("hint" or "hint: context").
RecorderError add_desktop_access_hint(RecorderError error);

}  // namespace velto::recorder::permission
