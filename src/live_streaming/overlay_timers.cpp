/*
 * Delays the hiding of an overlay notice and passes window placement on to the main thread. A
 * notice timer waits on the shared queue and compares the generation it carries with the live
 * counter only when it fires, so a newer show needs no call to stop older timers.
 */
#include "live_streaming/overlay_timers.hpp"

#include "logging/log.hpp"

namespace velto::live_streaming {

std::unique_ptr<utils::WorkQueue> make_notice_timers(std::shared_ptr<utils::Clock> clock) {
  return std::make_unique<utils::WorkQueue>(utils::WorkQueue::Options{
      .name = "notice-timers", .workers = 1, .capacity = kQueuedNoticeTimers,
      .overflow = utils::WorkQueue::Overflow::DropOldest, .clock = std::move(clock)});
}

void start_notice_timer(utils::WorkQueue& timers, std::shared_ptr<const std::atomic<std::uint64_t>> show_generation,
                        std::uint64_t captured, std::function<void()> hide) {
  const auto posted = timers.post_after(kNoticeShowTime, [gen = std::move(show_generation), captured,
                                                          hide = std::move(hide)] {
    // With captured 5, a later show that has moved the counter to 6 leaves the overlay up. An
    // empty hide is skipped, not called.
    if (gen->load() == captured && hide) hide();
  });
  if (posted == utils::WorkQueue::Posted::DroppedOldest)
    log::debug("velto_app_lib::overlay", "Too many notice timers waiting; the oldest one is dropped");
  else if (!utils::WorkQueue::accepted(posted))
    // The notice then stays until the overlay is reused.
    log::warn("velto_app_lib::overlay", "Failed to start the notice timer: the timer queue is stopped");
}

// An empty post_main drops the placement without a log line.
void placement_step(const std::function<void(std::function<void()>)>& post_main, std::function<void()> update_position) {
  if (post_main) post_main(std::move(update_position));
}

}  // namespace velto::live_streaming
