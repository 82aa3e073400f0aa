/*
 * Counts messages in fixed windows under one mutex. A window opens with the first call after the
 * previous one has run out, and the tally of held-back lines carries over until a line is next let
 * through.
 */
#include "logging/line_budget.hpp"

namespace velto::log {

LineBudget::LineBudget(std::size_t burst, utils::Clock::Duration window, std::shared_ptr<utils::Clock> clock)
    : burst_(burst), window_(window), clock_(std::move(clock)) {}

std::optional<std::string> LineBudget::admit(std::string message) {
  std::lock_guard lock(mu_);
  const auto now = clock_->now();
  if (!window_start_ || now - *window_start_ >= window_) {
    window_start_ = now;
    used_ = 0;
  }
  if (used_ >= burst_) {
    ++held_back_;
    return std::nullopt;
  }
  ++used_;
  if (held_back_ > 0) {
    message += " (" + std::to_string(held_back_) + (held_back_ == 1 ? " similar line was" : " similar lines were") +
               " not logged)";
    held_back_ = 0;
  }
  return message;
}

}  // namespace velto::log
