#pragma once
// Progress of model downloads: the context that maps several files onto one
// continuous range under one model id, the speed estimate, the reporter that
// the hub client feeds from its parallel streams, the stall watchdog of hub
// attempts, and the event sink of resumable downloads.
//
// Events: "model-download-progress" {"model_id","downloaded","total",
// "percentage","bytes_per_sec"}, "model-verification-started" and
// "model-verification-completed" (the model id as a JSON string).
// At most one progress event per 100 ms while data flows, one per second
// while it does not.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <condition_variable>

#include "utils/clock.hpp"

namespace velto::download {

using Emit = std::function<void(std::string_view event, const std::string& payload)>;

struct ProgressContext {
  std::optional<std::uint64_t> total_override;
  std::string model_id;
  std::uint64_t base_offset = 0;
};

struct DownloadProgress {
  std::string model_id;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double percentage = 0.0;
  std::optional<double> bytes_per_sec;
  std::string to_json() const;
};

// The event values for a raw position and total under a context.
DownloadProgress make_progress(const ProgressContext& ctx, std::uint64_t position, std::uint64_t total,
                               std::optional<double> speed);

struct SpeedWindow {
  std::deque<std::pair<utils::Clock::SteadyTime, std::uint64_t>> samples;
  std::uint64_t base = 0;
};
std::optional<double> update_speed_estimate(SpeedWindow& w, std::uint64_t bytes, utils::Clock::SteadyTime now);

// Fed by the hub client during one attempt (any thread).
class ProgressReporter {
 public:
  ProgressReporter(ProgressContext ctx, Emit emit, std::shared_ptr<utils::Clock> clock);

  void init(std::uint64_t size);
  void update(std::uint64_t bytes);
  void finish();
  // Emits with a fresh speed when a second passed since the last event.
  void flush();
  utils::Clock::SteadyTime last_progress_time() const;

 private:
  void emit(std::uint64_t position, std::uint64_t total, std::optional<double> speed);

  ProgressContext ctx_;
  Emit emit_;
  std::shared_ptr<utils::Clock> clock_;
  mutable std::mutex mu_;
  std::uint64_t total_ = 0;
  std::uint64_t downloaded_ = 0;
  std::optional<SpeedWindow> window_;
  utils::Clock::SteadyTime last_emit_;
  utils::Clock::SteadyTime last_progress_;
};

inline constexpr std::chrono::seconds kStallLimit{60};

// The watchdog of one hub attempt: every second flushes progress, and
// cancels the attempt when no chunk arrived for more than 60 s; also passes
// the caller's cancellation on to the attempt. Ends when the attempt ends.
class StallWatchdog {
 public:
  StallWatchdog(std::shared_ptr<ProgressReporter> reporter, std::shared_ptr<std::atomic<bool>> attempt,
                std::function<bool()> parent_cancelled, std::shared_ptr<utils::Clock> clock);
  ~StallWatchdog();  // stops and joins
  bool stalled() const { return stalled_.load(); }

 private:
  std::shared_ptr<utils::Clock> clock_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

// The sink of a resumable download.
void emit_progress(const Emit& emit, const ProgressContext& ctx, std::uint64_t position, std::uint64_t total,
                   std::optional<double> speed);
void emit_verification_started(const Emit& emit, const std::string& model_id);
void emit_verification_completed(const Emit& emit, const std::string& model_id);

}  // namespace velto::download
