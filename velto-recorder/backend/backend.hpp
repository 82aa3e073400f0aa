#pragma once
// The capture backend: what the engine needs of a platform.
//
//   CaptureBackend  lists and opens input devices and answers the
//                   microphone-consent question. Shared by every recorder;
//                   any thread; open_device may block for the platform's
//                   whole open (the engine bounds it from above).
//   CaptureDevice   an opened device: its record, its format, and
//                   build_and_start, which starts the platform stream with
//                   the engine's data and error callbacks.
//   CaptureStream   a running stream, owned by the engine's device thread.
//                   Destroying it stops capture and waits for the platform's
//                   capture thread.
//
// The data callback runs on the platform's capture thread for every block and
// must neither block, lock nor allocate; the error callback runs there too.
// Releasing a callback object (destroying it) happens when the stream is
// destroyed, or before build_and_start returns a failure.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velto-recorder/backend/records.hpp"

namespace velto::recorder {

class DataCallback {
 public:
  virtual ~DataCallback() = default;
  virtual void run(const InputSamples& block) noexcept = 0;
};

class ErrorCallback {
 public:
  virtual ~ErrorCallback() = default;
  virtual void run(CaptureBackendError error) noexcept = 0;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // The recording-active notice (streams that only capture while recording).
  virtual void set_recording_active(bool active) = 0;
  // Polled by the watchdog; faults that only show on polling.
  virtual std::expected<void, CaptureBackendError> check() = 0;
};

struct DeviceFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  virtual const InputDevice& info() const = 0;
  virtual DeviceFormat format() const = 0;
  // Starts the stream; the device is used up either way.
  virtual std::expected<std::unique_ptr<CaptureStream>, CaptureBackendError> build_and_start(
      std::unique_ptr<DataCallback> data, std::unique_ptr<ErrorCallback> error) = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual std::expected<std::vector<InputDevice>, CaptureBackendError> list_input_devices() = 0;
  // Opens the device with this id, or the system default when absent.
  virtual std::expected<std::unique_ptr<CaptureDevice>, CaptureBackendError> open_device(
      const std::optional<std::string>& id) = 0;
  virtual MicrophoneConsent microphone_consent() = 0;
  // Whether consent is checked before opening a stream and starting a
  // recording (otherwise only when a running stream loses its device).
  virtual bool consent_preflight() = 0;
};

}  // namespace velto::recorder
