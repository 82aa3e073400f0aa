#include "lib/cloud_commands.hpp"

#include "quib_cloud/commands.hpp"
#include "quib_cloud/login.hpp"
#include "quib_sync/consent.hpp"
#include "quib_sync/sync.hpp"

namespace velto::app {

// The cloud commands wait on the network (up to 40 s): they run on the
// blocking pool, so that slow calls never hold the task pool's few threads
// from the quick commands. An orderly end never waits for the network: what
// they keep on this machine (the consent, a nickname, the cloud store's
// tokens) is written before they send, under holds of its own, so the end
// waits for those writes and not for the commands.
void register_cloud_commands(commands::Dispatcher& d) {
  namespace qc = quib_cloud;
  d.waiting("quib_cloud_status", {}, &qc::quib_cloud_status);
  d.waiting("quib_cloud_login", {}, &qc::quib_cloud_login);
  d.sync("quib_cloud_cancel_login", {}, &qc::quib_cloud_cancel_login);
  d.waiting("quib_cloud_logout", {}, &qc::quib_cloud_logout);
  d.waiting("quib_cloud_refresh_words", {}, &qc::quib_cloud_refresh_words);
  d.waiting("quib_cloud_set_nickname", {"nickname"}, &qc::quib_cloud_set_nickname);
  d.waiting("quib_cloud_account", {}, &qc::quib_cloud_account);
  d.waiting("quib_cloud_logout_session", {"id"}, &qc::quib_cloud_logout_session);
  d.waiting("quib_cloud_logout_others", {}, &qc::quib_cloud_logout_others);
  d.waiting("quib_cloud_delete_account", {"confirm"}, &qc::quib_cloud_delete_account);
  d.sync("quib_consent_state", {}, &qc::quib_consent_state);
  d.waiting("quib_consent_set", {"terms", "improve"}, &qc::consent::quib_consent_set);
  d.waiting("get_quib_stats", {}, &qc::sync::get_quib_stats);
}

}  // namespace velto::app
