#pragma once
// The application side of the speech engine.
//
// EngineSupervisor owns at most one worker process and runs every piece of
// engine work on one thread, "transcribe-engine" (OS name "tx-engine").
// Callers send commands over an unbounded channel and block for the reply;
// loaded-model information, device listing, cancellation and clearing the
// GPU mark run on the caller's thread against SupervisorShared.
//
// Time budgets: a run may take max(floor, minimum, audio seconds x factor),
// GPU (10, 30 s, 60 s) or CPU (20, 120 s, 300 s); stream feeds and the
// finalisation use the minimum but not the floor; Hello 60 s, model load
// 180 s, stream begin and reset 30 s. Every limit is measured with the
// injectable clock of SupervisorConfig.
//
// A failed worker is never reused. A crash is retried once in a fresh
// worker; failures of a worker whose model sits on a GPU move the engine to
// the CPU (one restart on the GPU after a backend failure first). A
// cancellation raises the cancel count and kills the worker doing the
// current operation; queued commands with an older count are answered as
// cancelled without touching a worker.
//
// Live streams: at most one StreamSession on the engine thread; feeds are
// not answered, each feed's result goes to the client's callback on the
// engine thread; the finalisation answers the final result.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine_supervisor/supervisor/worker_handle.hpp"

namespace velto::engine_supervisor {

struct TimeBudget {
  double factor;
  Duration minimum;
  Duration floor;
};
inline constexpr TimeBudget kGpuBudget{10.0, std::chrono::seconds(30), std::chrono::seconds(60)};
inline constexpr TimeBudget kCpuBudget{20.0, std::chrono::seconds(120), std::chrono::seconds(300)};
inline constexpr Duration kStreamBeginLimit = std::chrono::seconds(30);
inline constexpr Duration kStreamResetLimit = std::chrono::seconds(30);
inline constexpr std::uint32_t kSampleRate = 16000;
// What callers say when list_devices() yields no list (the log says why).
inline constexpr std::string_view kDevicesUnavailable = "compute devices could not be listed (see the log for why)";

// max(minimum, n / 16000 x factor seconds); the floor is the caller's.
Duration timeout_for_samples(const TimeBudget& table, std::uint64_t n_samples);
// The limit of a run: max(floor, timeout_for_samples()).
Duration run_limit(const TimeBudget& table, std::uint64_t n_samples);

struct SupervisorConfig {
  bool gpu_allowed = true;
  // The worker started to list the compute devices stays up (idle, no
  // model) and serves the next load instead of a fresh start; an unload or
  // a load that needs another kind of worker ends it. For a process that
  // lists the devices and loads a model right after (the command-line modes).
  bool keep_device_worker = false;
  // Worker executable, clock and log level (see WorkerEnv).
  WorkerEnv worker;
};

// One feed's result, handed to the stream's callback on the engine thread.
struct StreamFed {
  std::optional<engine::StreamText> text;  // absent when nothing changed
  Duration took{};
  engine::StreamUpdate update;
};
using StreamCallback = std::function<void(const StreamFed&)>;

// The final result of a stream.
struct StreamFinal {
  engine::StreamUpdate update;
  engine::StreamText text;
  std::optional<std::string> language;
  Duration took{};
};
enum class StreamFinalizeError { Failed, Cancelled };

class EngineSupervisor;
struct CommandQueue;

// The sending side of the engine's command channel; the engine thread ends
// when the last one is gone.
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<CommandQueue> q);
  CommandSender(const CommandSender& o);
  CommandSender& operator=(const CommandSender&) = delete;
  ~CommandSender();
  CommandQueue& queue() const { return *q_; }
  // True when this was the last sender (the channel is now closed).
  bool release();

 private:
  std::shared_ptr<CommandQueue> q_;
  bool released_ = false;
};

// The client's handle on a live stream. Releasing it unfinished abandons the
// stream (the client flag is set and the engine ends it in the worker).
class StreamHandle {
 public:
  StreamHandle(StreamHandle&&) noexcept = default;
  StreamHandle& operator=(StreamHandle&&) = delete;
  ~StreamHandle();

  // Queues one block of samples; never waits for the engine.
  void push_samples(std::vector<float> samples);
  std::uint64_t id() const { return id_; }
  std::uint64_t cancel_count() const { return cancel_count_; }

 private:
  friend class EngineSupervisor;
  StreamHandle(CommandSender sender, std::shared_ptr<std::atomic<bool>> flag, std::uint64_t id, std::uint64_t cancel)
      : sender_(std::make_unique<CommandSender>(std::move(sender))), client_flag_(std::move(flag)), id_(id),
        cancel_count_(cancel) {}

  std::unique_ptr<CommandSender> sender_;
  std::shared_ptr<std::atomic<bool>> client_flag_;
  std::uint64_t id_ = 0;
  std::uint64_t cancel_count_ = 0;
  bool finished_ = false;
};

struct RunningOperation {
  const char* operation = "";
  std::shared_ptr<WorkerProcess> process;
};

struct SupervisorShared {
  DeviceCache device_cache;
  std::mutex running_mu;
  std::optional<RunningOperation> running;
  mutable std::mutex published_mu;
  std::optional<engine::LoadedInfo> published;
  std::atomic<std::uint64_t> cancel_count{0};
  std::atomic<std::uint64_t> unload_count{0};
  std::atomic<std::uint64_t> stream_counter{0};
  std::mutex device_listing_mu;
  std::atomic<bool> gpu_unavailable{false};
  bool gpu_allowed = true;
  bool keep_device_worker = false;
  // The idle worker kept from the device listing.
  std::mutex spare_mu;
  std::unique_ptr<WorkerHandle> spare;
  WorkerEnv env;
};

class EngineSupervisor {
 public:
  // Starts the "transcribe-engine" thread. Stops the program with "failed to
  // start the transcription engine thread" when it cannot be started.
  static std::unique_ptr<EngineSupervisor> spawn_engine_thread(bool gpu_allowed);
  static std::unique_ptr<EngineSupervisor> spawn_engine_thread(SupervisorConfig config);

  // Closes this handle's side of the command channel; when it was the last,
  // waits (bounded) for the engine thread to stop its worker and end.
  ~EngineSupervisor();
  EngineSupervisor(const EngineSupervisor&) = delete;
  EngineSupervisor& operator=(const EngineSupervisor&) = delete;

  // Blocks for the engine thread's reply. Loads are never cancelled.
  std::expected<engine::LoadedInfo, EngineFailure> request_load(ModelRequest request);
  // Clears the published info and queues the unload; the future completes
  // when the worker is stopped. nullopt when the engine thread has ended.
  std::optional<std::future<void>> request_unload();
  // `cancel_count` is the value of cancel_epoch() read when the work began.
  std::expected<engine::Transcript, EngineFailure> request_transcribe(std::uint64_t cancel_count,
                                                                      std::vector<float> samples,
                                                                      engine::RunOptions options);
  std::uint64_t cancel_epoch() const { return shared_->cancel_count.load(); }
  // Any thread, never waits for the engine thread.
  void cancel_running();
  std::optional<engine::LoadedInfo> loaded_info() const;
  // May start a short-lived worker on the caller's thread (kept for the
  // next load with SupervisorConfig::keep_device_worker).
  std::optional<std::vector<engine::DeviceInfo>> list_devices();
  void clear_gpu_unavailable(std::string_view reason);
  bool gpu_unavailable() const { return shared_->gpu_unavailable.load(); }

  // Begins a live stream bound to `cancel_count`; blocks for the reply.
  std::expected<StreamHandle, EngineFailure> begin_stream(std::uint64_t cancel_count, engine::RunOptions run,
                                                          engine::StreamOptions stream, StreamCallback callback);
  // Finalises the stream and releases the handle; blocks for the reply.
  std::expected<StreamFinal, StreamFinalizeError> request_stream(StreamHandle handle, bool want_language);

  const std::shared_ptr<SupervisorShared>& shared() const { return shared_; }

 private:
  EngineSupervisor() = default;
  std::unique_ptr<CommandSender> sender_;
  std::shared_ptr<SupervisorShared> shared_;
  std::shared_future<void> engine_done_;
};

}  // namespace velto::engine_supervisor
