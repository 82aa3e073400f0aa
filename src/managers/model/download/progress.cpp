/*
 * Turns byte counts into progress events and stops an attempt that no longer receives data.
 * Transfer threads feed ProgressReporter, which keeps its counts and speed window under one mutex
 * and calls the sink after releasing it. The watchdog thread flushes the same reporter each
 * second, compares its last progress time with the stall limit and stops the attempt through a
 * shared atomic flag.
 */
#include "managers/model/download/progress.hpp"

#include <algorithm>
#include <limits>

#include "json/json.hpp"

namespace velto::download {

std::string DownloadProgress::to_json() const {
  return json::to_compact([&](json::Writer& w) {
    w.begin_object();
    json::field_string(w, "model_id", model_id);
    json::field_u64(w, "downloaded", downloaded);
    json::field_u64(w, "total", total);
    json::field_f64(w, "percentage", percentage);
    json::field_optional_f64(w, "bytes_per_sec", bytes_per_sec);
    w.end_object();
  });
}

// With a base offset of 100, position 50 and total 200 give 150 of 300, or 50 %; a total override
// of 600 gives 25 %.
DownloadProgress make_progress(const ProgressContext& ctx, std::uint64_t position, std::uint64_t total,
                               std::optional<double> speed) {
  DownloadProgress p;
  p.model_id = ctx.model_id;
  p.downloaded = ctx.base_offset + position;
  p.total = ctx.total_override ? *ctx.total_override : ctx.base_offset + total;
  // Raises a total that is too small or unknown (0), so the percentage stays at 100 or below.
  p.total = std::max(p.total, p.downloaded);
  p.percentage = p.total == 0 ? 0.0 : static_cast<double>(p.downloaded) / static_cast<double>(p.total) * 100.0;
  p.bytes_per_sec = speed;
  return p;
}

// The window has no lock of its own, so callers that share one must hold theirs. With one sample a
// second from 0 s to 6 s, the samples at 0 and 1 s are dropped and the speed is the growth since 2
// s divided by 4.
std::optional<double> update_speed_estimate(SpeedWindow& w, std::uint64_t bytes, utils::Clock::SteadyTime now) {
  if (w.samples.empty() && bytes <= w.base) return std::nullopt;
  w.samples.emplace_back(now, bytes);
  while (w.samples.size() >= 3 && now - w.samples.front().first >= std::chrono::seconds(5)) w.samples.pop_front();
  const auto [t0, b0] = w.samples.front();
  const auto elapsed = now - t0;
  if (elapsed < std::chrono::seconds(1)) return std::nullopt;
  const double secs = std::chrono::duration<double>(elapsed).count();
  const std::uint64_t delta = bytes > b0 ? bytes - b0 : 0;
  return static_cast<double>(delta) / secs;
}

ProgressReporter::ProgressReporter(ProgressContext ctx, Emit emit, std::shared_ptr<utils::Clock> clock)
    : ctx_(std::move(ctx)), emit_(std::move(emit)), clock_(std::move(clock)) {
  last_emit_ = last_progress_ = clock_->now();
}

void ProgressReporter::emit(std::uint64_t position, std::uint64_t total, std::optional<double> speed) {
  emit_progress(emit_, ctx_, position, total, speed);
}

void ProgressReporter::init(std::uint64_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  total_ = size;
  downloaded_ = 0;
  window_.reset();
  last_progress_ = clock_->now();
}

void ProgressReporter::update(std::uint64_t bytes) {
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::optional<double>>> event;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = clock_->now();
    last_progress_ = now;
    // The first call after init gives a starting position, later calls give increments: 1000 and
    // then 500 make 1500.
    if (!window_) {
      downloaded_ = bytes;
      window_ = SpeedWindow{{}, bytes};
      last_emit_ = now;
      event.emplace(downloaded_, total_, std::nullopt);
    } else {
      downloaded_ = bytes > std::numeric_limits<std::uint64_t>::max() - downloaded_
                        ? std::numeric_limits<std::uint64_t>::max()
                        : downloaded_ + bytes;
      // Reaching a known total skips the 100 ms limit, so the completing event is not held back.
      if ((total_ > 0 && downloaded_ >= total_) || now - last_emit_ >= std::chrono::milliseconds(100)) {
        last_emit_ = now;
        event.emplace(downloaded_, total_, update_speed_estimate(*window_, downloaded_, now));
      }
    }
  }
  if (event) emit(std::get<0>(*event), std::get<1>(*event), std::get<2>(*event));
}

void ProgressReporter::finish() {
  std::uint64_t m;
  {
    std::lock_guard<std::mutex> lock(mu_);
    m = std::max(downloaded_, total_);
  }
  emit(m, m, std::nullopt);
}

// Adds a sample even when no bytes came, so the shown speed falls; last_progress_ is left alone,
// or the watchdog would never see a stall.
void ProgressReporter::flush() {
  std::optional<double> speed;
  std::uint64_t d, t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = clock_->now();
    if (!window_ || now - last_emit_ < std::chrono::seconds(1)) return;
    last_emit_ = now;
    speed = update_speed_estimate(*window_, downloaded_, now);
    d = downloaded_;
    t = total_;
  }
  emit(d, t, speed);
}

utils::Clock::SteadyTime ProgressReporter::last_progress_time() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_progress_;
}

StallWatchdog::StallWatchdog(std::shared_ptr<ProgressReporter> reporter, std::shared_ptr<std::atomic<bool>> attempt,
                             std::function<bool()> parent_cancelled, std::shared_ptr<utils::Clock> clock)
    : clock_(std::move(clock)) {
  thread_ = std::thread([this, reporter = std::move(reporter), attempt = std::move(attempt),
                         parent = std::move(parent_cancelled)] {
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (clock_->wait_for(lock, cv_, std::chrono::seconds(1), [&] { return stop_.load(); })) return;
      }
      if (attempt->load()) return;
      if (parent && parent()) {
        attempt->store(true);
        return;
      }
      reporter->flush();
      const auto now = clock_->now();
      const auto last = reporter->last_progress_time();
      if (now > last && now - last > kStallLimit) {
        // Set before the attempt flag, so whoever sees the attempt stopped can already tell a
        // stall from a cancellation.
        stalled_.store(true);
        attempt->store(true);
        return;
      }
    }
  });
}

StallWatchdog::~StallWatchdog() {
  {
    // Setting the flag under the mutex keeps the notification from falling between the thread's
    // check and its sleep.
    std::lock_guard<std::mutex> lock(mu_);
    stop_.store(true);
  }
  cv_.notify_all();
  // The thread uses this object's members, so it must end before they are destroyed.
  if (thread_.joinable()) thread_.join();
}

void emit_progress(const Emit& emit, const ProgressContext& ctx, std::uint64_t position, std::uint64_t total,
                   std::optional<double> speed) {
  if (emit) emit("model-download-progress", make_progress(ctx, position, total, speed).to_json());
}

void emit_verification_started(const Emit& emit, const std::string& model_id) {
  if (emit) emit("model-verification-started", json::escape_string(model_id));
}

void emit_verification_completed(const Emit& emit, const std::string& model_id) {
  if (emit) emit("model-verification-completed", json::escape_string(model_id));
}

}  // namespace velto::download
