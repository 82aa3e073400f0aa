#pragma once
// The Linux backing of the registry layer: the desktop's microphone switch
// in place of the consent store.
//
// GNOME keeps the user's microphone switch in GSettings, as the boolean
// "disable-microphone" of the schema "org.gnome.desktop.privacy" (the
// Microphone page of GNOME Settings' privacy section, on the versions that
// have one). It is answered as the user's consent value ("Value" under
// kMicrophoneConsentKey, CurrentUser): "Deny" when the key is true, "Allow"
// when it is false. Without that schema, or with a schema that has no such
// boolean key, the value is absent (NotFound). The machine's switch and the
// desktop apps' switch have no counterpart on the desktop and are always
// absent, as is every other value.
//
// The schema is looked up before any settings object is made (a missing
// schema would otherwise abort the process); the value is read at every call
// through one settings object kept from the first read, so a switch turned
// while the program runs is seen at the next read. Any thread.

#include <gio/gio.h>

#include <memory>

#include "platform/registry/registry.hpp"

namespace velto::platform::registry {

inline constexpr const char* kDesktopPrivacySchema = "org.gnome.desktop.privacy";
inline constexpr const char* kDisableMicrophoneKey = "disable-microphone";

// The backing over `schemas` (the default schema source when null) and
// `backend` (the default settings backend, as GSETTINGS_BACKEND chooses,
// when null); it keeps a reference to each. system() is this with both null.
std::shared_ptr<Registry> desktop_consent_registry(GSettingsSchemaSource* schemas = nullptr,
                                                   GSettingsBackend* backend = nullptr);

}  // namespace velto::platform::registry
