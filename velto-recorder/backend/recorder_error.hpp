#pragma once
// The capture engine's one failure type.
//
// A RecorderError is a kind from a closed list plus what the engine knew when
// the failure happened: the opened device, how far into the stream it was,
// and a free context text with the platform's or the watchdog's own words.
// to_string() renders the one line the owner shows and logs:
//   "<device name> (<backend>) <short text>[ <x.x> s into the stream][: <context>]"
// or, without a device (and always for SinkStalled, Processing,
// AlreadyRecording, NotRecording, StopFromSink), the long text instead of the
// device part.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velto-recorder/backend/records.hpp"

namespace velto::recorder {

enum class RecorderErrorKind : std::uint8_t {
  DeviceUnavailable = 0,
  DeviceBusy = 1,
  PermissionDenied = 2,
  UnsupportedFormat = 3,
  InvalidChannel = 4,
  OpenTimedOut = 5,
  NoAudio = 6,
  DeviceLost = 7,
  StreamInvalidated = 8,
  Stalled = 9,
  SinkStalled = 10,
  Backend = 11,
  Processing = 12,
  AlreadyRecording = 13,
  NotRecording = 14,
  StopFromSink = 15,
  CloseTimedOut = 16,
};

// "DeviceUnavailable", "DeviceBusy", ...
std::string_view kind_name(RecorderErrorKind kind);
std::string_view long_text(RecorderErrorKind kind);
// Empty for the kinds that always render their long text.
std::string_view short_text(RecorderErrorKind kind);

class RecorderError {
 public:
  RecorderError() = default;
  explicit RecorderError(RecorderErrorKind kind) : kind_(kind) {}

  // From a backend failure while opening or listing: DeviceUnavailable,
  // DeviceBusy and PermissionDenied keep their kind, everything else is
  // Backend; the context is the backend's message; PermissionDenied gets the
  // desktop-access hint.
  static RecorderError from_backend(const CaptureBackendError& error, std::optional<InputDevice> device);

  RecorderErrorKind kind() const { return kind_; }
  const std::optional<InputDevice>& device() const { return device_; }
  const std::optional<std::string>& context() const { return context_; }
  const std::optional<std::chrono::nanoseconds>& elapsed() const { return elapsed_; }

  RecorderError& set_context(std::string_view text) {
    context_ = std::string(text);
    return *this;
  }
  RecorderError& set_device(std::optional<InputDevice> device) {
    device_ = std::move(device);
    return *this;
  }
  RecorderError& set_elapsed(std::optional<std::chrono::nanoseconds> elapsed) {
    elapsed_ = elapsed;
    return *this;
  }

  std::string to_string() const;

 private:
  RecorderErrorKind kind_ = RecorderErrorKind::Processing;
  std::optional<InputDevice> device_;
  std::optional<std::string> context_;
  std::optional<std::chrono::nanoseconds> elapsed_;
};

}  // namespace velto::recorder
