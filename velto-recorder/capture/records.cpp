/*
 * Checks a capture configuration and implements the state that the engine's threads and callbacks
 * share. An error built by make_error picks up the device and stream start stored earlier, so
 * those two are set before it if they are to appear. Passing an error to record_failure stores it
 * and wakes the device thread, but only the first one is kept. Recording start and watchdog tick,
 * by contrast, are overwritten by each call.
 */
#include "velto-recorder/capture/records.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace velto::recorder {

// The count is in nanoseconds, so 2340000000 gives "2.3".
std::string secs1(Duration d) { return fmt::format("{:.1f}", static_cast<double>(d.count()) / 1e9); }

std::expected<void, RecorderError> CaptureConfig::validate() const {
  // Both limits are accepted: 1000 passes, 999 fails. An absent rate passes unchecked.
  if (sample_rate && (*sample_rate < kMinSampleRate || *sample_rate > kMaxSampleRate)) {
    RecorderError e(RecorderErrorKind::UnsupportedFormat);
    e.set_context(fmt::format("sample_rate {} Hz is outside {}..={} Hz", *sample_rate, kMinSampleRate, kMaxSampleRate));
    return std::unexpected(std::move(e));
  }
  if (frames_per_chunk && *frames_per_chunk == 0) {
    RecorderError e(RecorderErrorKind::UnsupportedFormat);
    e.set_context("frames_per_chunk must be at least 1");
    return std::unexpected(std::move(e));
  }
  return {};
}

EngineShared::EngineShared(Channel<DeviceCommand>::Sender c, EngineClocks k)
    : commands(std::move(c)), clocks(std::move(k)) {
  // Seeded with the current time because the default of zero would read as a pass made at the boot
  // clock's origin. Reads the member, since k has been moved from.
  watchdog_tick_ = clocks.boot->now();
}

std::optional<RecorderError> EngineShared::failure() const {
  // Skips the mutex while nothing has failed.
  if (!has_failure()) return std::nullopt;
  std::lock_guard lk(failure_mu_);
  return failure_;
}

bool EngineShared::set_failure_once(RecorderError error) {
  std::lock_guard lk(failure_mu_);
  if (failure_) return false;
  failure_ = std::move(error);
  // Set after the slot is filled, so a reader that sees the flag also finds the error.
  has_failure_.store(true, std::memory_order_release);
  return true;
}

void EngineShared::set_device(InputDevice device) {
  std::lock_guard lk(device_mu_);
  // Later calls leave the first device in place.
  if (!device_) device_ = std::move(device);
}
std::optional<InputDevice> EngineShared::device() const {
  std::lock_guard lk(device_mu_);
  return device_;
}
void EngineShared::set_stream_started_at(utils::Clock::SteadyTime t) {
  if (has_started_.load(std::memory_order_acquire)) return;
  // Written without a lock and published by the flag below, so first calls must not overlap; once
  // the flag is set the value never changes.
  stream_started_at_ = t;
  has_started_.store(true, std::memory_order_release);
}
std::optional<utils::Clock::SteadyTime> EngineShared::stream_started_at() const {
  if (!has_started_.load(std::memory_order_acquire)) return std::nullopt;
  return stream_started_at_;
}
std::optional<BootClock::Duration> EngineShared::recording_started_at() const {
  std::lock_guard lk(started_mu_);
  return recording_started_at_;
}
void EngineShared::set_recording_started_at(std::optional<BootClock::Duration> t) {
  std::lock_guard lk(started_mu_);
  recording_started_at_ = t;
}
BootClock::Duration EngineShared::watchdog_tick() const {
  std::lock_guard lk(tick_mu_);
  return watchdog_tick_;
}
void EngineShared::set_watchdog_tick(BootClock::Duration t) {
  std::lock_guard lk(tick_mu_);
  watchdog_tick_ = t;
}

RecorderError record_failure(EngineShared& shared, RecorderError error) {
  // The error is stored before the wake is sent, so the woken thread can already read it. Later
  // failures send no wake.
  if (shared.set_failure_once(std::move(error))) (void)shared.commands.send(DeviceCommand{DeviceCommand::Wake{}});
  auto stored = shared.failure();
  if (!stored) {
    std::fputs("failure was just set\n", stderr);
    std::abort();
  }
  return *stored;
}

RecorderError make_error(const EngineShared& shared, RecorderErrorKind kind) {
  RecorderError e(kind);
  e.set_device(shared.device());
  if (auto started = shared.stream_started_at()) {
    auto d = shared.clocks.clock->now() - *started;
    // Keeps the elapsed time from going negative if the clock reads earlier than the stored start.
    if (d < Duration::zero()) d = Duration::zero();
    e.set_elapsed(std::chrono::duration_cast<Duration>(d));
  }
  return e;
}

}  // namespace velto::recorder
