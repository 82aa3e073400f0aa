#pragma once
// Two small bodies that run for the overlay:
//
//   start_notice_timer - after a notice is shown, waits 4 s (on the timer
//                        queue's clock) and hides the overlay only if the
//                        overlay's show generation is still the one it
//                        captured (a newer show owns the overlay otherwise).
//                        Timers are never cancelled; they decide at the end.
//                        All timers share one thread (make_notice_timers): a
//                        burst of notices queues timers, and past
//                        kQueuedNoticeTimers the oldest waiting timer, which
//                        belongs to an older show, is dropped.
//   placement_step     - re-places the overlay window; handed to the main
//                        thread through the shell's dispatch.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "utils/clock.hpp"
#include "utils/work_queue.hpp"

namespace velto::live_streaming {

inline constexpr std::chrono::seconds kNoticeShowTime{4};
inline constexpr std::size_t kQueuedNoticeTimers = 8;

// The queue notice timers run on, timed by `clock`.
std::unique_ptr<utils::WorkQueue> make_notice_timers(std::shared_ptr<utils::Clock> clock);

void start_notice_timer(utils::WorkQueue& timers, std::shared_ptr<const std::atomic<std::uint64_t>> show_generation,
                        std::uint64_t captured, std::function<void()> hide);

// Posts `update_position` to the main thread with `post_main`.
void placement_step(const std::function<void(std::function<void()>)>& post_main, std::function<void()> update_position);

}  // namespace velto::live_streaming
