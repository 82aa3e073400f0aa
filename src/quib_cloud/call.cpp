/*
 * Sends authenticated requests to the cloud service and keeps the device token they need.
 * call_raw() takes both tokens from the store, has ensure_device() register the computer when no
 * device token exists, and on one kind of 401 renews that token and sends again. A mutex and a
 * success counter let threads that need a token at the same moment share one registration. A
 * separate locked slot holds at most one notice until it is taken.
 */
#include "quib_cloud/call.hpp"

#include <array>
#include <atomic>
#include <mutex>

#include "logging/log.hpp"
#include "quib_cloud/identity.hpp"
#include "quib_cloud/runtime.hpp"
#include "quib_cloud/store.hpp"
#include "quib_cloud/token_store.hpp"

namespace velto::quib_cloud {

namespace {

std::mutex g_notice_mu;
std::optional<actions::NoticeCode> g_notice;

}  // namespace

bool is_account_path(std::string_view path) {
  static constexpr std::array<std::string_view, 6> kAccountPaths = {
      "/v1/words", "/v1/stats", "/v1/profile", "/v1/account", "/v1/account/logout", "/v1/account/delete"};
  for (auto p : kAccountPaths)
    if (p == path) return true;
  return false;
}

namespace {
// One registration at a time: a caller that waited while another
// registered takes that token instead of registering again (two tokens
// issued at once would leave one of them stored and the other revoked).
std::mutex g_register_mu;
std::atomic<std::uint64_t> g_registrations{0};
}  // namespace

std::expected<std::string, CloudError> ensure_device(bool force) {
  if (!force) {
    if (auto stored = CloudStore::load().device_token) return *stored;
  }
  // Read before waiting for the lock. If two threads are refused with the same token, both see 0
  // here; the first registers and raises the count to 1, and the second then finds 1 != 0 and
  // takes the stored token.
  const std::uint64_t seen = g_registrations.load();
  std::lock_guard<std::mutex> lock(g_register_mu);
  // Without force, this point is reached only when the first look found no token, so the store is
  // read again in case another thread filled it. If it is still empty, registration goes ahead.
  if (g_registrations.load() != seen || !force) {
    if (auto stored = CloudStore::load().device_token) return *stored;
  }
  json::Value body;
  body.set("machine_id", machine_id());
  RequestSpec spec;
  spec.method = Method::Post;
  spec.path = "/v1/device/register";
  spec.body = std::move(body);
  // Sent directly, not through call_raw(), which would come back here for a device token while
  // g_register_mu is held. The lock stays held during the request so that waiters can use its
  // result.
  const auto sent = send_request(spec);
  auto reply = decode_success<RegisterResponse>(sent);
  if (!reply) return std::unexpected(reply.error());
  if (!token_store::is_acceptable_token(reply->device_token))
    return std::unexpected(CloudError{"bad_response", sent->status});
  CloudStore::set_device_token(reply->device_token);
  // Raised only after success, so a forced waiter behind a failed attempt makes its own.
  ++g_registrations;
  return std::move(reply->device_token);
}

std::expected<Success, CloudError> call_raw(Method method, std::string_view path, std::optional<JsonBody> body,
                                            const platform::http::CancelToken& cancel, CallTrace* trace) {
  CloudStore stored = CloudStore::load();
  if (stored.consent_pending()) {
    if (auto flush = hooks().flush_pending_consent) {
      if (auto r = flush(); !r) log::warn(kLogTarget, "Consent not sent yet: {}", r.error().error);
      stored = CloudStore::load();  // the flush may have registered or changed the store
    }
  }
  // Copied once, so the trace names exactly the token sent and a second request carries the same
  // one.
  const std::optional<std::string> session = stored.session_token;
  if (trace) trace->session_token = session;
  auto device = stored.device_token ? std::expected<std::string, CloudError>(*stored.device_token)
                                    : ensure_device(false);
  if (!device) return std::unexpected(device.error());
  RequestSpec spec;
  spec.method = method;
  spec.path = std::string(path);
  spec.device_token = *device;
  spec.session_token = session;
  spec.body = body;
  spec.cancel = cancel;
  auto first = send_request(spec);
  if (first || first.error().status != 401 || first.error().error != "unauthorized" || is_account_path(path))
    return first;
  auto renewed = ensure_device(true);
  if (!renewed) return std::unexpected(renewed.error());
  spec.device_token = *renewed;
  return send_request(spec);
}

std::expected<void, std::string> push_nickname(const std::string& nickname) {
  json::Value body;
  body.set("nickname", nickname);
  // "/v1/profile" is account-bound, so a 401 here never causes a new registration.
  auto r = call<json::Value>(Method::Put, "/v1/profile", std::move(body));
  if (!r) return std::unexpected(r.error().error);
  return {};
}

void set_pending_notice(std::optional<actions::NoticeCode> code) {
  std::lock_guard lock(g_notice_mu);
  g_notice = code;
}

std::optional<actions::NoticeCode> take_pending_notice() {
  std::lock_guard lock(g_notice_mu);
  // Reading and emptying happen under one lock, so two takers cannot both get the same notice.
  return std::exchange(g_notice, std::nullopt);
}

}  // namespace velto::quib_cloud
