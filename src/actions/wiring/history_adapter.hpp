#pragma once
// The dictation's history outlet on the real history: a finished dictation's
// record becomes an entry of HistoryManager (which then applies retention),
// and recordings are written into the manager's recordings folder.
//
// HistoryOutlets decorates the program's other outlets: recordings_dir() and
// save_dictation() go to the history manager, everything else to `inner`.
//
// An entry that meets the database held by another program past the busy
// time-out is not given up: it is kept beside its recording at once
// (HistoryManager::keep_for_next_start) and saved again on a thread of its
// own, every kSaveRetryPause, until kSaveRetryWindow has passed since the
// first try; save_dictation() reports success meanwhile (the dictation goes
// on at once). When it is never stored in this run, `not_saved` is told why
// (the program raises its NotSaved notice); the next start makes the entry,
// with its text, from the kept copy. At quit, keep_unsaved() keeps every
// entry not stored yet, also one whose first try is still waiting for the
// lock. A retention failure after the entry was stored is logged, never
// reported as a lost entry.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "actions/forwarding_outlets.hpp"
#include "managers/history/manager.hpp"
#include "utils/clock.hpp"

namespace velto::actions::wiring {

inline constexpr std::chrono::seconds kSaveRetryPause{2};
inline constexpr std::chrono::minutes kSaveRetryWindow{2};

// The display label of the application a dictation was spoken into; by
// default its process name.
using AppLabeler = std::function<std::optional<std::string>(const FocusedApp&)>;

// HistoryManager::save_dictation for one record. A retention failure after
// the entry was stored is returned like any other failure: the entry stays
// stored and announced, and callers must not save it again.
std::expected<void, std::string> save_dictation_record(history::HistoryManager& history, const HistoryRecord& record,
                                                       const AppLabeler& labeler = {});

// Saves that wait for the database to be released, tried again in the order
// they came on one thread ("history-retry", started with the first one).
class SaveRetries {
 public:
  using Attempt = std::function<std::expected<void, history::SaveError>()>;
  SaveRetries(std::shared_ptr<utils::Clock> clock, std::function<void(const std::string&)> gave_up);
  // Stops the thread after the attempt under way (bounded by the busy
  // time-out); saves still waiting are dropped (their owner keeps them for
  // the next start).
  ~SaveRetries();
  SaveRetries(const SaveRetries&) = delete;
  SaveRetries& operator=(const SaveRetries&) = delete;

  // `attempt` failed first at `first`; it is tried again after a pause.
  void add(Attempt attempt, utils::Clock::SteadyTime first);
  std::size_t pending() const;

 private:
  struct Item {
    Attempt attempt;
    utils::Clock::SteadyTime first;
  };
  void run();

  std::shared_ptr<utils::Clock> clock_;
  std::function<void(const std::string&)> gave_up_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  bool stopping_ = false;
  std::thread thread_;
};

class HistoryOutlets final : public ForwardingOutlets {
 public:
  // `not_saved` receives the reason of an entry that was finally not stored
  // after waiting for the database; unset, it is only logged.
  HistoryOutlets(std::shared_ptr<history::HistoryManager> history, std::shared_ptr<Outlets> inner,
                 AppLabeler labeler = {}, std::function<void(const std::string&)> not_saved = {},
                 std::shared_ptr<utils::Clock> clock = {});

  std::filesystem::path recordings_dir() override { return history_->recordings_dir(); }
  // Success when the entry is stored or waits for the database to be
  // released; the reason when it cannot be stored.
  std::expected<void, std::string> save_dictation(const HistoryRecord& record) override;

  std::size_t saves_waiting() const { return retries_->pending(); }

  // Keeps `record` beside its recording for the next start
  // (HistoryManager::keep_for_next_start).
  bool keep_unfinished(const HistoryRecord& record) override;
  // Removes the entry kept beside `file_name`'s recording, unless a save
  // waiting for the database holds it.
  void forget_unfinished(const std::string& file_name) override;

  // At quit (main thread, before the program ends): keeps beside its
  // recording every entry that is not stored yet, so that the next start
  // makes it with its text. Returns how many are kept.
  std::size_t keep_unsaved();

 private:
  struct Unsaved {
    std::shared_ptr<const history::HistoryEntry> entry;
    bool kept = false;
  };
  // Keeps `entry` beside its recording unless it was stored or kept.
  void keep(const std::shared_ptr<const history::HistoryEntry>& entry);
  // `entry` is stored or given up: no longer kept.
  void settle(const std::shared_ptr<const history::HistoryEntry>& entry);

  std::shared_ptr<history::HistoryManager> history_;
  AppLabeler labeler_;
  std::shared_ptr<utils::Clock> clock_;
  std::mutex unsaved_mu_;
  std::vector<Unsaved> unsaved_;  // being saved, or waiting to be saved again
  // Last: its thread ends before the members above go.
  std::unique_ptr<SaveRetries> retries_;
};

}  // namespace velto::actions::wiring
