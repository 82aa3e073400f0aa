#pragma once
// The cloud sync of a signed-in user: custom words, usage statistics, the
// start-up sync, and the local sign-out when the service no longer accepts
// the session.
//
// There is no periodic sync. What runs when:
//   start with a stored session   run_startup_sync: sync_words, then upload_stats
//   completed sign-in             sync_words, mark_all_unsynced, upload_stats,
//                                 "quib-cloud-changed" (the sign-in task)
//   quib_cloud_refresh_words      sync_words
//   custom words edited           spawn_words_upload: one upload 2 s after the
//                                 last edit
//   dictation recorded            spawn_stats_upload: one upload 10 s after the
//                                 last dictation
//   get_quib_stats                upload_stats, then the account's days
// Signed out, nothing is sent and nothing is queued. Failures are logged
// (target "velto_app_lib::quib_cloud::sync") and never reach the trigger;
// the next trigger tries again.
//
// Custom words are never lost between computers:
//   - A local edit marks the words dirty (a flag kept in
//     "quib_words_sync.json" beside the cloud store) until an upload of the
//     list as it then stands has been accepted.
//   - sync_words merges (GET, merge, PUT) while a sign-in merge is pending or
//     the words are dirty, and otherwise adopts the account's list when its
//     stamp is newer than the last one seen.
//   - The debounced upload replaces the account's list only when the account
//     has not changed since the last stamp seen (one GET first); otherwise,
//     or while a merge is pending, it merges instead.
//   - A merged or adopted list replaces the local one only when the local
//     list did not change during the exchange; otherwise the words stay
//     dirty and the next sync merges again.
//   The merge keeps every word once (case-insensitive, full Unicode
//   lower-casing, white space trimmed), local words first.
//
// An account-bound request refused with 401 registers this computer once
// more and repeats the request before the session counts as ended; then the
// session is forgotten here ("Cloud session is no longer valid; signing out
// locally") unless a newer sign-in replaced it meanwhile, and the pages hear
// "quib-cloud-changed".
//
// Waits run on the cloud client's clock (quib_cloud::set_clock).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "ipc/records/records.hpp"
#include "json/json.hpp"
#include "platform/shell/shell.hpp"
#include "quib_cloud/error.hpp"
#include "quib_cloud/request.hpp"

namespace velto::quib_cloud::sync {

inline constexpr const char* kSyncTarget = "velto_app_lib::quib_cloud::sync";
inline constexpr std::string_view kWordsStateFile = data_folder::kWordsSync;
inline constexpr std::chrono::seconds kWordsDebounce{2};
inline constexpr std::chrono::seconds kStatsDebounce{10};
inline constexpr std::size_t kStatsBatch = 400;

// ---- Session upkeep ------------------------------------------------------------
// Signs out locally when `error` is an HTTP 401 (whatever its text) and the
// stored session is still `sent_session` (the one the request carried).
void handle_unauthorized(const CloudError& error, const std::optional<std::string>& sent_session);
// An account-bound call (one request; a 401 there is the end of the
// session, which the caller hands to handle_unauthorized); `sent_session`
// receives the session token the request carried.
std::expected<Success, CloudError> account_call(Method method, std::string_view path,
                                                std::optional<JsonBody> body,
                                                std::optional<std::string>* sent_session);

// ---- Custom words -------------------------------------------------------------
std::vector<std::string> merge_word_lists(const std::vector<std::string>& local,
                                          const std::vector<std::string>& cloud);
std::vector<std::string> local_custom_words();
// Writes `words` as the custom words (no write and no event when equal),
// announcing "settings-changed" {"setting":"custom_words","value":null}.
// With `expected`, only when the stored list still equals it; true when the
// stored list is `words` afterwards (a list that cannot be saved is not:
// it is logged, and nothing is announced).
bool apply_cloud_words(const std::vector<std::string>& words,
                       const std::optional<std::vector<std::string>>& expected = std::nullopt);
std::expected<double, CloudError> upload_words(const std::vector<std::string>& words);
void sync_words(const platform::shell::AppHandle& app);
// After a local edit of the custom words.
void spawn_words_upload(const platform::shell::AppHandle& app);
// Whether a local edit has not reached the account yet.
bool words_dirty();
void set_words_dirty(bool dirty);

// ---- Statistics ----------------------------------------------------------------
// The upload's day list: one StatsDay per day, members in the record's order
// (day, ms, chars, count, ai_chars, hours with all 24 counters).
std::string stats_upload_body(const std::vector<std::pair<std::string, ipc::DayStats>>& batch);
void upload_stats(const platform::shell::AppHandle& app);
// After a dictation was recorded (nothing before start-up kept the handle).
void spawn_stats_upload();
// The statistics command: local days, or (signed in) upload, then the
// account's days merged with the still unsynced local ones.
std::vector<ipc::StatsDay> get_quib_stats(const platform::shell::AppHandle& app);

// ---- Start-up --------------------------------------------------------------------
void run_startup_sync(const platform::shell::AppHandle& app);

// Runs `fn` on a task thread of its own (named `name`), without waiting.
void spawn_task(const char* name, std::function<void()> fn);

}  // namespace velto::quib_cloud::sync
