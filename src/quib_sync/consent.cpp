/*
 * Takes the user's consent choice, stores it, and delivers it to the service. The command records
 * the choice, reads it back, and then tries a delivery; flush_pending obtains a device token and
 * calls send, which marks the choice as synced once the service accepts it. The cloud store is the
 * only link between these steps, so a delivery that fails leaves the choice pending for a later
 * flush.
 */
#include "quib_sync/consent.hpp"

#include <mutex>

#include "data_folder/data_folder.hpp"
#include "logging/log.hpp"
#include "portable/portable.hpp"
#include "quib_cloud/call.hpp"
#include "quib_cloud/request.hpp"
#include "quib_cloud/runtime.hpp"
#include "quib_cloud/store.hpp"
#include "quib_sync/sync.hpp"
#include "utils/in_flight.hpp"

namespace velto::quib_cloud::consent {

namespace {

void default_drop_queue() {
  auto handle = app();
  if (!handle) return;
  auto dir = portable::app_data_dir(*handle);
  if (!dir) return;
  // Used when no queue hook is installed. Without an application handle or data folder there is no
  // path to clear, and the function returns quietly.
  const std::filesystem::path queue = *dir / data_folder::kImproveQueue;
  std::error_code ec;
  if (!std::filesystem::exists(queue, ec)) return;
  std::filesystem::remove_all(queue, ec);
  if (ec)
    log::warn("velto_app_lib::quib_cloud::improve", "Improvement program: couldn't remove the queue: {}", ec.message());
  else
    log::info("velto_app_lib::quib_cloud::improve", "Improvement program: removed samples not yet uploaded");
}

// The running program's improvement queue drops its samples under its own
// lock; without one, the queue's folder goes.
void drop_queue() {
  if (auto drop = hooks().drop_improvement_queue)
    drop();
  else
    default_drop_queue();
}

}  // namespace

std::expected<void, CloudError> send(const std::string& device_token) {
  const CloudStore s = CloudStore::load();
  if (!s.consent_terms) return {};
  // The versions sent are kept in locals and handed to mark_consent_synced, so a choice recorded
  // while the request was under way isn't what gets acknowledged.
  const std::string terms = *s.consent_terms;
  const std::optional<std::string> improve = s.consent_improve;
  json::Value body;
  body.set("terms_version", terms);
  body.set("improve_version", improve ? json::Value(*improve) : json::Value());
  RequestSpec spec;
  spec.method = Method::Post;
  spec.path = "/v1/consent";
  spec.device_token = device_token;
  spec.session_token = s.session_token;
  spec.body = std::move(body);
  const auto sent = send_request(spec);
  auto reply = decode_success<json::Value>(sent);
  if (!reply) return std::unexpected(reply.error());
  // A success status alone isn't enough: a reply that is a list or a string, say, counts as
  // "bad_response" and the choice stays pending.
  if (!reply->is_object()) return std::unexpected(CloudError{"bad_response", sent->status});
  CloudStore::mark_consent_synced(terms, improve);
  emit_cloud_changed();
  return {};
}

std::expected<void, CloudError> flush_pending() {
  if (!CloudStore::load().consent_pending()) return {};
  auto token = ensure_device(false);
  if (!token) return std::unexpected(token.error());
  auto first = send(*token);
  // Only this one refusal earns a new registration; success and every other error go back as they
  // are. The second send loads the store again, so it carries the choice as it stands then.
  if (first || first.error().status != 401 || first.error().error != "unauthorized") return first;
  auto renewed = ensure_device(true);
  if (!renewed) return std::unexpected(renewed.error());
  return send(*renewed);
}

void spawn_flush() {
  if (!CloudStore::load().consent_pending()) return;
  sync::spawn_task("quib-consent", [] {
    if (auto r = flush_pending(); !r) log::warn(kConsentTarget, "Consent not sent yet: {}", error_text(r.error()));
  });
}

std::expected<ipc::ConsentResult, std::string> quib_consent_set(const platform::shell::AppHandle&, bool terms,
                                                                 bool improve) {
  if (!terms) return std::unexpected(std::string("terms_required"));
  const std::optional<std::string> improve_version =
      improve ? std::optional<std::string>(std::string(kConsentVersion)) : std::nullopt;
  // An orderly end waits for the choice and what follows from it on this
  // machine, not for the service's answer: the consent is sent again later
  // when this sending is cut short.
  auto hold = utils::in_flight::hold("the consent");
  CloudStore::record_consent(improve_version);
  // The choice must be on disk before anything reports it.
  const CloudStore stored = CloudStore::load();
  // The check uses a fresh load because record_consent returns the changed record even when it
  // could not be saved.
  if (stored.consent_terms != kConsentVersion || stored.consent_improve != improve_version) {
    log::error(kConsentTarget, "Consent could not be saved");
    return std::unexpected(std::string("consent_not_saved"));
  }
  // Samples are dropped only after the refusal is known to be stored; a failed save returns above
  // and leaves the queue alone.
  if (!improve) drop_queue();
  hold.release();
  emit_cloud_changed();
  ipc::ConsentResult result;
  if (auto r = flush_pending(); r) {
    // Nothing need have been sent for this to be true: when the programme is declined and there is
    // no device token, the choice isn't pending and counts as synced. The store is read again in
    // case another choice came in during the delivery.
    result.synced = !CloudStore::load().consent_pending();
  } else {
    log::warn(kConsentTarget, "Consent not sent yet: {}", error_text(r.error()));
    result.synced = false;
  }
  return result;
}

}  // namespace velto::quib_cloud::consent
