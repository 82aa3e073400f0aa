#pragma once
// The application rules: which kind of application (email, chat, document,
// other) a dictation goes into, for the cloud tidy's formatting.
//
// The rules come from the cloud service (GET "/v1/app-rules", version 1),
// are cached in "app_rules.json" in the application data folder
// ({"fetched_at": seconds since 1970, "rules": {...}}, two-space indented,
// written through the one atomic writer), refreshed after a successful
// cloud tidy when the cache is 86,400 s old or missing (at most one fetch
// per 3,600 s, counted from the previous fetch's start), and replaced by the
// built-in rules when no valid cache exists. A cache file that cannot be
// decoded is moved aside ("app_rules.json.bak") before a fetch writes a new
// one; one that cannot be read at all is never written over.
//
// The rules name Windows executables ("outlook.exe"); on this platform an
// executable matches a rule whose name is its own with ".exe" appended
// ("thunderbird" matches "thunderbird.exe"), besides its exact name.
//
// Log target: "velto_app_lib::quib_context".

#include <filesystem>
#include <optional>

#include "actions/focused_app.hpp"
#include "data_folder/data_folder.hpp"
#include "ipc/records/records.hpp"
#include "platform/shell/shell.hpp"

namespace velto::quib_context {

inline constexpr const char* kContextTarget = "velto_app_lib::quib_context";
inline constexpr std::string_view kRulesFileName = data_folder::kAppRules;
inline constexpr std::int64_t kStaleAfterSeconds = 86'400;
inline constexpr std::int64_t kFetchThrottleSeconds = 3'600;

// Keeps the application handle (the first one).
void init(const platform::shell::AppHandle& app);
// Forgets the handle and the throttle (tests).
void reset_for_tests();

std::optional<std::filesystem::path> rules_path();
// The cache's record when it reads and its rules are version 1.
std::optional<ipc::CachedRules> load_cached_rules();
// The cache's rules in the form the capture uses.
std::optional<actions::AppRules> cached_rules_for_capture();
// Starts a background fetch when the cache is stale (throttled).
void refresh_rules_if_stale();
// The fetch itself (blocking): GET, check, cache, use.
void fetch_rules();

// The rules document decoded strictly (objects or positional arrays, every
// member required, a member twice refused, unknown categories refused).
std::optional<ipc::Rules> decode_rules(std::string_view json_text);
actions::AppRules to_capture_rules(const ipc::Rules& rules);
std::string cached_rules_text(const ipc::CachedRules& cached);

}  // namespace velto::quib_context
