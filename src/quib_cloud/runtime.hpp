#pragma once
// What the cloud client keeps for the whole process: the application handle
// (set once by start-up, `init`), the clock its waits run on, the change
// event to the pages, and the hooks through which the cloud sync service and
// the improvement programme take part in the client's work.
//
// Hooks. The client calls the cloud sync service (custom-word sync,
// statistics, consent delivery, application rules, tidy hints) and the
// improvement uploader at fixed points; those parts install their functions
// here before start-up calls `init`. A slot left empty does what the program
// does without that part: nothing (no hints, no consent to send, no sync).
//
// Threads: every function here may be called from any thread.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/shell.hpp"
#include "quib_cloud/error.hpp"
#include "utils/clock.hpp"

namespace velto::quib_cloud {

using platform::shell::AppHandle;

// A piece of the dictated text and the custom word it resembles.
using Hint = std::pair<std::string, std::string>;

struct Hooks {
  // Sends a recorded consent that the service has not acknowledged yet
  // (called by every cloud call when one is pending); blocking.
  std::function<std::expected<void, CloudError>()> flush_pending_consent;
  // Starts that delivery in the background when one is pending (start-up).
  std::function<void()> spawn_consent_flush;
  // Starts the start-up sync of a signed-in user (custom words, then
  // statistics) in the background.
  std::function<void(const AppHandle&)> start_startup_sync;
  // One custom-word sync with the service; blocking; reports nothing.
  std::function<void(const AppHandle&)> sync_words;
  // Marks every local statistics day as not yet uploaded.
  std::function<void(const AppHandle&)> mark_all_unsynced;
  // Uploads the statistics days not yet uploaded; blocking.
  std::function<void(const AppHandle&)> upload_stats;
  // Starts the improvement programme's uploader in the background.
  std::function<void(const AppHandle&)> start_improvement_uploader;
  // Deletes the improvement programme's queue of samples not yet uploaded
  // (the user left the programme).
  std::function<void()> drop_improvement_queue;
  // Starts a refresh of the application rules when their cache is stale.
  std::function<void()> refresh_rules_if_stale;
  // Pieces of `text` that resemble a custom word (at most 10).
  std::function<std::vector<Hint>(std::string_view text, const std::vector<std::string>& words)> select_hints;
};

// Replaces the hooks (empty slots keep their default behaviour).
void set_hooks(Hooks hooks);
// A copy of the hooks in force.
Hooks hooks();

// The application handle given to `init` (the first one; later calls keep
// it while its shell lives), or nothing before that. Held weakly: once the
// shell has ended, nothing is emitted and the store has no path.
bool set_app(const AppHandle& app);
std::optional<AppHandle> app();
// Forgets the handle (tests only).
void reset_app_for_tests();

// The clock of the client's waits (the real clock unless a test sets one).
utils::Clock& clock();
std::shared_ptr<utils::Clock> clock_ptr();
void set_clock(std::shared_ptr<utils::Clock> clock);

// "quib-cloud-changed" with the payload null to every page, once the
// application handle is known; nothing before that.
void emit_cloud_changed();
// An event with a JSON payload to every page (nothing before `init`).
void emit(std::string_view event, std::string_view payload_json);

}  // namespace velto::quib_cloud
