#pragma once
// The bodies of the cloud account commands (the pages call them by name;
// src/lib/cloud_commands.cpp registers them).
//
//   quib_cloud_status         the cloud state of this computer; never fails
//                             for an unreachable service (it then answers
//                             from the store with `offline` set)
//   quib_cloud_account        the account and its signed-in computers
//                             ("unauthorized" without a stored session,
//                             before any request)
//   quib_cloud_logout_session signs one computer out ({"id": id})
//   quib_cloud_logout_others  signs every other computer out ({"others": true})
//   quib_cloud_delete_account deletes the account ({"confirm": the e-mail,
//                             trimmed}); then signs out here and forgets the
//                             nickname
//   quib_cloud_set_nickname   checks and normalises the nickname, stores it,
//                             and sends it when signed in
//   quib_cloud_refresh_words  one custom-word sync (never fails)
//   quib_cloud_logout         tells the service when signed in, then signs
//                             out here whatever it answered (never fails)
//   quib_consent_state        whether the consent question must be asked
//                             (and, when a damaged store lost the consent,
//                             the copy of it kept aside)
// Failures reach the page as the CloudError's text ("network",
// "bad_response", "unknown", or the service's own text such as
// "unauthorized").
//
// Threads: each body blocks for its requests; the dispatcher runs the
// asynchronous ones on its pool.

#include <expected>
#include <optional>
#include <string>

#include "ipc/records/records.hpp"
#include "platform/shell/shell.hpp"

namespace velto::quib_cloud {

using platform::shell::AppHandle;

std::expected<ipc::CloudStatus, std::string> quib_cloud_status(const AppHandle& app);
std::expected<ipc::AccountInfo, std::string> quib_cloud_account(const AppHandle& app);
std::expected<void, std::string> quib_cloud_logout_session(const AppHandle& app, const std::string& id);
std::expected<void, std::string> quib_cloud_logout_others(const AppHandle& app);
std::expected<void, std::string> quib_cloud_delete_account(const AppHandle& app, const std::string& confirm);
std::expected<std::optional<std::string>, std::string> quib_cloud_set_nickname(const AppHandle& app,
                                                                                const std::string& nickname);
std::expected<void, std::string> quib_cloud_refresh_words(const AppHandle& app);
std::expected<void, std::string> quib_cloud_logout(const AppHandle& app);
ipc::ConsentState quib_consent_state();

// The normalised nickname when it keeps the rules (1-20 characters after
// white space is collapsed: an ASCII letter, then ASCII letters, digits,
// spaces, "-", "." and "_"), else nothing.
std::optional<std::string> validate_nickname(std::string_view text);

}  // namespace velto::quib_cloud
