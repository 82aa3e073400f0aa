#pragma once
// The engine's two time sources.
//
//  - `clock` (velto::utils::Clock): the monotonic time of every bound and
//    timed wait (open, close, stop, pause acknowledgement, watchdog tick) and
//    of the elapsed times in errors and logs.
//  - `boot` (BootClock): time that keeps counting through system sleep
//    (CLOCK_BOOTTIME). The watchdog runs on it, so a suspended process shows
//    up as a gap between two of its passes.
//
// Tests pass a VirtualClock and a VirtualBootClock over it; suspend() then
// moves the boot time forward alone, as a system sleep does.

#include <chrono>
#include <memory>
#include <mutex>

#include "utils/clock.hpp"

namespace velto::recorder {

class BootClock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~BootClock() = default;
  // Time since an arbitrary origin, counting through system sleep.
  virtual Duration now() const = 0;
};

class RealBootClock final : public BootClock {
 public:
  Duration now() const override;
};

class VirtualBootClock final : public BootClock {
 public:
  explicit VirtualBootClock(std::shared_ptr<utils::Clock> clock);
  Duration now() const override;
  // The process sleeps for `d`: boot time moves, the monotonic clock does not.
  void suspend(Duration d);

 private:
  std::shared_ptr<utils::Clock> clock_;
  utils::Clock::SteadyTime origin_;
  mutable std::mutex mu_;
  Duration suspended_{0};
};

struct EngineClocks {
  std::shared_ptr<utils::Clock> clock;
  std::shared_ptr<BootClock> boot;
  static EngineClocks real();
};

}  // namespace velto::recorder
