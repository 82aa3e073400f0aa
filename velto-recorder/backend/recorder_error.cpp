/*
 * Holds the wording for each recorder error kind, converts backend failures into RecorderError and
 * renders the one-line message. The enum values serve as indexes into constant tables, so table
 * order and enum order have to agree. An empty short text is also a signal: it makes to_string()
 * use the long text even when a device is known.
 */
#include "velto-recorder/backend/recorder_error.hpp"

#include <fmt/format.h>

#include "velto-recorder/backend/permission.hpp"

namespace velto::recorder {

namespace {
struct KindTexts {
  std::string_view name;
  std::string_view long_text;
  std::string_view short_text;
};
// Row n belongs to the RecorderErrorKind with value n, from DeviceUnavailable at 0 to
// CloseTimedOut at 16. A new or moved kind needs its row at the same position, or all three
// lookups return another kind's text.
constexpr KindTexts kTexts[] = {
    {"DeviceUnavailable", "no input device is available", "is not available"},
    {"DeviceBusy", "the input device is in use by another application", "is in use by another application"},
    {"PermissionDenied", "microphone access was denied", "access was denied"},
    {"UnsupportedFormat", "the requested format is not supported", "cannot deliver the requested format"},
    {"InvalidChannel", "the requested channel does not exist", "has no such channel"},
    {"OpenTimedOut", "the input device did not finish opening in time", "did not finish opening in time"},
    {"NoAudio", "the input device never delivered audio", "never delivered audio"},
    {"DeviceLost", "the input device disconnected", "disconnected"},
    {"StreamInvalidated", "the input stream was invalidated", "stream was invalidated"},
    {"Stalled", "the input device stopped delivering audio", "stopped delivering audio"},
    {"SinkStalled", "the sink stopped returning", ""},
    {"Backend", "the audio backend reported an error", "reported an error"},
    {"Processing", "audio processing failed (a bug in velto-recorder)", ""},
    {"AlreadyRecording", "a recording is already active", ""},
    {"NotRecording", "there is no recording to stop", ""},
    {"StopFromSink", "stop cannot be called from inside the sink", ""},
    {"CloseTimedOut", "the input device did not finish closing in time", "did not finish closing in time"},
};
}  // namespace

std::string_view kind_name(RecorderErrorKind kind) { return kTexts[static_cast<std::size_t>(kind)].name; }
std::string_view long_text(RecorderErrorKind kind) { return kTexts[static_cast<std::size_t>(kind)].long_text; }
std::string_view short_text(RecorderErrorKind kind) { return kTexts[static_cast<std::size_t>(kind)].short_text; }

std::string_view kind_name(CaptureBackendErrorKind kind) {
  // Indexed by the enum value as well, so this order must follow CaptureBackendErrorKind, from
  // DeviceUnavailable at 0 to Other at 8.
  static constexpr std::string_view names[] = {"DeviceUnavailable", "DeviceBusy",   "PermissionDenied",
                                               "UnsupportedConfig", "StreamInvalidated", "DeviceChanged",
                                               "Xrun",              "RealtimeDenied", "Other"};
  return names[static_cast<std::size_t>(kind)];
}

RecorderError RecorderError::from_backend(const CaptureBackendError& error, std::optional<InputDevice> device) {
  RecorderErrorKind kind = RecorderErrorKind::Backend;
  switch (error.kind) {
    case CaptureBackendErrorKind::DeviceUnavailable: kind = RecorderErrorKind::DeviceUnavailable; break;
    case CaptureBackendErrorKind::DeviceBusy: kind = RecorderErrorKind::DeviceBusy; break;
    case CaptureBackendErrorKind::PermissionDenied: kind = RecorderErrorKind::PermissionDenied; break;
    // Kinds such as StreamInvalidated or Xrun stay Backend here, so their detail survives only in
    // the message kept as context.
    default: break;
  }
  RecorderError e(kind);
  e.set_context(error.message);
  e.set_device(std::move(device));
  // This must come after set_context, because the hint is placed in front of the context already
  // stored.
  if (kind == RecorderErrorKind::PermissionDenied) e = permission::add_desktop_access_hint(std::move(e));
  return e;
}

std::string RecorderError::to_string() const {
  std::string out;
  const auto short_form = short_text(kind_);
  // The short texts are written to follow the device, as in "Mic (PulseAudio) stopped delivering
  // audio"; the long texts are full statements that stand alone.
  if (device_ && !short_form.empty()) {
    out = fmt::format("{} ({}) {}", device_->name, device_->backend, short_form);
  } else {
    out = std::string(long_text(kind_));
  }
  // The time is added to either form. An elapsed value of 2500000000 ns gives " 2.5 s into the
  // stream", and a set value of zero still prints as 0.0.
  if (elapsed_) {
    const double secs = static_cast<double>(elapsed_->count()) / 1e9;
    out += fmt::format(" {:.1f} s into the stream", secs);
  }
  if (context_) {
    out += ": ";
    out += *context_;
  }
  return out;
}

}  // namespace velto::recorder
