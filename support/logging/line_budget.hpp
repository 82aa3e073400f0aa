#pragma once
// A budget of log lines for a message that a peer can cause at will (a
// dropped connection, a refused request): at most `burst` lines per
// `window` reach the log; the first line let through after some were held
// back says how many were. Any thread.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "utils/clock.hpp"

namespace velto::log {

class LineBudget {
 public:
  LineBudget(std::size_t burst, utils::Clock::Duration window,
             std::shared_ptr<utils::Clock> clock = utils::real_clock_ptr());

  // The line to log now: `message`, followed by " (N similar lines were not
  // logged)" when lines were held back since the last one; nothing while the
  // window's budget is spent.
  std::optional<std::string> admit(std::string message);

 private:
  const std::size_t burst_;
  const utils::Clock::Duration window_;
  const std::shared_ptr<utils::Clock> clock_;
  std::mutex mu_;
  std::optional<utils::Clock::SteadyTime> window_start_;
  std::size_t used_ = 0;
  std::size_t held_back_ = 0;
};

}  // namespace velto::log
