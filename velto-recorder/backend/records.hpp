#pragma once
// Records shared by the capture backend and the engine: the input-device
// record, the backend's error, the typed view of one captured block, the
// microphone-consent answer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velto::recorder {

// One capture endpoint as the program sees it.
struct InputDevice {
  std::string id;          // "wasapi:<endpoint id>", or "<name>#<occurrence>"
  std::string name;        // friendly name; "Unknown" when the platform gives none
  std::uint32_t occurrence = 0;
  std::string backend;     // the audio system behind the device: "PulseAudio"
  bool is_default = false;
  bool id_is_stable = false;
  std::optional<std::uint16_t> channels;
  bool is_monitor = false;

  bool operator==(const InputDevice&) const = default;
};

enum class CaptureBackendErrorKind : std::uint8_t {
  DeviceUnavailable = 0,
  DeviceBusy = 1,
  PermissionDenied = 2,
  UnsupportedConfig = 3,
  StreamInvalidated = 4,
  DeviceChanged = 5,
  Xrun = 6,
  RealtimeDenied = 7,
  Other = 8,
};
std::string_view kind_name(CaptureBackendErrorKind kind);

// What every backend operation returns on failure.
struct CaptureBackendError {
  std::string message;
  CaptureBackendErrorKind kind = CaptureBackendErrorKind::Other;
};

// The classified platform error of the device back end: the same record
// under the names the classification uses.
using PlatformError = CaptureBackendError;
using PlatformErrorCategory = CaptureBackendErrorKind;

enum class MicrophoneConsent : std::uint8_t { Allowed, Denied, Unknown };

// Sample formats of captured blocks, in tag order.
enum class SampleFormat : std::uint8_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U24 = 4, I24 = 5, U32 = 6, I32 = 7, U64 = 8, I64 = 9, F32 = 10, F64 = 11,
};

// The engine's typed view of one block: a tag and the interleaved samples
// (borrowed for the duration of the call).
struct InputSamples {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  std::size_t count = 0;  // samples over all channels
};

}  // namespace velto::recorder
