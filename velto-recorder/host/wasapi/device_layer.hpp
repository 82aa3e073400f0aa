#pragma once
// The capture engine's device layer over the endpoint layer
// (platform/wasapi): devices and their preferred configuration, and input
// streams that run one capture thread each.
//
// An input stream is built not yet playing; play() and pause() are commands
// to its capture thread, and destroying the handle terminates and joins the
// thread (unless the destruction runs on that thread). The capture thread
// waits on its command event and the stream's event, drains every ready
// packet into the block callback, and reports failures through the error
// callback; a failure while draining ends the thread's loop.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/wasapi/wasapi.hpp"

namespace velto::recorder::host::wasapi {

namespace pw = velto::platform::wasapi;

enum class HostErrorKind : std::uint8_t {
  DeviceBusy = 0,
  DeviceChanged = 1,
  DeviceNotAvailable = 2,
  HostUnavailable = 3,
  InvalidInput = 4,
  PermissionDenied = 5,
  RealtimeDenied = 6,
  ResourceExhausted = 7,
  StreamInvalidated = 8,
  UnsupportedConfig = 9,
  UnsupportedOperation = 10,
  Xrun = 11,
  BackendError = 12,
  Other = 13,
};

std::string_view description(HostErrorKind kind);
// Kind of a failing code (audio client codes by table; others BackendError).
HostErrorKind kind_for_hresult(pw::HRESULT hr);

struct HostError {
  HostErrorKind kind = HostErrorKind::Other;
  std::optional<std::string> message;

  // The message, or the kind's description without one.
  std::string text() const;
  static HostError from_hresult(pw::HRESULT hr);
  // "{context}: {platform text}" with the code's kind.
  static HostError with_context(std::string_view context, pw::HRESULT hr);
};
using DeviceError = HostError;
using DeviceErrorKind = HostErrorKind;

enum class SampleType : std::uint8_t {
  I8 = 0, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32,
};
std::string_view sample_type_name(SampleType t);
std::size_t sample_bytes(SampleType t);

// The buffer sizes (frames) a device accepts; unknown when the device could
// not say.
struct BufferRange {
  bool known = false;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool operator==(const BufferRange&) const = default;
};

struct SupportedConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleType sample_type = SampleType::F32;
  BufferRange buffer_range;
};

// The sample type of a shared-mode mix format, by its format tag, container
// bits and sub-format; "Device audio format could not be mapped to a
// supported format" (UnsupportedConfig) for any other format.
std::expected<SampleType, HostError> sample_type_of(const pw::WaveFormat& format);
// Frames in a duration of 100-ns units at `rate`, rounded to the nearest.
std::uint32_t frames_of(std::int64_t duration, std::uint32_t rate);

struct BufferRequest {
  bool fixed = false;
  std::uint32_t frames = 0;
};

struct StreamSettings {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  BufferRequest buffer;
};

class WasapiDevice {
 public:
  enum class Kind : std::uint8_t { Endpoint, DefaultInput, DefaultOutput };
  WasapiDevice(std::shared_ptr<pw::Endpoint> endpoint, Kind kind,
               std::shared_ptr<pw::DeviceEnumerator> enumerator = nullptr)
      : endpoint_(std::move(endpoint)), kind_(kind), enumerator_(std::move(enumerator)) {}

  // A default device answers for the endpoint that is the default now
  // ("Default device not found" when there is none).
  std::expected<std::string, HostError> id() const;
  std::expected<std::string, HostError> name() const;
  std::expected<pw::DataFlow, HostError> data_flow() const;
  // The preferred (shared-mode mix) format and the buffer sizes the device
  // accepts for it.
  std::expected<SupportedConfig, HostError> default_config() const;
  const std::shared_ptr<pw::Endpoint>& endpoint() const { return endpoint_; }
  Kind kind() const { return kind_; }
  // The enumerator of a default device (its stream watches default changes).
  const std::shared_ptr<pw::DeviceEnumerator>& enumerator() const { return enumerator_; }

 private:
  std::shared_ptr<pw::Endpoint> endpoint_;
  Kind kind_;
  std::shared_ptr<pw::DeviceEnumerator> enumerator_;
};

class Host {
 public:
  explicit Host(std::shared_ptr<pw::DeviceEnumerator> enumerator) : enumerator_(std::move(enumerator)) {}
  // Every endpoint, in platform order ("Failed to enumerate audio
  // endpoints: ..." when they cannot be listed).
  std::expected<std::vector<WasapiDevice>, HostError> devices() const;
  std::optional<WasapiDevice> default_input_device() const;
  // The audio system behind the endpoints ("PulseAudio").
  std::string audio_system() const { return enumerator_->audio_system(); }

 private:
  std::shared_ptr<pw::DeviceEnumerator> enumerator_;
};

struct SampleBlock {
  const void* data = nullptr;
  std::size_t samples = 0;  // frames x channels
  SampleType type = SampleType::F32;
};

struct BlockTiming {
  std::chrono::nanoseconds callback{0};
  std::chrono::nanoseconds capture{0};
};

// Called on the capture thread for every packet; must not block.
class BlockCallback {
 public:
  virtual ~BlockCallback() = default;
  virtual void on_block(const SampleBlock& block, const BlockTiming& timing) noexcept = 0;
};

// Called on the capture thread for every stream failure.
class StreamErrorCallback {
 public:
  virtual ~StreamErrorCallback() = default;
  virtual void on_error(HostError error) noexcept = 0;
};

class WasapiInputStream {
 public:
  struct Shared;
  explicit WasapiInputStream(std::shared_ptr<Shared> shared, std::thread thread);
  ~WasapiInputStream();
  WasapiInputStream(const WasapiInputStream&) = delete;
  WasapiInputStream& operator=(const WasapiInputStream&) = delete;

  // Queue a command for the capture thread; "Stream command channel closed"
  // (StreamInvalidated) when the thread is gone.
  std::expected<void, HostError> play();
  std::expected<void, HostError> pause();

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Sets up the client on the device and starts the capture thread (not yet
// playing). Set-up failures are returned; the callbacks are then released.
std::expected<std::unique_ptr<WasapiInputStream>, HostError> create_raw_input_stream(
    const WasapiDevice& device, const StreamSettings& settings, SampleType sample_type,
    std::unique_ptr<BlockCallback> data_callback, std::unique_ptr<StreamErrorCallback> error_callback);

// The capture thread's name given to the operating system.
inline constexpr std::string_view kCaptureThreadName = "velto-wasapi-in";

}  // namespace velto::recorder::host::wasapi
