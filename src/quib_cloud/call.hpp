#pragma once
// The authenticated cloud call, the device registration it relies on, the
// two classes of paths, and the pending cloud notice slot.
//
// call(METHOD, path, body), in order:
//   1. when a consent is recorded but not acknowledged (consent_synced false,
//      consent_terms present, consent_improve or device_token present), the
//      consent is sent first (Hooks::flush_pending_consent); its failure is
//      logged ("Consent not sent yet: {}") and the call goes on;
//   2. the stored session token is read afresh;
//   3. the device token is ensured (registering the computer when none is
//      stored); its failure is the call's result and nothing is sent;
//   4. the request goes out with both tokens;
//   5. a 401 whose error is exactly "unauthorized" on a device-bound path
//      (any path not in the account-bound list) makes one forced
//      registration and one second request, whose outcome is the result. On
//      an account-bound path the 401 comes back unchanged.
// The call keeps nothing between calls and holds no lock across a request.
//
// ensure_device(force): the stored device token; or, when none is stored or
// `force` is set, POST "/v1/device/register" {"machine_id": ...} with neither
// token, storing the token the service issues (a refused token, with a
// control byte, is a "bad_response"). A failure leaves the store as it was.
//
// The pending cloud notice slot: the post-processing step empties it before
// each tidy request and stores the notice kind of a failed one; the paste
// step takes it to choose its warning.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "actions/ports.hpp"
#include "json/json.hpp"
#include "platform/http/http.hpp"
#include "quib_cloud/error.hpp"
#include "quib_cloud/request.hpp"

namespace velto::quib_cloud {

// True for "/v1/words", "/v1/stats", "/v1/profile", "/v1/account",
// "/v1/account/logout" and "/v1/account/delete", compared as whole texts.
bool is_account_path(std::string_view path);

std::expected<std::string, CloudError> ensure_device(bool force);

// What one call sent (for callers that act on a refused session).
struct CallTrace {
  std::optional<std::string> session_token;  // the session token the request carried
};

// The call up to its reply body (see the header comment).
std::expected<Success, CloudError> call_raw(Method method, std::string_view path, std::optional<JsonBody> body,
                                            const platform::http::CancelToken& cancel = nullptr,
                                            CallTrace* trace = nullptr);

template <class R>
std::expected<R, CloudError> call(Method method, std::string_view path, std::optional<JsonBody> body = {},
                                  const platform::http::CancelToken& cancel = nullptr, CallTrace* trace = nullptr) {
  return decode_success<R>(call_raw(method, path, std::move(body), cancel, trace));
}

// PUT "/v1/profile" {"nickname": text} through the call; the reply body is
// ignored. The error's text on failure.
std::expected<void, std::string> push_nickname(const std::string& nickname);

// The pending cloud notice slot.
void set_pending_notice(std::optional<actions::NoticeCode> code);
std::optional<actions::NoticeCode> take_pending_notice();

}  // namespace velto::quib_cloud
