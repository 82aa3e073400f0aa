#pragma once
// Audio endpoints and event-driven shared-mode capture streams.
//
// A small driver-style interface shaped after the Windows audio session API
// that the capture engine's device layer was written against:
//
//   DeviceEnumerator  lists endpoints and names the default one per data flow.
//   Endpoint          one audio endpoint: id, friendly name, data flow, and
//                     activation of an AudioClient.
//   AudioClient       one stream: mix format, shared-mode initialisation with
//                     an event callback, buffer and period figures, start/stop,
//                     its CaptureClient and AudioClock.
//   CaptureClient     packet access: next packet size, borrow and release.
//   Event             an auto-reset event (an eventfd) the client signals when
//                     a packet is ready; wait_any() waits on several.
//
// Every failure is an HRESULT-style code (negative 32-bit value); the codes a
// backing returns are the ones below, so the generic classification above the
// layer (device layer, capture backend) is written once for every backing.
//
// Backings: the process's system backing (system_enumerator(); on Linux the
// PulseAudio backing plugs in here — until then a backing with no endpoints)
// and the scriptable fake in platform/wasapi/fake.
//
// Threads: enumerator and endpoint calls may come from any thread and may
// block for as long as the platform takes (the engine bounds them from
// above). An AudioClient and its CaptureClient/AudioClock are used by one
// thread at a time (the device layer's capture thread after set-up).
// Optional operations: the default-change notification of DeviceEnumerator
// (its default never signals). Every other call is provided by every
// backing, answering with the codes below where it cannot serve.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velto::platform::wasapi {

using HRESULT = std::int32_t;

constexpr HRESULT make_hresult(std::uint32_t bits) { return static_cast<HRESULT>(bits); }
constexpr bool failed(HRESULT hr) { return hr < 0; }

inline constexpr HRESULT kOk = 0;
// Generic codes.
inline constexpr HRESULT kFail = make_hresult(0x80004005);
inline constexpr HRESULT kNoInterface = make_hresult(0x80004002);
inline constexpr HRESULT kAccessDenied = make_hresult(0x80070005);
inline constexpr HRESULT kOutOfMemory = make_hresult(0x8007000E);
inline constexpr HRESULT kInvalidArg = make_hresult(0x80070057);
inline constexpr HRESULT kNotFound = make_hresult(0x80070490);
inline constexpr HRESULT kTimeout = make_hresult(0x800705B4);
// Audio client codes.
inline constexpr HRESULT kNotInitialized = make_hresult(0x88890001);
inline constexpr HRESULT kAlreadyInitialized = make_hresult(0x88890002);
inline constexpr HRESULT kWrongEndpointType = make_hresult(0x88890003);
inline constexpr HRESULT kDeviceInvalidated = make_hresult(0x88890004);
inline constexpr HRESULT kNotStopped = make_hresult(0x88890005);
inline constexpr HRESULT kUnsupportedFormat = make_hresult(0x88890008);
inline constexpr HRESULT kDeviceInUse = make_hresult(0x8889000A);
inline constexpr HRESULT kEndpointCreateFailed = make_hresult(0x8889000F);
inline constexpr HRESULT kServiceNotRunning = make_hresult(0x88890010);
inline constexpr HRESULT kBufferSizeError = make_hresult(0x88890016);
inline constexpr HRESULT kResourcesInvalidated = make_hresult(0x88890026);

// The platform's text for a code, as the device layer shows it: the system's
// words followed by " (os error <signed code>)"; for a code without words,
// "OS Error <code> (FormatMessageW() returned error 317) (os error <code>)".
std::string hresult_message(HRESULT hr);

template <class T>
using Result = std::expected<T, HRESULT>;

enum class DataFlow : std::uint8_t { Render = 0, Capture = 1 };

// The stream format (the fields of an extensible wave format).
struct WaveFormat {
  static constexpr std::uint16_t kTagPcm = 1;
  static constexpr std::uint16_t kTagFloat = 3;
  static constexpr std::uint16_t kTagExtensible = 0xFFFE;
  enum class SubFormat : std::uint8_t { Pcm, IeeeFloat };

  std::uint16_t format_tag = kTagPcm;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t cb_size = 0;
  // Extensible part (format_tag == kTagExtensible).
  std::uint16_t valid_bits_per_sample = 0;
  std::uint32_t channel_mask = 0;
  SubFormat sub_format = SubFormat::Pcm;

  bool is_float() const {
    return format_tag == kTagFloat || (format_tag == kTagExtensible && sub_format == SubFormat::IeeeFloat);
  }
  std::uint16_t valid_bits() const {
    return format_tag == kTagExtensible && valid_bits_per_sample != 0 ? valid_bits_per_sample
                                                                     : bits_per_sample;
  }
};

// A float-32 extensible format (the shared-mode format of every backing that
// converts for us).
WaveFormat float_format(std::uint32_t rate, std::uint16_t channels);

// An auto-reset event. signal() may be called from any thread; waiting
// resets it.
class Event {
 public:
  // Fails with the code of the operating-system error.
  static Result<std::shared_ptr<Event>> create();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void signal() noexcept;
  int fd() const noexcept { return fd_; }

 private:
  explicit Event(int fd) : fd_(fd) {}
  int fd_;
};

// Waits until one of the events is signalled (resetting it) or `timeout`
// passes. Returns the index of the event, -1 on time-out, or a failure code.
Result<int> wait_any(std::span<Event* const> events, std::chrono::milliseconds timeout);

// Packet flags.
inline constexpr std::uint32_t kBufferFlagDataDiscontinuity = 0x1;
inline constexpr std::uint32_t kBufferFlagSilent = 0x2;
inline constexpr std::uint32_t kBufferFlagTimestampError = 0x4;

// One borrowed packet; valid until release_buffer.
struct CapturePacket {
  const std::byte* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::uint64_t device_position = 0;
  std::uint64_t qpc_position = 0;  // 100-ns units
};

class CaptureClient {
 public:
  virtual ~CaptureClient() = default;
  // Frames in the next packet (0: none ready). Never blocks.
  virtual Result<std::uint32_t> next_packet_size() = 0;
  // Borrows the next packet. Never blocks.
  virtual HRESULT get_buffer(CapturePacket& packet) = 0;
  // Returns the packet borrowed last.
  virtual HRESULT release_buffer(std::uint32_t frames) = 0;
};

class AudioClock {
 public:
  virtual ~AudioClock() = default;
  // Current position and its performance-counter time (100-ns units).
  virtual HRESULT position(std::uint64_t& position, std::uint64_t& qpc_position) = 0;
};

inline constexpr std::uint32_t kStreamFlagLoopback = 0x00020000;
inline constexpr std::uint32_t kStreamFlagEventCallback = 0x00040000;

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  // The endpoint's shared-mode format. May block briefly.
  virtual Result<WaveFormat> mix_format() = 0;
  // Shared mode only. buffer_duration in 100-ns units (0: the default).
  virtual HRESULT initialize(std::uint32_t stream_flags, std::int64_t buffer_duration,
                             std::int64_t periodicity, const WaveFormat& format) = 0;
  virtual Result<std::uint32_t> buffer_size() = 0;
  // Default device period in 100-ns units.
  virtual Result<std::int64_t> device_period() = 0;
  // Optional: the shortest and longest buffer durations (100-ns units) the
  // client accepts for `format` in event-driven shared mode. A backing
  // without the query keeps this default (kNoInterface).
  virtual Result<std::pair<std::int64_t, std::int64_t>> buffer_size_limits(const WaveFormat& /*format*/) {
    return std::unexpected(kNoInterface);
  }
  // Stream latency in 100-ns units.
  virtual Result<std::int64_t> stream_latency() = 0;
  // The event signalled whenever a packet is ready.
  virtual HRESULT set_event_handle(std::shared_ptr<Event> event) = 0;
  virtual Result<std::shared_ptr<CaptureClient>> capture_client() = 0;
  virtual Result<std::shared_ptr<AudioClock>> audio_clock() = 0;
  virtual HRESULT start() = 0;
  virtual HRESULT stop() = 0;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual Result<std::string> id() = 0;
  virtual Result<std::string> friendly_name() = 0;
  virtual Result<DataFlow> data_flow() = 0;
  // Creates a new client on the endpoint. May block for as long as the
  // platform takes; the engine bounds the wait from above.
  virtual Result<std::shared_ptr<AudioClient>> activate() = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // The audio system behind the endpoints, by the name its users know it
  // ("PulseAudio"); logs and messages show it beside a device's name. Never
  // blocks.
  virtual std::string audio_system() const = 0;
  // Every active endpoint of both data flows, in platform order.
  virtual Result<std::vector<std::shared_ptr<Endpoint>>> endpoints() = 0;
  // The default endpoint of a data flow; kNotFound when there is none.
  virtual Result<std::shared_ptr<Endpoint>> default_endpoint(DataFlow flow) = 0;
  // Optional. Signals `event` whenever the default endpoint of `flow`
  // changes, or an endpoint goes away while that flow has no default any
  // more. Returns a failure code when notifications cannot be registered.
  // A backing without notifications keeps these defaults (never signals).
  virtual HRESULT register_default_change(DataFlow /*flow*/, std::shared_ptr<Event> /*event*/) { return kOk; }
  virtual void unregister_default_change(const Event* /*event*/) {}
};

// The process's system backing (created on first use, shared).
std::shared_ptr<DeviceEnumerator> system_enumerator();

}  // namespace velto::platform::wasapi
