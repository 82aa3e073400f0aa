/*
 * Runs the learning cycle that follows a paste. start_monitor numbers a watch and queues it; on a
 * queue thread monitor_thread_main runs the session, and apply_session_results records what it
 * found and adds learned terms to the custom words. The watches share one counter: a watch is
 * current only while its number equals it. records_mu_ guards the record set, and the methods that
 * return lists copy out under it and sort after releasing it.
 */
#include "auto_learn/auto_learn.hpp"


#include <algorithm>
#include <thread>

#include "json/json.hpp"
#include "logging/log.hpp"
#include "settings/settings.hpp"
#include "text/text_util.hpp"
#include "utils/quote.hpp"
#include "utils/timestamp.hpp"

namespace velto::auto_learn {
namespace {

constexpr std::string_view kTarget = "velto_app_lib::auto_learn";

void write_record(json::Writer& w, const AutoLearnRecord& r) {
  (void)json::write_record(w, json::Fields<AutoLearnRecord>::table, r);
}

std::string lower_trimmed(std::string_view s) { return text_util::to_lower(text_util::trim(s)); }

}  // namespace

std::string to_json(const AutoLearnRecord& r) {
  return json::to_compact([&](json::Writer& w) { write_record(w, r); });
}

std::string records_to_json(const std::vector<AutoLearnRecord>& rows) {
  return json::to_compact([&](json::Writer& w) {
    w.begin_array();
    for (const auto& r : rows) write_record(w, r);
    w.end_array();
  });
}

AutoLearn::AutoLearn(AutoLearnDeps deps) : deps_(std::move(deps)) {
  utils::require_inputs("AutoLearn", deps_.inputs());
  if (!deps_.clock) deps_.clock = utils::real_clock_ptr();
  // Only the newest watch is current, so a waiting one that must make room
  // is dropped. The second thread serves a new watch while an outdated one
  // still sleeps towards its next check.
  watchers_ = std::make_unique<utils::WorkQueue>(utils::WorkQueue::Options{
      .name = "auto-learn", .workers = 2, .capacity = 2, .overflow = utils::WorkQueue::Overflow::DropOldest,
      .clock = nullptr});
}

// The constructor is private, which rules out make_shared. start_monitor calls shared_from_this,
// so the object must be owned by a shared_ptr from the start.
std::shared_ptr<AutoLearn> AutoLearn::create(AutoLearnDeps deps) {
  return std::shared_ptr<AutoLearn>(new AutoLearn(std::move(deps)));
}

// The pointer leads into records_, so it may be used only while records_mu_ is held. A failed
// folder lookup is not remembered: the next call asks again.
TrackerState* AutoLearn::loaded() {
  if (records_) return &*records_;
  auto dir = deps_.data_dir();
  if (!dir) {
    log::warn(kTarget, "auto-learn: 找不到資料夾：{}", dir.error());
    return nullptr;
  }
  records_ = tracker::load_records(*dir / kRecordsFileName);
  return &*records_;
}

void AutoLearn::start_monitor(const std::string& pasted) {
  const settings::AppSettings s = settings::get_settings();
  if (stopped_.load() || !s.auto_learn_enabled || text_util::trim(pasted).empty()) return;
  // fetch_add returns the old value, so the watch gets the value the counter now holds: from 4,
  // this watch is number 5 and number 4 is outdated at once.
  const std::uint64_t number = watch_counter_.fetch_add(1) + 1;
  const std::uint32_t threshold = s.auto_learn_threshold;
  // Counts the watch as running until its job has run or was dropped.
  struct Running {
    std::shared_ptr<AutoLearn> self;
    explicit Running(std::shared_ptr<AutoLearn> s) : self(std::move(s)) {
      std::lock_guard<std::mutex> lock(self->threads_mu_);
      ++self->running_;
    }
    // self is released only after the body has ended and the lock with it, so the mutex outlives
    // its unlocking even if this was the last reference.
    ~Running() {
      std::lock_guard<std::mutex> lock(self->threads_mu_);
      --self->running_;
      self->threads_cv_.notify_all();
    }
  };
  // Counted before the post, so wait_idle cannot see zero while the job is still on its way to a
  // thread.
  auto running = std::make_shared<Running>(shared_from_this());
  const auto posted = watchers_->post([running, pasted, number, threshold] {
    // A newer paste came first: this watch would end at its first check.
    if (running->self->watch_counter_.load() != number) return;
    running->self->monitor_thread_main(pasted, number, threshold);
  });
  // From here only the job can hold the count, so dropping or refusing it brings the count down.
  running.reset();
  if (!utils::WorkQueue::accepted(posted)) log::warn(kTarget, "auto-learn: 無法啟動監看執行緒：{}", "the watch queue is stopped");
}

bool AutoLearn::wait_idle(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(threads_mu_);
  return threads_cv_.wait_for(lock, bound, [&] { return running_ == 0; });
}

// The flag comes first: if the counter moved first, a paste between the two steps could start a
// watch that nothing outdates.
bool AutoLearn::stop(std::chrono::milliseconds bound) {
  stopped_.store(true);
  advance_watch();
  return wait_idle(bound);
}

void AutoLearn::monitor_thread_main(const std::string& pasted, std::uint64_t watch_number,
                                    std::uint32_t threshold) {
  auto found = monitor::run_session(pasted, watch_number, watch_counter_, *deps_.clock, deps_.open_reader);
  if (found.empty()) return;
  apply_session_results(found, threshold);
  std::vector<std::pair<std::string, std::string>> edits;
  edits.reserve(found.size());
  for (const auto& c : found) edits.emplace_back(c.wrong, c.right);
  deps_.attach_edits(pasted, edits);
}

void AutoLearn::apply_session_results(const std::vector<ObservedCorrection>& corrections,
                                      std::uint32_t threshold) {
  if (log::enabled(log::Level::Debug, kTarget)) {
    for (const auto& c : corrections) {
      log::debug(kTarget, "auto-learn: 記錄修正 {}（前文「{}」後文「{}」）", session::correction_key(c),
                 c.left_context, c.right_context);
    }
  }
  const std::string now = utils::rfc3339_local(deps_.clock->system_now());
  std::vector<LearnedTermEvent> learned;
  {
    std::lock_guard<std::mutex> lock(records_mu_);
    TrackerState* state = loaded();
    if (!state) return;
    learned = tracker::record_corrections(*state, corrections, threshold, now);
    // A failed save is only logged: the counts stay in memory and the terms learned now are still
    // added.
    if (auto saved = tracker::save_records(*state); !saved) {
      log::warn(kTarget, "auto-learn: 記錄檔儲存失敗：{}", saved.error());
    }
  }
  for (const auto& term : learned) {
    // The check and the append are one settings update, so a concurrent
    // change of the settings cannot drop the learned word.
    bool added = false;
    const auto saved = settings::update([&](settings::AppSettings& s) {
      // The comparison ignores case and outer spaces, so an existing "tensor" keeps "Tensor" from
      // being added; a word that is added keeps its own spelling.
      const std::string wanted = lower_trimmed(term.term);
      bool present = std::any_of(s.custom_words.begin(), s.custom_words.end(),
                                 [&](const std::string& w) { return lower_trimmed(w) == wanted; });
      if (!present) {
        s.custom_words.push_back(term.term);
        added = true;
      }
    });
    if (!saved && added) {
      // A word the settings could not keep is neither uploaded nor announced.
      log::warn(kTarget, "auto-learn: 無法把「{}」加入自訂詞彙：{}", term.term, saved.error());
      continue;
    }
    if (added) {
      deps_.spawn_words_upload();
      log::info(kTarget, "auto-learn: 學會「{}」（原本常被辨識成「{}」，已修正 {} 次）", term.term,
                term.wrong_example, term.count);
    }
    // Also reached when the word was already in the list: the event goes out, but nothing is
    // uploaded.
    if (auto sent = deps_.emit(kLearnedEvent, to_json(term)); !sent) {
      log::warn(kTarget, "auto-learn: 無法通知前端：{}", sent.error());
    }
  }
}

std::vector<std::pair<std::string, std::string>> AutoLearn::load_known_corrections() {
  struct Known {
    std::string wrong, right;
    std::uint32_t count;
  };
  std::vector<Known> known;
  {
    std::lock_guard<std::mutex> lock(records_mu_);
    TrackerState* state = loaded();
    if (!state) return {};
    for (const auto& [key, e] : state->data.entries) {
      // Without both learned fields there is no pair to offer, and an identical pair would correct
      // nothing.
      if (e.ignored || !e.learned_term || !e.learned_from || *e.learned_from == *e.learned_term) continue;
      known.push_back({*e.learned_from, *e.learned_term, e.count});
    }
  }
  // Stable, so equal counts keep the order of the entries.
  std::stable_sort(known.begin(), known.end(), [](const Known& a, const Known& b) { return a.count > b.count; });
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(known.size());
  for (auto& k : known) out.emplace_back(std::move(k.wrong), std::move(k.right));
  return out;
}

std::vector<AutoLearnRecord> AutoLearn::get_auto_learn_records() {
  std::vector<AutoLearnRecord> rows;
  {
    std::lock_guard<std::mutex> lock(records_mu_);
    TrackerState* state = loaded();
    if (!state) return {};
    for (const auto& [key, e] : state->data.entries) {
      std::optional<std::string> last;
      // The last occurrence is taken as the newest; an entry with none leaves the time unset.
      if (!e.occurrences.empty()) last = e.occurrences.back().at;
      rows.push_back({key, e.wrong, e.right, e.count, e.learned_term, e.ignored, std::move(last)});
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const AutoLearnRecord& a, const AutoLearnRecord& b) { return a.count > b.count; });
  return rows;
}

std::expected<void, std::string> AutoLearn::set_auto_learn_ignored(const std::string& key, bool ignored) {
  std::lock_guard<std::mutex> lock(records_mu_);
  TrackerState* state = loaded();
  if (!state) return std::unexpected(kCannotOpenRecords);
  auto it = state->data.entries.find(key);
  if (it == state->data.entries.end()) return std::unexpected("找不到記錄：" + utils::quote_bounded(key));
  // Takes effect in memory at once; a failed save returns an error but does not undo it.
  it->second.ignored = ignored;
  return tracker::save_records(*state);
}

std::expected<void, std::string> AutoLearn::clear_auto_learn_records() {
  std::lock_guard<std::mutex> lock(records_mu_);
  TrackerState* state = loaded();
  if (!state) return std::unexpected(kCannotOpenRecords);
  // Only the records go; words already added to the settings stay there.
  state->data.entries.clear();
  return tracker::save_records(*state);
}

}  // namespace velto::auto_learn
