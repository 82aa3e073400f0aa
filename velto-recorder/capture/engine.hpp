#pragma once
// The capture engine and its public handle, Recorder.
//
// One Recorder owns one opened input stream for its whole life. Opening it
// starts two threads:
//   - "velto-recorder-device" (OS name "vrec-device"): opens the stream
//     through the capture backend, owns it, runs the watchdog and releases it;
//   - "velto-recorder-delivery" (OS name "vrec-delivery"): reads the capture
//     ring, resamples and hands chunks to the sink of the recording in
//     progress.
// After a failure, "velto-recorder-notify" (OS name "vrec-notify") calls the
// owner's failure handler once. Nothing restarts a failed stream: the first
// failure is stored, reported once and returned by every later call; the
// owner opens a new Recorder.
//
// Every wait has a bound on the engine's clock (open 10 s, device release
// 5 s, delivery exit 1 s, stop 5 s, pause acknowledgement 2 s, watchdog tick
// 50 ms); a thread that misses its bound is detached and logged. The
// watchdog (first audio 10 s, callback gap 5 s, delivery progress 10 s,
// suspension) runs on the boot clock, which counts through system sleep.
//
// start/stop may be called from any thread, one recording at a time; stop and
// close may also be called from inside the sink.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "velto-recorder/backend/backend.hpp"
#include "velto-recorder/capture/records.hpp"

namespace velto::recorder {

inline constexpr std::string_view kEngineLogTarget = "velto_recorder::capture::engine";
inline constexpr std::string_view kWatchdogLogTarget = "velto_recorder::capture::watchdog";

// The owner's failure handler: called at most once, on "velto-recorder-notify".
using FailureHandler = std::function<void(RecorderError)>;

class Recorder;

struct CaptureEngine {
  static std::expected<std::unique_ptr<Recorder>, RecorderError> open(std::shared_ptr<CaptureBackend> backend,
                                                                     CaptureConfig config, CaptureTimings timings,
                                                                     FailureHandler handler, EngineClocks clocks);
  // Stores `Stalled` when the process was suspended for the callback-gap
  // bound or longer during the recording and the watchdog has not noticed.
  static void check_stall_on_stop(EngineShared& shared, const CaptureTimings& timings);
  static RecorderError classify_failure(CaptureBackend& backend, EngineShared& shared,
                                        const CaptureBackendError& error);
};

class Recorder {
 public:
  struct StartError {
    RecorderError error;
    std::unique_ptr<RecordingSink> sink;  // handed back untouched
  };

  // Opens the configured device on the process-wide backend with the
  // production bounds and the real clocks.
  static std::expected<std::unique_ptr<Recorder>, RecorderError> open(CaptureConfig config,
                                                                     FailureHandler handler = {});
  // The same on a given backend, bounds and clocks.
  static std::expected<std::unique_ptr<Recorder>, RecorderError> open_with(std::shared_ptr<CaptureBackend> backend,
                                                                          CaptureConfig config,
                                                                          FailureHandler handler,
                                                                          CaptureTimings timings,
                                                                          EngineClocks clocks);

  std::expected<void, StartError> start(std::unique_ptr<RecordingSink> sink);
  std::expected<StopReport, RecorderError> stop();
  // Ends both threads and releases the stream; a second call does nothing.
  std::expected<void, RecorderError> close();
  ~Recorder();

  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const StreamDescription& stream() const { return stream_; }
  const CaptureTimings& timings() const { return timings_; }
  // The engine's shared state (counters, failure slot) for diagnostics.
  const EngineShared& shared_state() const { return *shared_; }

 private:
  friend struct CaptureEngine;
  enum class State : std::uint8_t { Idle = 0, Recording = 1, Stopping = 2 };

  struct EngineThreads {
    Channel<std::monostate>::Receiver device_exit;
    Channel<std::monostate>::Receiver delivery_exit;
    Channel<DeviceCommand>::Sender device_tx;
    std::thread device_thread;
    std::thread delivery_thread;
  };

  Recorder() = default;

  Channel<DeliveryCommand>::Sender delivery_tx_;
  StreamDescription stream_;
  CaptureTimings timings_;
  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<CaptureBackend> backend_;
  std::thread::id delivery_thread_id_;
  std::mutex threads_mu_;
  std::optional<EngineThreads> threads_;
  bool airpods_mode_ = false;
  std::mutex state_mu_;
  State state_ = State::Idle;
};

// The input devices of the process-wide backend, in platform order.
std::expected<std::vector<InputDevice>, RecorderError> list_input_devices();

}  // namespace velto::recorder
