#pragma once
// The user's consent to the terms (version "2026-12-06") and, optionally, to
// the improvement programme: recorded in the cloud store, reported to the
// pages, and delivered to the service.
//
// A recorded choice is pending while the service has not acknowledged it
// (consent_synced false), the terms are recorded, and either the programme
// was joined or this computer has a device token: a computer that declined
// the programme is not registered for the consent alone.
//
// Delivery: when the choice is made, once at start-up while it is pending,
// and before every later cloud request until acknowledged. POST
// "/v1/consent" {"terms_version": ..., "improve_version": ... or null} with
// the device token (one forced re-registration and one resend after a 401
// "unauthorized"); the acknowledgement marks only the choice that was sent.
//
// A choice that could not be stored (no data folder, or a store that cannot
// be written) fails the command with "consent_not_saved" rather than
// reporting it delivered.
//
// Log target: "velto_app_lib::quib_cloud::consent".

#include <expected>
#include <functional>
#include <string>

#include "ipc/records/records.hpp"
#include "platform/shell/shell.hpp"
#include "quib_cloud/error.hpp"

namespace velto::quib_cloud::consent {

inline constexpr const char* kConsentTarget = "velto_app_lib::quib_cloud::consent";

// Sends the stored choice when it is pending.
std::expected<void, CloudError> flush_pending();
// Sends the stored choice once with `device_token`.
std::expected<void, CloudError> send(const std::string& device_token);
// At start-up: delivers a pending choice in the background.
void spawn_flush();

// The command bodies.
std::expected<ipc::ConsentResult, std::string> quib_consent_set(const platform::shell::AppHandle& app, bool terms,
                                                                 bool improve);

}  // namespace velto::quib_cloud::consent
