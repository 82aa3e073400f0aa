/*
 * Plugs the consent, word, statistics and rules code into the cloud runtime's hooks, so that the
 * runtime calls it without depending on it directly. It also works out the name under which an
 * application is shown.
 */
#include "quib_sync/install.hpp"

#include "quib_cloud/runtime.hpp"
#include "quib_sync/consent.hpp"
#include "quib_sync/hints.hpp"
#include "quib_sync/rules.hpp"
#include "quib_sync/stats.hpp"
#include "quib_sync/sync.hpp"
#include "platform/system/system.hpp"
#include "text/text_util.hpp"

namespace velto::quib_cloud::sync {

void install_hooks() {
  // Starting from the current hooks keeps those not set here, such as drop_improvement_queue.
  Hooks h = hooks();
  h.flush_pending_consent = [] { return consent::flush_pending(); };
  h.spawn_consent_flush = [] { consent::spawn_flush(); };
  h.start_startup_sync = [](const AppHandle& app) {
    // The handle is captured by copy because the task may outlive this call.
    spawn_task("quib-sync", [app] { run_startup_sync(app); });
  };
  h.sync_words = [](const AppHandle& app) { sync_words(app); };
  h.mark_all_unsynced = [](const AppHandle& app) { quib_stats::mark_all_unsynced(app); };
  h.upload_stats = [](const AppHandle& app) { upload_stats(app); };
  h.refresh_rules_if_stale = [] { quib_context::refresh_rules_if_stale(); };
  h.select_hints = [](std::string_view text, const std::vector<std::string>& words) {
    return quib_context::select_hints(text, words);
  };
  set_hooks(std::move(h));
}

}  // namespace velto::quib_cloud::sync

namespace velto::quib_context {

std::optional<std::string> display_name(const actions::FocusedApp& app) {
  if (app.image_path) {
    if (auto described = platform::system::executable_description(*app.image_path)) {
      // Trailing NULs go before the trim, so that blanks in front of them are removed too.
      std::string text = std::move(*described);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      const std::string_view trimmed = text_util::trim(text);
      if (!trimmed.empty()) return text_util::take_chars(trimmed, 64);
    }
  }
  if (!app.exe_name) return std::nullopt;
  std::string name = *app.exe_name;
  // Only the lower-case ending is cut. A bare ".exe" becomes empty and gives no name.
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (text_util::trim(name).empty()) return std::nullopt;
  return text_util::take_chars(name, 64);
}

}  // namespace velto::quib_context
