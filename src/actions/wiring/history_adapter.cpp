/*
 * Turns a dictation's record into a history entry, stores it, and tries again later while the
 * database is locked. save_dictation() lists the entry in unsaved_ before the first try; on a lock
 * it keeps a copy and queues an attempt, which the SaveRetries thread runs and which calls
 * settle() once the entry is stored. unsaved_mu_ guards that list, and SaveRetries guards its
 * queue with a mutex of its own that is released during attempts. An entry given up after waiting
 * stays in unsaved_, so its kept copy remains for the next start.
 */
#include "actions/wiring/history_adapter.hpp"

#include <pthread.h>

#include <algorithm>

#include "logging/log.hpp"

namespace velto::actions::wiring {

namespace {

constexpr std::string_view kTarget = "velto_app_lib::actions";

velto::AppCategory category_of(actions::AppCategory c) {
  switch (c) {
    case actions::AppCategory::Email: return velto::AppCategory::Email;
    case actions::AppCategory::Chat: return velto::AppCategory::Chat;
    case actions::AppCategory::Document: return velto::AppCategory::Document;
    case actions::AppCategory::Other: break;
  }
  return velto::AppCategory::Other;
}

// The record's entry, saved now.
history::HistoryEntry entry_of(const history::HistoryManager& history, const HistoryRecord& r,
                               const AppLabeler& labeler) {
  std::optional<history::LanguageChoice> language;
  // A language is recorded only together with a source that can be decoded; without one the entry
  // gets no language choice, even if the record names a language.
  if (r.language_source) {
    if (auto source = json::from_wire_name<LanguageSource>(*r.language_source))
      language = history::LanguageChoice{r.language, *source};
  }
  std::optional<history::CapturedApp> app;
  // Without a process name no application is recorded, whatever its category. An unset labeler
  // falls back on the process name, while a set one may return no label.
  if (r.app.exe_name) {
    app = history::CapturedApp{r.app.exe_name, labeler ? labeler(r.app) : r.app.exe_name, category_of(r.app.category)};
  }
  return history.dictation_entry(r.file_name, r.transcription_text, r.post_process_requested, r.post_processed_text,
                                 r.post_process_prompt, language, app);
}

void apply_retention(history::HistoryManager& history) {
  if (auto r = history.cleanup_old_entries(); !r)
    log::error(kTarget, "Failed to remove old history entries after saving one: {}", r.error());
}

}  // namespace

std::expected<void, std::string> save_dictation_record(history::HistoryManager& history, const HistoryRecord& r,
                                                       const AppLabeler& labeler) {
  if (auto stored = history.store_entry(entry_of(history, r, labeler)); !stored)
    return std::unexpected(stored.error().message);
  if (auto cleaned = history.cleanup_old_entries(); !cleaned) return std::unexpected(cleaned.error());
  return {};
}

// ---- SaveRetries ----------------------------------------------------------------------

SaveRetries::SaveRetries(std::shared_ptr<utils::Clock> clock, std::function<void(const std::string&)> gave_up)
    : clock_(clock ? std::move(clock) : utils::real_clock_ptr()), gave_up_(std::move(gave_up)) {}

SaveRetries::~SaveRetries() {
  {
    // Set under the mutex, so run() cannot miss the change between testing its condition and going
    // to sleep.
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined with the mutex released, since run() must take it again to leave its wait. No thread
  // exists if no save ever had to wait.
  if (thread_.joinable()) thread_.join();
}

void SaveRetries::add(Attempt attempt, utils::Clock::SteadyTime first) {
  {
    std::lock_guard<std::mutex> g(mu_);
    items_.push_back(Item{std::move(attempt), first});
    // Tested and started under the mutex, so two concurrent calls cannot both start a thread.
    if (!thread_.joinable()) thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "history-retry");
      run();
    });
  }
  cv_.notify_all();
}

std::size_t SaveRetries::pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return items_.size();
}

void SaveRetries::run() {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    cv_.wait(g, [&] { return stopping_ || !items_.empty(); });
    // Tested before the queue is used, so items still waiting at the stop are dropped without a
    // last try.
    if (stopping_) return;
    // A pause before every attempt, so the holder of the lock can finish.
    if (clock_->wait_until(g, cv_, clock_->now() + kSaveRetryPause, [&] { return stopping_; })) return;
    // A copy, because the item has to stay in the queue for a possible next round.
    Item item = items_.front();
    // An attempt may block on the database; add() and pending() can go on meanwhile. Only this
    // thread removes items, so the front is still the same one afterwards.
    g.unlock();
    auto r = item.attempt();
    std::optional<std::string> lost;
    // A failure other than a lock is final at once. A lock is final when the window since the
    // first try has passed: after 119 seconds the item stays, after 120 it is given up. The test
    // follows the attempt, so an item that waited long behind others still gets a try.
    if (!r && (!r.error().locked || clock_->now() - item.first >= kSaveRetryWindow)) lost = r.error().message;
    g.lock();
    // The item stays first while it waits, so the entries keep their order.
    if (r || lost) items_.pop_front();
    if (r) {
      log::info(kTarget, "Saved the history entry once the database was released");
    } else if (lost) {
      log::error(kTarget, "Failed to save history entry: {}", *lost);
      if (gave_up_) {
        // Called unlocked, so the callback may itself use add() or pending() without a deadlock.
        g.unlock();
        gave_up_(*lost);
        g.lock();
      }
    }
  }
}

// ---- HistoryOutlets ----------------------------------------------------------------------

HistoryOutlets::HistoryOutlets(std::shared_ptr<history::HistoryManager> history, std::shared_ptr<Outlets> inner,
                               AppLabeler labeler, std::function<void(const std::string&)> not_saved,
                               std::shared_ptr<utils::Clock> clock)
    : ForwardingOutlets(std::move(inner)),
      history_(std::move(history)),
      labeler_(std::move(labeler)),
      clock_(clock ? std::move(clock) : utils::real_clock_ptr()),
      retries_(std::make_unique<SaveRetries>(clock_, std::move(not_saved))) {}

std::expected<void, std::string> HistoryOutlets::save_dictation(const HistoryRecord& record) {
  // Taken before the first try, so the time that try spends waiting for the lock counts towards
  // the retry window.
  const auto first = clock_->now();
  // Built once, so that the retries and the kept copy use the same entry. The pointer is also the
  // identity by which keep() and settle() find it in the list.
  auto entry = std::make_shared<const history::HistoryEntry>(entry_of(*history_, record, labeler_));
  {
    std::lock_guard<std::mutex> g(unsaved_mu_);
    unsaved_.push_back(Unsaved{entry, false});
  }
  auto stored = history_->store_entry(*entry);
  if (stored) {
    settle(entry);
    apply_retention(*history_);
    return {};
  }
  if (!stored.error().locked) {
    settle(entry);
    return std::unexpected(std::move(stored.error().message));
  }
  log::warn(kTarget, "The history database is held by another program ({}); saving the entry again later",
            stored.error().message);
  // From here on the entry survives the end of the program beside its
  // recording, whatever ends it.
  keep(entry);
  retries_->add(
      [this, history = history_, entry]() -> std::expected<void, history::SaveError> {
        auto r = history->store_entry(*entry);
        if (!r) return std::unexpected(std::move(r.error()));
        settle(entry);
        apply_retention(*history);
        return {};
      },
      first);
  return {};
}

void HistoryOutlets::keep(const std::shared_ptr<const history::HistoryEntry>& entry) {
  std::lock_guard<std::mutex> g(unsaved_mu_);
  auto it = std::find_if(unsaved_.begin(), unsaved_.end(), [&](const Unsaved& u) { return u.entry == entry; });
  if (it == unsaved_.end() || it->kept) return;  // stored meanwhile, or kept already
  // Written with the mutex held: otherwise settle() could remove the entry between the test and
  // the write, and leave behind a copy of an entry already stored.
  if (auto r = history_->keep_for_next_start(*entry); !r) {
    log::error(kTarget, "Could not keep the history entry of {} beside its recording: {}", entry->file_name, r.error());
    // The flag stays false, so keep_unsaved() tries this entry again.
    return;
  }
  it->kept = true;
}

void HistoryOutlets::settle(const std::shared_ptr<const history::HistoryEntry>& entry) {
  bool kept = false;
  {
    std::lock_guard<std::mutex> g(unsaved_mu_);
    auto it = std::find_if(unsaved_.begin(), unsaved_.end(), [&](const Unsaved& u) { return u.entry == entry; });
    if (it == unsaved_.end()) return;
    kept = it->kept;
    unsaved_.erase(it);
  }
  // The entry has left the list by now, so keep() cannot write the copy again after this removal.
  if (kept) history_->forget_kept(entry->file_name);
}

bool HistoryOutlets::keep_unfinished(const HistoryRecord& record) {
  // This entry is not listed in unsaved_, so settle() does not know of it; forget_unfinished()
  // removes the copy by file name.
  if (auto r = history_->keep_for_next_start(entry_of(*history_, record, labeler_)); !r) {
    log::error(kTarget, "Could not keep the history entry of {} beside its recording: {}", record.file_name, r.error());
    return false;
  }
  return true;
}

void HistoryOutlets::forget_unfinished(const std::string& file_name) {
  // Under the lock that keep() writes under: a save that starts waiting for
  // the database meanwhile finds its entry kept.
  std::lock_guard<std::mutex> g(unsaved_mu_);
  if (std::any_of(unsaved_.begin(), unsaved_.end(), [&](const Unsaved& u) { return u.entry->file_name == file_name; }))
    return;
  history_->forget_kept(file_name);
}

std::size_t HistoryOutlets::keep_unsaved() {
  std::vector<std::shared_ptr<const history::HistoryEntry>> all;
  {
    std::lock_guard<std::mutex> g(unsaved_mu_);
    for (const auto& u : unsaved_) all.push_back(u.entry);
  }
  // Works on the snapshot, because keep() locks unsaved_mu_ itself and the mutex is not recursive.
  // Entries stored since then are skipped there.
  for (const auto& e : all) keep(e);
  std::lock_guard<std::mutex> g(unsaved_mu_);
  // Counts earlier copies too: of three unsaved entries, with one kept before and one that fails
  // now, the result is 2.
  return static_cast<std::size_t>(std::count_if(unsaved_.begin(), unsaved_.end(), [](const Unsaved& u) { return u.kept; }));
}

}  // namespace velto::actions::wiring
