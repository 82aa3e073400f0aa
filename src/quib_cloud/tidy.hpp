#pragma once
// The cloud tidy of a dictation: POST "/v1/tidy" through the cloud call.
//
// The body is one JSON object, members in ascending byte order of the key:
//   "app"            the focused application's executable name, only when
//                    formatting by application is on and the name is safe
//                    (1-64 bytes of a-z, 0-9, ".", "-", "_")
//   "category"       its category ("email", "chat", "document", "other"),
//                    only when formatting by application is on
//   "corrections"    the learned corrections, [[from, term], ...]
//   "format_version" 1
//   "hints"          [[piece of the text, custom word], ...], only when any
//   "language"       "zh-CN" for simplified Chinese output, "zh-TW" for
//                    traditional; otherwise the selected language trimmed,
//                    or the interface language when that is empty or "auto"
//   "text"           the transcription, untouched
//   "words"          the custom words, each trimmed, empty ones dropped
// The reply is {"text": ...}.
//
// tidy_text empties the pending cloud notice slot, sends the body and gives
// the tidied text; on success it announces "quib-cloud-changed" and starts
// the application-rules refresh when their cache is stale. On any failure it
// logs "AI tidy failed: {kind} ({status})", stores the notice kind
// ("refused", "too_long": PostProcessFailed; "incomplete": AiIncomplete;
// anything else: AiUnavailable) and gives nothing.
//
// Threads: blocks its caller for the exchange (at most two sends of 40 s,
// and a registration); `cancel` abandons it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions/focused_app.hpp"
#include "actions/post_process.hpp"
#include "json/json.hpp"
#include "platform/http/http.hpp"
#include "settings/settings.hpp"

namespace velto::quib_cloud {

using Corrections = actions::KnownCorrections;

// [[a, b], ...]: the corrections, hints and edits as the service takes them.
json::Value pair_list(const std::vector<std::pair<std::string, std::string>>& list);

// The executable name when it may be sent: 1 to 64 bytes, each one of a-z,
// 0-9, ".", "-" and "_".
std::optional<std::string> safe_app_name(const actions::FocusedApp& app);

// The "language" member's value.
std::string tidy_language(const settings::AppSettings& settings);

json::Value tidy_request_body(const settings::AppSettings& settings, const std::string& text,
                              const Corrections& corrections, const actions::FocusedApp& app);

std::optional<std::string> tidy_text(const settings::AppSettings& settings, const std::string& text,
                                     const Corrections& corrections, const actions::FocusedApp& app,
                                     const platform::http::CancelToken& cancel = nullptr);

// The post-processing step's view of the tidy.
std::shared_ptr<actions::CloudTidy> cloud_tidy();

}  // namespace velto::quib_cloud
