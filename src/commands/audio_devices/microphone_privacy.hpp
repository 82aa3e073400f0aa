#pragma once
// Bodies of the microphone privacy commands:
// get_windows_microphone_permission_status and
// open_microphone_privacy_settings.
//
// The three consent switches are the string values "Value" under
// "...\CapabilityAccessManager\ConsentStore\microphone" (machine and user)
// and its "\NonPackaged" key (the user's desktop apps), read through the
// registry layer exactly as the capture engine reads them. Each reads
// "allowed" or "denied" for "allow" or "deny" in any ASCII letter case, and
// "unknown" for anything else or when it cannot be read; the verdict takes
// the first rule that applies: device denied -> denied; desktop apps allowed
// or denied -> that; apps denied -> denied; device and apps allowed ->
// allowed; otherwise unknown. On Linux the registry layer answers the user's
// switch from the desktop's privacy settings (GNOME's "disable-microphone":
// on -> "denied", off -> "allowed", no such setting -> "unknown"), and the
// machine's and the desktop apps' switches always read "unknown"; so the
// verdict is "denied" exactly while the desktop turns the microphone off,
// and "unknown" otherwise.
//
// The privacy page is GNOME Settings' Microphone page where it is installed
// (a panel of its own in GNOME Settings 43; version 48 has no such page),
// else the desktop's sound settings: the first installed of these
// applications is started through the shell's opener, without waiting for
// it. Without any, or when it cannot be started, the command answers
// "Failed to open Windows microphone privacy settings: " and the reason.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ipc/records/records.hpp"
#include "platform/registry/registry.hpp"
#include "platform/shell/shell.hpp"

namespace velto::commands {

using velto::PermissionAccess;
using ipc::WindowsMicrophonePermissionStatus;

PermissionAccess read_microphone_consent(platform::registry::Registry& registry, platform::registry::Root root,
                                         std::string_view key);
WindowsMicrophonePermissionStatus microphone_permission_status(platform::registry::Registry& registry);
// Through the process's registry backing.
WindowsMicrophonePermissionStatus get_windows_microphone_permission_status();

// The desktop entries of the microphone privacy page and of the sound
// settings applications, in the order they are tried.
std::span<const std::string_view> privacy_settings_applications();
std::expected<void, std::string> open_microphone_privacy_settings(platform::shell::Shell& shell);

}  // namespace velto::commands
