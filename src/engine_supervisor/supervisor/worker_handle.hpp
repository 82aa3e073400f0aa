#pragma once
// One running engine worker process as the application sees it.
//
// WorkerHandle::spawn starts the worker executable ("--transcribe-worker",
// plus "--cpu-only" for a CPU-only worker) with its three standard streams
// piped, starts the pump threads "transcribe-worker-in" (frames to the
// worker), "transcribe-worker-out" (responses from it) and
// "transcribe-worker-err" (its diagnostic lines, relayed to the log and the
// last 64 kept), and performs the Hello handshake.
//
// Every operation runs on the engine thread, except WorkerProcess::kill
// (any thread, for cancellation) and the device-listing start, which runs
// on the caller's thread. All time limits go through the injectable clock of
// WorkerEnv.
//
// Dropping a handle runs the close sequence: the input queue is closed (the
// worker sees the end of its input and exits), up to 2 s for the exit, then
// SIGKILL.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_supervisor/protocol/protocol.hpp"
#include "engine_supervisor/supervisor/channel.hpp"
#include "engine_supervisor/supervisor/engine_error.hpp"
#include "logging/log.hpp"
#include "platform/process/process.hpp"
#include "utils/clock.hpp"
#include "utils/utf8.hpp"

namespace velto::engine_supervisor {

inline constexpr Duration kHelloLimit = std::chrono::seconds(60);
inline constexpr Duration kLoadLimit = std::chrono::seconds(180);
inline constexpr Duration kOutputDrainLimit = std::chrono::seconds(1);
inline constexpr Duration kExitAfterCloseLimit = std::chrono::seconds(1);
inline constexpr Duration kShutdownLimit = std::chrono::seconds(2);
inline constexpr Duration kExitPoll = std::chrono::milliseconds(5);
inline constexpr std::size_t kRecentLines = 64;

inline constexpr const char* kWorkerArg = "--transcribe-worker";
inline constexpr const char* kCpuOnlyArg = "--cpu-only";
inline constexpr const char* kWorkerLogVariable = "VELTO_TRANSCRIBE_WORKER_LOG";

// What starting a worker needs from the application.
struct WorkerEnv {
  // The worker executable; empty: the running executable (/proc/self/exe).
  std::string executable;
  std::shared_ptr<utils::Clock> clock = utils::real_clock_ptr();
  // The application's maximum log level (nullopt: off); empty function: the
  // highest level the log facility admits.
  std::function<std::optional<log::Level>()> max_log_level;
};

// "OFF", "ERROR", "WARN", "INFO", "DEBUG" or "TRACE" for the application's
// current maximum level.
std::string worker_log_level_name(const WorkerEnv& env);

// The worker's GLIBC_TUNABLES given the inherited value (nullopt: none): the
// inherited tunables plus "glibc.malloc.hugetlb=1", unless they already choose
// that tunable. Loading a recogniser touches about a hundred megabytes of
// fresh heap; with its heap on transparent huge pages (where the system
// grants them on request) the load takes far fewer page faults.
std::string worker_allocator_tunables(const std::optional<std::string>& inherited);

// The compute devices last reported by a worker's Hello.
struct DeviceCache {
  std::mutex mu;
  std::optional<std::vector<engine::DeviceInfo>> devices;
};

// The model the engine keeps loaded. A request whose device is an Index is
// pinned: it is never moved to another device.
struct ModelRequest {
  std::string path;
  protocol::DeviceSelection device;
  engine::Backend backend = engine::Backend::Auto;
  bool pinned() const { return device.kind == protocol::DeviceSelection::Kind::Index; }
  friend bool operator==(const ModelRequest&, const ModelRequest&) = default;
};

// The process record shared by the handle and the running-operation record.
class WorkerProcess {
 public:
  WorkerProcess(platform::process::Child child, std::shared_ptr<Channel<protocol::Frame>> input);

  std::uint32_t pid() const { return pid_; }
  // Terminates the process (SIGKILL) under the child lock; a failure (for
  // example because it has already ended) is ignored. The process is then
  // known to have been stopped on purpose: its end is no error of its own.
  void kill();
  // Whether kill() was called.
  bool stopped_on_purpose() const { return stopped_on_purpose_.load(); }

 private:
  friend class WorkerHandle;
  std::atomic<bool> stopped_on_purpose_{false};
  std::mutex child_mu_;
  platform::process::Child child_;
  std::mutex input_mu_;
  std::shared_ptr<Channel<protocol::Frame>> input_;  // null once the handle shuts down
  std::uint32_t pid_;
};

// The last lines of a worker's standard error.
struct RecentOutput {
  mutable std::mutex mu;
  std::deque<std::string> lines;
  void push(std::string line);
  std::vector<std::string> copy() const;
};

class WorkerHandle {
 public:
  struct Unit {};

  // Starts a worker and waits (60 s) for its Hello. A Hello with devices
  // refreshes `cache`.
  static std::expected<std::unique_ptr<WorkerHandle>, EngineError> spawn(const WorkerEnv& env, DeviceCache& cache,
                                                                         bool cpu_only, bool list_devices);
  // Starts a worker (CPU-only for a Cpu request or when the GPU is not
  // allowed) and loads the model in it (180 s).
  static std::expected<std::pair<std::unique_ptr<WorkerHandle>, engine::LoadedInfo>, EngineError> spawn_and_load(
      const WorkerEnv& env, DeviceCache& cache, bool gpu_allowed, const ModelRequest& request);
  // Loads the model (180 s) in a worker that has answered its Hello and
  // holds no model yet.
  static std::expected<std::pair<std::unique_ptr<WorkerHandle>, engine::LoadedInfo>, EngineError> load_in(
      std::unique_ptr<WorkerHandle> handle, const ModelRequest& request);
  // Whether a worker for `request` runs CPU-only.
  static bool needs_cpu_only(bool gpu_allowed, const ModelRequest& request) {
    return request.backend == engine::Backend::Cpu || !gpu_allowed;
  }

  ~WorkerHandle();
  WorkerHandle(const WorkerHandle&) = delete;
  WorkerHandle& operator=(const WorkerHandle&) = delete;

  // Hands one encoded frame to the input pump; false when the queue is
  // closed or the pump has stopped (the frame is dropped).
  bool send_frame(protocol::Frame frame);
  // Waits for the next reply within `limit`; kills the worker when none
  // comes. Error and BackendError replies become EngineError::Worker and
  // EngineError::Backend.
  std::expected<protocol::Response, EngineError> kill_unanswered(const char* operation, Duration limit);
  // Diagnoses a worker whose output closed or whose input refuses frames;
  // always EngineError::Crashed with how the process ended ("signal: 9
  // (SIGKILL)", "exit code: 3"). The worker's last native output goes to the
  // log only, with the death record: at Error for a worker that died unasked,
  // at Info for one stopped on purpose (WorkerProcess::kill, a cancellation).
  EngineError close_or_kill();
  std::vector<std::string> recent_output() const { return recent_->copy(); }

  const std::optional<engine::LoadedInfo>& loaded_info() const { return loaded_info_; }
  const std::shared_ptr<WorkerProcess>& process() const { return process_; }
  std::uint32_t pid() const { return process_->pid(); }
  bool cpu_only() const { return cpu_only_; }

 private:
  WorkerHandle() = default;

  std::shared_ptr<Channel<protocol::Response>> replies_;
  std::shared_ptr<Channel<Unit>> error_output_done_;
  std::optional<engine::LoadedInfo> loaded_info_;
  std::shared_ptr<WorkerProcess> process_;
  std::shared_ptr<RecentOutput> recent_;
  std::shared_ptr<utils::Clock> clock_;
  bool cpu_only_ = false;
};

// Text of a byte line with invalid UTF-8 sequences replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view bytes) { return utils::to_valid_utf8(bytes); }

}  // namespace velto::engine_supervisor
