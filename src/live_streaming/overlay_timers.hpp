#pragma once
// Two small bodies that run for the overlay:
//
//   start_notice_timer - after a notice is shown, a thread of its own sleeps
//                        4 s (injected clock) and hides the overlay only if
//                        the overlay's show generation is still the one it
//                        captured (a newer show owns the overlay otherwise).
//                        Timers are never cancelled; they decide at the end.
//   placement_step     - re-places the overlay window; handed to the main
//                        thread through the shell's dispatch.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "utils/clock.hpp"

namespace velto::live_streaming {

inline constexpr std::chrono::seconds kNoticeShowTime{4};

void start_notice_timer(std::shared_ptr<utils::Clock> clock,
                        std::shared_ptr<const std::atomic<std::uint64_t>> show_generation, std::uint64_t captured,
                        std::function<void()> hide);

// Posts `update_position` to the main thread with `post_main`.
void placement_step(const std::function<void(std::function<void()>)>& post_main, std::function<void()> update_position);

}  // namespace velto::live_streaming
