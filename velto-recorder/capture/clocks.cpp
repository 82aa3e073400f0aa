/*
 * Reads time that goes on through system sleep, from the platform or, for tests, from another
 * clock plus a settable offset, and pairs it with the monotonic clock.
 */
#include "velto-recorder/capture/clocks.hpp"

#include <time.h>

namespace velto::recorder {

BootClock::Duration RealBootClock::now() const {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

VirtualBootClock::VirtualBootClock(std::shared_ptr<utils::Clock> clock)
    : clock_(std::move(clock)), origin_(clock_->now()) {}

BootClock::Duration VirtualBootClock::now() const {
  std::lock_guard lk(mu_);
  return (clock_->now() - origin_) + suspended_;
}

void VirtualBootClock::suspend(Duration d) {
  std::lock_guard lk(mu_);
  suspended_ += d;
}

EngineClocks EngineClocks::real() {
  // Built on the first call, then shared by every set of clocks returned here.
  static std::shared_ptr<BootClock> boot = std::make_shared<RealBootClock>();
  return EngineClocks{utils::real_clock_ptr(), boot};
}

}  // namespace velto::recorder
