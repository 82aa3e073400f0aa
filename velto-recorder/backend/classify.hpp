#pragma once
// Classification of device-layer failures into the backend's error kinds.
//
// The kind of the device-layer error is looked at first, then its text:
// several platform failures (access denied by the privacy settings, the
// audio service restarting) arrive only as words or as a trailing
// "(os error <code>)". Known audio codes get a cause line in words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velto-recorder/backend/records.hpp"
#include "velto-recorder/host/wasapi/device_layer.hpp"

namespace velto::recorder::backend {

using host::wasapi::HostError;
using host::wasapi::HostErrorKind;

// The category of a device-layer kind (the kind table).
CaptureBackendErrorKind category_for(HostErrorKind kind);

// The negative code of a message ending in "(os error <code>)", if any.
std::optional<std::int32_t> os_error_code(std::string_view message);

// Refines the category by the message's words and decorates known codes.
PlatformError classify_platform_error(PlatformErrorCategory category, std::string message);

// An operation step failed: "{step}: {error text}", kind by the table, then
// refined.
PlatformError step_error(const HostError& error, std::string_view step);
inline PlatformError convert_device_error(std::string_view context, const HostError& error) {
  return step_error(error, context);
}

// A failure of a running stream (or of a listing): Xrun and RealtimeDenied
// get fixed texts; every other kind keeps its text and is refined.
PlatformError to_backend_error(const HostError& error);
inline PlatformError classify_stream_error(const HostError& error) { return to_backend_error(error); }

}  // namespace velto::recorder::backend
