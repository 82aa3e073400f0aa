#pragma once
// Browser sign-in.
//
// quib_cloud_login (a command): ensures the device token, asks the service to
// start a sign-in (POST "/v1/login/start"), opens the loopback listener,
// opens the service's sign-in page in the browser with "&port=P&state=S"
// appended, takes a new sign-in generation and starts the sign-in task; it
// replies the code the page also shows and the address it opened. The
// service's address must be on the service's own origin (https in the
// shipped program) and free of control characters and spaces; otherwise the
// command fails with "bad_response" and opens nothing.
//
// The sign-in task (its own thread, "quib-login"): waits for the browser's
// hand-back; polls POST "/v1/login/poll" {"grant", "poll_token"} every 2 s
// for up to 60 s ("network" is retried, "login_expired" ends in "expired",
// any other failure or "done" without a session in "failed"); on "done"
// stores the session, runs the first words sync, marks the statistics for
// upload, uploads them and announces "quib-cloud-changed"; redirects the
// waiting browser tab to the result page (the sign-in address up to its last
// "/login", then "/login?done=1" or "/login?failed=1"); and, while the
// attempt is still current, emits "quib-cloud-login" with "done", "failed"
// or "expired". A cancellation or a newer attempt stops the wait for the
// browser (no redirect, no event); once the grant has arrived the sign-in
// completes but reports nothing.

#include <expected>
#include <string>

#include "ipc/records/records.hpp"
#include "platform/shell/shell.hpp"

namespace velto::quib_cloud {

inline constexpr std::chrono::seconds kPollEvery{2};
inline constexpr std::chrono::seconds kPollFor{60};

std::expected<ipc::LoginStarted, std::string> quib_cloud_login(const platform::shell::AppHandle& app);

// One increment of the sign-in generation.
void quib_cloud_cancel_login();

// The result page's base: `url` up to its last "/login" ("" without one).
std::string result_page_base(std::string_view url);

// Whether the service's sign-in address may be opened and shown: printable
// ASCII without blanks, and either https (on any host) or on the service's
// own origin.
bool acceptable_sign_in_url(std::string_view url);

}  // namespace velto::quib_cloud
