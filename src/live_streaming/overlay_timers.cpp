#include "live_streaming/overlay_timers.hpp"

#include <thread>

#include "logging/log.hpp"

namespace velto::live_streaming {

void start_notice_timer(std::shared_ptr<utils::Clock> clock,
                        std::shared_ptr<const std::atomic<std::uint64_t>> show_generation, std::uint64_t captured,
                        std::function<void()> hide) {
  try {
    std::thread([clock = std::move(clock), gen = std::move(show_generation), captured, hide = std::move(hide)] {
      clock->sleep_for(kNoticeShowTime);
      if (gen->load() == captured && hide) hide();
    }).detach();
  } catch (const std::system_error& e) {
    // The notice then stays until the overlay is reused.
    log::warn("velto_app_lib::overlay", "Failed to start the notice timer: {}", e.what());
  }
}

void placement_step(const std::function<void(std::function<void()>)>& post_main, std::function<void()> update_position) {
  if (post_main) post_main(std::move(update_position));
}

}  // namespace velto::live_streaming
