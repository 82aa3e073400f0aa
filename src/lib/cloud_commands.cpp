#include "lib/cloud_commands.hpp"

#include "quib_cloud/commands.hpp"
#include "quib_cloud/login.hpp"
#include "quib_sync/consent.hpp"
#include "quib_sync/sync.hpp"

namespace velto::app {

void register_cloud_commands(commands::Dispatcher& d) {
  namespace qc = quib_cloud;
  d.async("quib_cloud_status", {}, &qc::quib_cloud_status);
  d.async("quib_cloud_login", {}, &qc::quib_cloud_login);
  d.sync("quib_cloud_cancel_login", {}, &qc::quib_cloud_cancel_login);
  d.async("quib_cloud_logout", {}, &qc::quib_cloud_logout);
  d.async("quib_cloud_refresh_words", {}, &qc::quib_cloud_refresh_words);
  d.async("quib_cloud_set_nickname", {"nickname"}, &qc::quib_cloud_set_nickname);
  d.async("quib_cloud_account", {}, &qc::quib_cloud_account);
  d.async("quib_cloud_logout_session", {"id"}, &qc::quib_cloud_logout_session);
  d.async("quib_cloud_logout_others", {}, &qc::quib_cloud_logout_others);
  d.async("quib_cloud_delete_account", {"confirm"}, &qc::quib_cloud_delete_account);
  d.sync("quib_consent_state", {}, &qc::quib_consent_state);
  d.async("quib_consent_set", {"terms", "improve"}, &qc::consent::quib_consent_set);
  d.async("get_quib_stats", {}, &qc::sync::get_quib_stats);
}

}  // namespace velto::app
