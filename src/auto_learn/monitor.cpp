/*
 * Runs one watch from start to end on the calling thread. It opens a reader, makes the first
 * non-blank text the session's baseline, then polls the field and passes each reading to the
 * session, which decides when a text is ready to evaluate. Both breaks out of the polling loop
 * lead to finish(), which also evaluates a text that had not settled yet.
 */
#include "auto_learn/monitor.hpp"

#include "auto_learn/session.hpp"
#include "logging/log.hpp"
#include "text/text_util.hpp"

namespace velto::auto_learn::monitor {
namespace {
constexpr std::string_view kTarget = "velto_app_lib::auto_learn::monitor_windows";
}

std::vector<ObservedCorrection> run_session(const std::string& pasted, std::uint64_t watch_number,
                                            const std::atomic<std::uint64_t>& counter, utils::Clock& clock,
                                            const ReaderFactory& open_reader) {
  auto current = [&] { return counter.load() == watch_number; };
  clock.sleep_for(kInitialDelay);
  if (!current()) return {};
  auto reader = open_reader();
  if (!reader || !*reader) {
    log::warn(kTarget, "auto-learn: 無法建立 UI Automation：{}",
              reader ? std::string("no reader") : reader.error());
    return {};
  }
  WatchSession session(pasted);

  std::optional<platform::input::WindowId> window;
  for (int attempt = 1; attempt <= kFirstReadAttempts; ++attempt) {
    auto reading = (*reader)->read_focused_text();
    if (reading && !text_util::trim(reading->text).empty()) {
      session.set_baseline(reading->text);
      window = reading->window;
      break;
    }
    if (attempt < kFirstReadAttempts) clock.sleep_for(kFirstReadPause);
  }
  if (!window) {
    log::debug(kTarget, "auto-learn: 這個 app 的文字框讀不到，略過這次");
    return {};
  }

  const auto deadline = clock.now() + kWatchLength;
  while (true) {
    clock.sleep_for(kPollInterval);
    // One time stamp serves both session calls, so a text noted in this pass cannot settle in it:
    // seen at 0 ms, it settles at the first poll at or after 1500 ms.
    const auto now = clock.now();
    if (!current() || now >= deadline) break;
    auto reading = (*reader)->read_focused_text();
    if (!reading || reading->window != *window) break;
    session.note_text(reading->text, now);
    if (auto settled = session.take_settled(now)) session.evaluate(*settled);
  }
  return std::move(session).finish();
}

}  // namespace velto::auto_learn::monitor
