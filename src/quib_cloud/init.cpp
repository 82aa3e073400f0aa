/*
 * Brings the cloud part up in an order that matters: the application handle is set before anything
 * touches the store, a damaged store is copied aside before a later step can rewrite it, and clear
 * tokens are sealed before the session is read. The hooks that start background work come last.
 */
#include "quib_cloud/init.hpp"

#include "actions/post_process.hpp"
#include "logging/log.hpp"
#include "quib_cloud/runtime.hpp"
#include "quib_cloud/store.hpp"
#include "settings/settings.hpp"

namespace velto::quib_cloud {

void reprotect_saved_tokens() {
  switch (CloudStore::reprotect_clear_tokens()) {
    case CloudStore::Reprotect::Sealed: log::info(kStoreLogTarget, "Encrypted the saved cloud tokens"); break;
    case CloudStore::Reprotect::NotSealed:
    case CloudStore::Reprotect::Nothing: break;
  }
}

void init(const AppHandle& app) {
  set_app(app);
  CloudStore::keep_damaged_aside();
  reprotect_saved_tokens();

  const settings::AppSettings s = settings::get_settings();
  if (s.post_process_provider_id != actions::kCloudTidyProviderId) {
    log::warn(kLogTarget, "AI cleanup provider was '{}'; switching back to {}", s.post_process_provider_id,
              actions::kCloudTidyProviderId);
    settings::update([](settings::AppSettings& a) { a.post_process_provider_id = std::string(actions::kCloudTidyProviderId); });
  }

  // A hook may be unset, so each is tested before its call; the start-up sync also needs a stored
  // session.
  const Hooks h = hooks();
  if (CloudStore::load().session_token && h.start_startup_sync) h.start_startup_sync(app);
  if (h.spawn_consent_flush) h.spawn_consent_flush();
  if (h.start_improvement_uploader) h.start_improvement_uploader(app);
}

}  // namespace velto::quib_cloud
