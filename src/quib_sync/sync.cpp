/*
 * Keeps the custom words and the usage statistics in step with the cloud account. An edit of the
 * words sets a dirty flag and starts a debounced upload; that task and the start-up sync both
 * download the account's list first, then merge, adopt or replace it, judged by the flag,
 * words_need_merge and the last synced time. Statistics go up in batches, and a day can leave the
 * unsynced set only after its batch was accepted. Requests go through account_call, which reports
 * the session token used so that a 401 can be tied to it.
 */
#include "quib_sync/sync.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <pthread.h>

#include "logging/log.hpp"
#include "quib_sync/guarded_file.hpp"
#include "quib_sync/lower.hpp"
#include "portable/portable.hpp"
#include "quib_cloud/call.hpp"
#include "quib_cloud/runtime.hpp"
#include "quib_cloud/store.hpp"
#include "quib_sync/stats.hpp"
#include "settings/settings.hpp"
#include "text/text_util.hpp"

namespace velto::quib_cloud::sync {

namespace {

// Each edit takes the next number, and a waiting upload gives up when its number is no longer the
// latest. Three edits within the wait start three tasks, of which only the third sends anything.
std::atomic<std::uint64_t> g_words_generation{0};
std::atomic<std::uint64_t> g_stats_generation{0};

// ---- The dirty flag of the custom words ----------------------------------------

std::mutex& words_state_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::filesystem::path> words_state_path() {
  auto handle = app();
  if (!handle) return std::nullopt;
  auto dir = portable::app_data_dir(*handle);
  if (!dir) return std::nullopt;
  return *dir / std::string(kWordsStateFile);
}

// The process keeps the flag too, for a folder that cannot be written.
std::atomic<bool> g_dirty_in_memory{false};

}  // namespace

bool words_dirty() {
  std::lock_guard<std::mutex> lock(words_state_mutex());
  // Set only while a true flag has not reached the file, so it outranks whatever the file says.
  if (g_dirty_in_memory.load()) return true;
  const auto file = words_state_path();
  if (!file) return false;
  const quib_sync::FileText text = quib_sync::read_file(*file);
  if (text.state == quib_sync::FileState::Missing) return false;
  auto doc = json::Value::parse(text.bytes);
  // A flag that cannot be read counts as set: a merge never loses a word.
  if (!doc || !doc->is_object()) return true;
  const json::Value* d = doc->find("dirty");
  // Only an explicit false means clean: {"dirty":false} gives false, while {} or a text value in
  // its place gives true.
  return !d || !d->as_bool() || *d->as_bool();
}

void set_words_dirty(bool dirty) {
  std::lock_guard<std::mutex> lock(words_state_mutex());
  // Set before the file is tried and cleared at the end once the write succeeded. Each early
  // return in between leaves the requested value in memory.
  g_dirty_in_memory = dirty;
  const auto file = words_state_path();
  if (!file) return;
  json::Value v;
  v.set("dirty", dirty);
  const quib_sync::FileText old = quib_sync::read_file(*file);
  const bool damaged = old.state == quib_sync::FileState::Read && !json::Value::parse(old.bytes);
  if (auto w = quib_sync::replace_file(*file, old.state, damaged, v.to_string(json::Form::Pretty)); !w) {
    log::warn(kSyncTarget, "Couldn't keep the custom words' sync state: {}", w.error());
    return;
  }
  g_dirty_in_memory = false;
}

// Runs fn on a detached thread that nobody waits for. The name is kept as a bare pointer, so it
// must outlive the thread, as a string literal does. An exception that leaves fn ends the process;
// the catch here covers only a thread that could not be started, in which case fn does not run.
void spawn_task(const char* name, std::function<void()> fn) {
  try {
    std::thread t([name, fn = std::move(fn)] {
      ::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str());
      fn();
    });
    t.detach();
  } catch (const std::system_error& e) {
    log::warn(kSyncTarget, "Couldn't start {}: {}", name, e.what());
  }
}

// ---- Session upkeep ------------------------------------------------------------

void handle_unauthorized(const CloudError& error, const std::optional<std::string>& sent_session) {
  // Other errors leave the session alone. The token passed on is the one the failed request
  // carried, which may differ from the one stored by now if the user has signed in again.
  if (error.status != 401) return;
  log::warn(kSyncTarget, "Cloud session is no longer valid; signing out locally");
  CloudStore::forget_session_if(sent_session);
  emit_cloud_changed();
}

std::expected<Success, CloudError> account_call(Method method, std::string_view path,
                                                std::optional<JsonBody> body,
                                                std::optional<std::string>* sent_session) {
  CallTrace trace;
  auto reply = call_raw(method, path, std::move(body), nullptr, &trace);
  // Copied out on failure too, because handle_unauthorized needs it exactly then.
  if (sent_session) *sent_session = trace.session_token;
  return reply;
}

// ---- Custom words -------------------------------------------------------------

std::vector<std::string> merge_word_lists(const std::vector<std::string>& local,
                                          const std::vector<std::string>& cloud) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto take = [&](const std::vector<std::string>& list) {
    for (const auto& w : list) {
      const std::string_view t = text_util::trim(w);
      // Words are compared in lower case but kept in the spelling seen first, and the local list
      // is taken first. Local "Foo " and "bar" with cloud "foo" and "Baz" give "Foo", "bar",
      // "Baz".
      if (t.empty() || !seen.insert(quib_sync::lower_text(t)).second) continue;
      out.emplace_back(t);
    }
  };
  take(local);
  take(cloud);
  return out;
}

std::vector<std::string> local_custom_words() { return settings::get_settings().custom_words; }

// Replaces the stored words and returns true when the settings hold the given list afterwards.
// With an expected list, the replacement happens only if the stored one still equals it, so an
// edit made since the caller read it is not overwritten. The comparison runs inside
// settings::update, together with the change it guards.
bool apply_cloud_words(const std::vector<std::string>& words,
                       const std::optional<std::vector<std::string>>& expected) {
  bool same = false, written = false;
  auto saved = settings::update([&](settings::AppSettings& s) {
    if (s.custom_words == words) {
      same = true;
      return;
    }
    // Leaves both flags false, which the caller sees as a refusal.
    if (expected && s.custom_words != *expected) return;
    s.custom_words = words;
    written = true;
  });
  if (!saved) {
    // The stored list is what it was: the words stay to be merged again.
    if (written) log::warn(kSyncTarget, "The custom words from the cloud cannot be saved: {}", saved.error());
    written = false;
  }
  // Sent only after a successful save that changed the list; an identical list raises no event.
  if (written) emit("settings-changed", R"({"setting":"custom_words","value":null})");
  return same || written;
}

namespace {

std::expected<double, CloudError> put_words(const std::vector<std::string>& words,
                                            std::optional<std::string>* sent) {
  json::Array list;
  for (const auto& w : words) list.emplace_back(w);
  json::Value body;
  body.set("words", json::Value(std::move(list)));
  auto r = decode_success<PutResponse>(account_call(Method::Put, "/v1/words", std::move(body), sent));
  if (!r) return std::unexpected(r.error());
  return r->updated_at;
}

}  // namespace

// Passes no place for the session token, so a caller that gets a 401 from here cannot tell which
// session was refused.
std::expected<double, CloudError> upload_words(const std::vector<std::string>& words) {
  return put_words(words, nullptr);
}

namespace {

// GET, merge with the local list, PUT; the merged list replaces the local
// one when that did not change meanwhile.
void merge_with(const std::vector<std::string>& cloud) {
  // This copy is both the input of the merge and the value the stored list must still have when
  // the result is applied.
  const std::vector<std::string> local = local_custom_words();
  const std::vector<std::string> merged = merge_word_lists(local, cloud);
  std::optional<std::string> sent;
  auto t = put_words(merged, &sent);
  // Neither the dirty flag nor the need for a merge is cleared on failure, so the next sync tries
  // again.
  if (!t) {
    log::warn(kSyncTarget, "Merging custom words failed: {}", error_text(t.error()));
    handle_unauthorized(t.error(), sent);
    return;
  }
  if (!apply_cloud_words(merged, local)) {
    // Edited during the exchange, or the merged list could not be saved:
    // the words stay dirty and the next sync merges what is stored here
    // with what the account now holds.
    set_words_dirty(true);
    CloudStore::set_words_synced_at(*t);
    return;
  }
  // The flag is cleared last. If the process stops before that, a set flag stays set and the next
  // sync merges once more, which adds no duplicates.
  CloudStore::finish_words_merge(*t);
  set_words_dirty(false);
  log::debug(kSyncTarget, "Custom words merged with the cloud");
  emit_cloud_changed();
}

// GET "/v1/words"; a failure is logged with `what` and handed to the
// sign-out test.
std::expected<WordsResponse, CloudError> download_words(std::string_view what) {
  std::optional<std::string> sent;
  auto r = decode_success<WordsResponse>(account_call(Method::Get, "/v1/words", std::nullopt, &sent));
  if (!r) {
    log::warn(kSyncTarget, "{} custom words failed: {}", what, error_text(r.error()));
    handle_unauthorized(r.error(), sent);
  }
  return r;
}

}  // namespace

void sync_words(const platform::shell::AppHandle&) {
  const CloudStore store = CloudStore::load();
  if (!store.session_token) return;
  const bool dirty = words_dirty();
  // Read before the download, so an edit made while the request runs is noticed by
  // apply_cloud_words.
  const std::vector<std::string> before = local_custom_words();
  auto reply = download_words("Downloading");
  if (!reply) return;
  // With local changes pending, the account's list must not simply replace the local one, however
  // new it is.
  if (store.words_need_merge || dirty) {
    merge_with(reply->words);
    return;
  }
  // Without local changes only a newer list is adopted: last synced at 100, a reply stamped 100
  // changes nothing and one stamped 101 is taken over.
  if (!(reply->updated_at > store.words_synced_at)) return;
  if (!apply_cloud_words(reply->words, before)) {
    // Edited during the exchange (that edit's upload merges), or not saved
    // (the next sync adopts the list again).
    return;
  }
  CloudStore::set_words_synced_at(reply->updated_at);
  log::debug(kSyncTarget, "Custom words updated from the cloud");
  emit_cloud_changed();
}

namespace {

void upload_words_task(const std::shared_ptr<utils::Clock>& clk, std::uint64_t generation) {
  clk->sleep_for(kWordsDebounce);
  // Tested after the wait, so an edit made during it hands the work to the later task.
  if (g_words_generation.load() != generation) return;
  const CloudStore store = CloudStore::load();
  if (!store.session_token) return;
  // Replace the account's list only when it is the one last seen here.
  auto current = download_words("Uploading");
  if (!current) return;
  // A stamp newer than the last one seen here means the list changed elsewhere; sending the local
  // list alone would drop those words.
  if (store.words_need_merge || current->updated_at > store.words_synced_at) {
    merge_with(current->words);
    return;
  }
  const std::vector<std::string> words = local_custom_words();
  std::optional<std::string> sent;
  auto t = put_words(words, &sent);
  if (!t) {
    log::warn(kSyncTarget, "Uploading custom words failed: {}", error_text(t.error()));
    handle_unauthorized(t.error(), sent);
    return;
  }
  CloudStore::set_words_synced_at(*t);
  // If the list was edited during the request the flag stays set, as the account lacks that edit;
  // the edit's own task uploads it.
  if (local_custom_words() == words) set_words_dirty(false);
  log::debug(kSyncTarget, "Custom words uploaded");
}

}  // namespace

void spawn_words_upload(const platform::shell::AppHandle&) {
  if (!CloudStore::load().session_token) return;
  // Set before the task starts, so an edit followed by an exit during the wait is still merged at
  // the next start.
  set_words_dirty(true);
  const std::uint64_t generation = ++g_words_generation;
  spawn_task("quib-words-up", [clk = clock_ptr(), generation] { upload_words_task(clk, generation); });
}

// ---- Statistics ----------------------------------------------------------------

std::string stats_upload_body(const std::vector<std::pair<std::string, ipc::DayStats>>& batch) {
  return json::to_compact([&](json::Writer& w) {
    w.begin_array();
    for (const auto& [key, d] : batch) {
      // Each day is sent with exactly 24 hours: a shorter list is filled up with zeros and a
      // longer one is cut.
      std::vector<std::uint64_t> hours(24, 0);
      std::copy_n(d.hours.begin(), std::min<std::size_t>(d.hours.size(), 24), hours.begin());
      json::write_record(w, json::Fields<ipc::StatsDay>::table,
                         ipc::StatsDay{key, d.ms, d.chars, d.count, d.ai_chars, std::move(hours)});
    }
    w.end_array();
  });
}

void upload_stats(const platform::shell::AppHandle& app) {
  if (!CloudStore::load().session_token) return;
  // A snapshot; days that change from here on are sorted out by mark_uploaded.
  const auto days = quib_stats::unsynced_days(app);
  std::size_t done = 0;
  while (done < days.size()) {
    // The last batch takes the remainder: with a batch size of 2, five days would go up as 2, 2
    // and 1.
    const std::size_t n = std::min(kStatsBatch, days.size() - done);
    std::vector<std::pair<std::string, ipc::DayStats>> batch(days.begin() + done, days.begin() + done + n);
    std::optional<std::string> sent;
    auto r = decode_success<json::Value>(
        account_call(Method::Put, "/v1/stats", JsonBody::of_text("{\"days\":" + stats_upload_body(batch) + "}"), &sent));
    if (!r) {
      log::warn(kSyncTarget, "Uploading dictation stats failed: {}", error_text(r.error()));
      handle_unauthorized(r.error(), sent);
      return;
    }
    // Marked batch by batch, so a later failure does not send the accepted days again.
    quib_stats::mark_uploaded(app, batch);
    done += n;
  }
  if (!days.empty()) log::debug(kSyncTarget, "Dictation stats uploaded ({} days)", days.size());
}

void spawn_stats_upload() {
  if (!CloudStore::load().session_token) return;
  auto handle = app();
  if (!handle) return;
  const std::uint64_t generation = ++g_stats_generation;
  spawn_task("quib-stats-up", [clk = clock_ptr(), generation, a = *handle] {
    clk->sleep_for(kStatsDebounce);
    // The same debounce as for the words: of several dictations in a row, only the task of the
    // last one uploads.
    if (g_stats_generation.load() != generation) return;
    upload_stats(a);
  });
}

std::vector<ipc::StatsDay> get_quib_stats(const platform::shell::AppHandle& app) {
  // Read before any request, as the answer for a signed-out user or a failed download.
  auto local = quib_stats::local_days(app);
  if (!CloudStore::load().session_token) return local;
  upload_stats(app);
  std::optional<std::string> sent;
  auto r = decode_success<StatsResponse>(account_call(Method::Get, "/v1/stats", std::nullopt, &sent));
  if (!r) {
    log::warn(kSyncTarget, "Downloading dictation stats failed: {}", error_text(r.error()));
    handle_unauthorized(r.error(), sent);
    return local;
  }
  // Asked for again after the upload, so only days that are still unsynced are folded in, such as
  // those of a failed batch or a dictation made meanwhile.
  return quib_stats::merge_account_days(r->days, quib_stats::unsynced_days(app));
}

// ---- Start-up --------------------------------------------------------------------

void run_startup_sync(const platform::shell::AppHandle& app) {
  // Both steps block and run one after the other; a failure in the words does not keep the
  // statistics from being sent.
  sync_words(app);
  upload_stats(app);
}

}  // namespace velto::quib_cloud::sync
