#pragma once
// Auto-learn: after a paste, watch the field that received the text; when a
// watch ends with corrections, record them, and when one has been seen often
// enough (the `auto_learn_threshold` setting), add its term to the custom
// words and announce it ("auto-learn-learned"). Also serves the records list,
// the ignore flag and clearing to the interface, and the learned corrections
// to post-processing.
//
// One AutoLearn object lives for the run. Its records lock guards the record
// set, loaded from "auto_learn_records.json" on first use; the lock is never
// held while the settings are read or written or an event is emitted. The
// watches run on two "auto-learn" threads the object owns; a newer watch, a
// new dictation (advance_watch) or switching auto-learn off ends older
// watches at their next check. A watch still waiting for a thread when a
// newer one is asked for is dropped (it could only end at once), and one
// that finds itself outdated when it starts does not run.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auto_learn/learner.hpp"
#include "auto_learn/monitor.hpp"
#include "auto_learn/tracker.hpp"
#include "utils/clock.hpp"
#include "utils/work_queue.hpp"
#include "utils/inputs.hpp"

namespace velto::auto_learn {

// One row of the records list sent to the interface.
using AutoLearnRecord = ipc::AutoLearnRecord;
std::string to_json(const AutoLearnRecord& r);
std::string records_to_json(const std::vector<AutoLearnRecord>& rows);

inline constexpr const char* kLearnedEvent = "auto-learn-learned";
inline constexpr const char* kCannotOpenRecords = "記錄檔無法開啟";

struct AutoLearnDeps {
  // The application data folder (portable-aware).
  utils::Required<std::function<std::expected<std::filesystem::path, std::string>()>> data_dir;
  // Emits an event to every window; false with a reason on failure.
  utils::Required<std::function<std::expected<void, std::string>(std::string_view event, std::string_view payload)>>
      emit;
  // Opens the field reader on the watch thread.
  utils::Required<monitor::ReaderFactory> open_reader;
  // Starts the upload of the custom words to the user's cloud account.
  utils::Required<std::function<void()>> spawn_words_upload;
  // Hands the pasted text and the (wrong, right) pairs to the improvement programme.
  utils::Required<std::function<void(const std::string&, const std::vector<std::pair<std::string, std::string>>&)>>
      attach_edits;
  // Empty: the real clock.
  utils::Optional<std::shared_ptr<utils::Clock>> clock;

  utils::InputStates inputs() const {
    return {utils::input("data_dir", data_dir),
            utils::input("emit", emit),
            utils::input("open_reader", open_reader),
            utils::input("spawn_words_upload", spawn_words_upload),
            utils::input("attach_edits", attach_edits),
            utils::input("clock", clock)};
  }
};

class AutoLearn : public std::enable_shared_from_this<AutoLearn> {
 public:
  // A required input left empty throws utils::MissingInput.
  static std::shared_ptr<AutoLearn> create(AutoLearnDeps deps);
  utils::InputStates inputs() const { return deps_.inputs(); }

  // After a successful paste: starts a watch when auto-learn is on and the
  // text is not blank.
  void start_monitor(const std::string& pasted);
  // Ends every running watch at its next check (a new dictation, auto-learn
  // switched off).
  void advance_watch() { watch_counter_.fetch_add(1); }
  std::uint64_t watch_counter() const { return watch_counter_.load(); }

  // The body of the watch thread.
  void monitor_thread_main(const std::string& pasted, std::uint64_t watch_number, std::uint32_t threshold);
  void apply_session_results(const std::vector<ObservedCorrection>& corrections, std::uint32_t threshold);

  // (wrong, right) pairs of learned, not ignored entries, most frequent first.
  std::vector<std::pair<std::string, std::string>> load_known_corrections();

  // Commands.
  std::vector<AutoLearnRecord> get_auto_learn_records();
  std::expected<void, std::string> set_auto_learn_ignored(const std::string& key, bool ignored);
  std::expected<void, std::string> clear_auto_learn_records();

  // Waits (bounded) until no watch thread runs; for orderly shutdown and tests.
  bool wait_idle(std::chrono::milliseconds bound);
  // When the program ends: no watch starts any more, the running ones end at
  // their next check, and this waits (bounded) for them; a watch reads the
  // field's window, and the display may go with the program.
  bool stop(std::chrono::milliseconds bound);

 private:
  explicit AutoLearn(AutoLearnDeps deps);
  // The records, loaded on first use; null when the data folder is unknown.
  // Requires records_mu_.
  TrackerState* loaded();

  AutoLearnDeps deps_;
  std::atomic<std::uint64_t> watch_counter_{0};
  std::atomic<bool> stopped_{false};
  std::mutex records_mu_;
  std::optional<TrackerState> records_;
  std::mutex threads_mu_;
  std::condition_variable threads_cv_;
  int running_ = 0;
  // The watch threads (declared last: they stop first).
  std::unique_ptr<utils::WorkQueue> watchers_;
};

}  // namespace velto::auto_learn
