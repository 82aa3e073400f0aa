#pragma once
// Records of the capture engine: the recorder's configuration and timing
// bounds, the state its threads and callbacks share, the commands of its two
// threads, and what a recording's stop returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "velto-recorder/backend/recorder_error.hpp"
#include "velto-recorder/capture/channel.hpp"
#include "velto-recorder/capture/clocks.hpp"
#include "velto-recorder/sink/sink.hpp"

namespace velto::recorder {

using Duration = std::chrono::nanoseconds;

// How device channels become output channels.
struct ChannelMode {
  enum class Kind : std::uint8_t { All = 0, Average = 1, Single = 2 };
  Kind kind = Kind::Average;
  std::uint16_t index = 0;  // Single only

  static ChannelMode all() { return {Kind::All, 0}; }
  static ChannelMode average() { return {Kind::Average, 0}; }
  static ChannelMode single(std::uint16_t i) { return {Kind::Single, i}; }
};

struct CaptureConfig {
  std::optional<std::string> device;          // InputDevice::id; absent: the default device
  std::optional<std::uint32_t> sample_rate;   // output rate; absent: the device rate
  ChannelMode channels = ChannelMode::average();
  std::optional<std::uint64_t> frames_per_chunk;  // absent: 10 ms of output
  bool airpods_mode = false;                  // send the recording-active notice

  // sample_rate within 1000..=768000 Hz; frames_per_chunk not 0.
  std::expected<void, RecorderError> validate() const;
};

inline constexpr std::uint32_t kMinSampleRate = 1000;
inline constexpr std::uint32_t kMaxSampleRate = 768000;

struct CaptureTimings {
  Duration open_timeout = std::chrono::seconds(10);
  Duration device_release_bound = std::chrono::seconds(5);
  Duration delivery_exit_bound = std::chrono::seconds(1);
  Duration first_audio_bound = std::chrono::seconds(10);
  Duration callback_gap_bound = std::chrono::seconds(5);
  Duration delivery_progress_bound = std::chrono::seconds(10);
  Duration pause_ack_bound = std::chrono::seconds(2);
  Duration stop_deadline = std::chrono::seconds(5);
  Duration watchdog_tick = std::chrono::milliseconds(50);
};

// Commands of the device thread.
struct DeviceCommand {
  struct StreamError {
    CaptureBackendError error;
  };
  struct Wake {};
  struct Close {};
  struct RecordingActive {
    bool active = false;
  };
  std::variant<StreamError, Wake, Close, RecordingActive> value;
};

// State shared by the recorder handle, both engine threads and both stream
// callbacks. Counters and flags are atomics; the three cells are set once.
struct EngineShared {
  EngineShared(Channel<DeviceCommand>::Sender commands, EngineClocks clocks);

  Channel<DeviceCommand>::Sender commands;
  EngineClocks clocks;

  std::atomic<std::uint64_t> dropped_frames{0};
  std::atomic<std::uint64_t> callbacks{0};
  std::atomic<bool> pause_requested{false};
  std::atomic<bool> pause_acknowledged{false};
  std::atomic<std::uint64_t> delivery_heartbeat{0};
  std::atomic<std::uint64_t> xruns{0};

  // The first failure (set once).
  bool has_failure() const { return has_failure_.load(std::memory_order_acquire); }
  std::optional<RecorderError> failure() const;
  // Stores the error when the slot is empty; true when it was stored.
  bool set_failure_once(RecorderError error);

  void set_device(InputDevice device);
  std::optional<InputDevice> device() const;
  void set_stream_started_at(utils::Clock::SteadyTime t);
  std::optional<utils::Clock::SteadyTime> stream_started_at() const;

  // Boot-clock instants of the recording start and the last watchdog pass.
  std::optional<BootClock::Duration> recording_started_at() const;
  void set_recording_started_at(std::optional<BootClock::Duration> t);
  BootClock::Duration watchdog_tick() const;
  void set_watchdog_tick(BootClock::Duration t);

 private:
  mutable std::mutex failure_mu_;
  std::optional<RecorderError> failure_;
  std::atomic<bool> has_failure_{false};
  mutable std::mutex device_mu_;
  std::optional<InputDevice> device_;
  std::atomic<bool> has_started_{false};
  utils::Clock::SteadyTime stream_started_at_{};
  mutable std::mutex started_mu_;
  std::optional<BootClock::Duration> recording_started_at_;
  mutable std::mutex tick_mu_;
  BootClock::Duration watchdog_tick_{0};
};

// A new error carrying the opened device and the time since the stream
// started (both when known).
RecorderError make_error(const EngineShared& shared, RecorderErrorKind kind);

// What was opened.
struct StreamDescription {
  InputDevice device;
  std::uint32_t device_rate = 0;
  std::uint16_t device_channels = 0;
  std::uint32_t output_rate = 0;
  std::uint16_t output_channels = 0;
  std::uint64_t frames_per_chunk = 0;
};

struct RecordingOutcome {
  struct Completed {};
  struct FailedMidway {
    RecorderError error;
  };
  struct SinkPanicked {
    std::string message;
  };
  std::variant<Completed, FailedMidway, SinkPanicked> value;

  bool completed() const { return std::holds_alternative<Completed>(value); }
};

struct StopReport {
  std::unique_ptr<RecordingSink> sink;
  RecordingOutcome outcome;
  std::uint64_t dropped_frames = 0;
};

// Commands of the delivery thread.
struct DeliveryCommand {
  struct Start {
    std::unique_ptr<RecordingSink> sink;
    utils::Clock::SteadyTime requested_at;
  };
  struct Stop {
    Channel<StopReport>::Sender reply;
  };
  struct Close {};
  std::variant<Start, Stop, Close> value;
};

// Stores the error as the engine's failure when none is stored yet (and then
// wakes the device thread); returns a copy of the stored (first) failure.
RecorderError record_failure(EngineShared& shared, RecorderError error);

// "{:.1}" seconds of a duration.
std::string secs1(Duration d);

}  // namespace velto::recorder
