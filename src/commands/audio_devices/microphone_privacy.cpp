/*
 * Works out whether the microphone may be used and opens a settings application for it. One helper
 * reads each of the three switches and has no failure of its own to report, and an if chain whose
 * order matters merges them into one verdict. The opening side walks a fixed list of desktop
 * entries until one starts or fails for a reason other than not being installed.
 */
#include "commands/audio_devices/microphone_privacy.hpp"

#include <array>

#include "utils/strings.hpp"
#include "velto-recorder/backend/permission.hpp"

namespace velto::commands {

namespace reg = platform::registry;

namespace {

constexpr std::string_view kOpenError = "Failed to open Windows microphone privacy settings: ";

// GNOME Settings' Microphone page ("gnome-control-center microphone", the
// page that turns "disable-microphone"); then the sound settings of GNOME,
// KDE Plasma, Cinnamon, MATE, and the PulseAudio volume control.
constexpr std::array<std::string_view, 8> kPrivacySettings{
    "gnome-microphone-panel.desktop",  "gnome-sound-panel.desktop",
    "kcm_pulseaudio.desktop",          "cinnamon-settings-sound.desktop",
    "mate-volume-control.desktop",     "org.pulseaudio.pavucontrol.desktop",
    "pavucontrol.desktop",             "pavucontrol-qt.desktop",
};

}  // namespace

PermissionAccess read_microphone_consent(reg::Registry& registry, reg::Root root, std::string_view key) {
  const auto value = recorder::permission::read_consent_value(registry, root, key);
  // A value that cannot be read becomes Unknown instead of an error, so one missing switch does
  // not keep the others from being read.
  if (!value) return PermissionAccess::Unknown;
  if (utils::equal_ascii_nocase(*value, "allow")) return PermissionAccess::Allowed;
  if (utils::equal_ascii_nocase(*value, "deny")) return PermissionAccess::Denied;
  return PermissionAccess::Unknown;
}

WindowsMicrophonePermissionStatus microphone_permission_status(reg::Registry& registry) {
  using recorder::permission::kConsentKey;
  WindowsMicrophonePermissionStatus out;
  out.supported = true;
  out.device_access = read_microphone_consent(registry, reg::Root::LocalMachine, kConsentKey);
  out.app_access = read_microphone_consent(registry, reg::Root::CurrentUser, kConsentKey);
  out.desktop_app_access =
      read_microphone_consent(registry, reg::Root::CurrentUser, std::string(kConsentKey) + "\\NonPackaged");
  // A denied device wins even over allowed desktop apps. With the desktop apps unknown, an allowed
  // user switch counts only if the device is allowed too: device unknown and apps allowed stays
  // unknown.
  if (out.device_access == PermissionAccess::Denied)
    out.overall_access = PermissionAccess::Denied;
  else if (out.desktop_app_access != PermissionAccess::Unknown)
    out.overall_access = out.desktop_app_access;
  else if (out.app_access == PermissionAccess::Denied)
    out.overall_access = PermissionAccess::Denied;
  else if (out.app_access == PermissionAccess::Allowed && out.device_access == PermissionAccess::Allowed)
    out.overall_access = PermissionAccess::Allowed;
  else
    out.overall_access = PermissionAccess::Unknown;
  return out;
}

WindowsMicrophonePermissionStatus get_windows_microphone_permission_status() {
  return microphone_permission_status(*reg::system());
}

// The span views a constant array that lives as long as the process, so a caller may keep it.
std::span<const std::string_view> privacy_settings_applications() { return kPrivacySettings; }

std::expected<void, std::string> open_microphone_privacy_settings(platform::shell::Shell& shell) {
  // Remains the reported reason only if each entry of the list turns out not to be installed.
  std::string reason = "no sound settings application is installed";
  for (std::string_view id : kPrivacySettings) {
    auto r = shell.launch_application(id);
    if (r) return {};
    // Any other failure ends the search: the later entries are not tried, and this failure's
    // message is the one reported.
    if (r.error().kind == platform::shell::LaunchError::Kind::NotInstalled) continue;
    reason = r.error().message;
    break;
  }
  return std::unexpected(std::string(kOpenError) + reason);
}

}  // namespace velto::commands
