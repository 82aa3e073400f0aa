#pragma once
// One dictation from the shortcut to the delivered text.
//
// `Dictation` holds what every dictation shares: its neighbours (ports.hpp),
// the clock, the process-wide counters and the delivery line. The actions of
// the shortcut table reach it:
//
//   TranscribeAction::start  - model check, focused application, recording,
//                              live stream, overlay; a readiness step waits
//                              for the first microphone samples to play the
//                              start sound and mute the output.
//   TranscribeAction::stop   - tray/overlay "transcribing", output mute
//                              restored, stop sound, and the dictation task.
//   transcription_task       - recorder stop, the recording's WAV file (first:
//                              the samples live nowhere else), transcription,
//                              post-processing, history, hook, statistics,
//                              then a "paste" step; its session guard tells
//                              the coordinator that the pipeline is free.
//                              A stop that takes longer than kEarlySaveAfter
//                              (a microphone that stopped delivering holds
//                              the capture engine's stop up to 2 s) has the
//                              samples recorded so far written meanwhile; the
//                              whole recording replaces them once the stop
//                              ends.
//   cancel_current_operation - back to idle from anywhere. The cancel is
//                              queued on the coordinator's channel and
//                              carried out on its thread, after every press
//                              sent before it has been handled
//                              (abandon_current_operation), so it ends the
//                              recording a press it followed began, even one
//                              whose start was still under way.
//
// Deliveries are serialised: every "paste" step takes a ticket when it is
// queued and delivers only after the previous ticket's delivery ended, so
// two dictations never interleave their clipboard work and texts arrive in
// the order the dictations stopped.
//
// None of these steps starts a thread of its own: each kind runs on a small
// work queue the Dictation owns, so a burst of shortcut events cannot pile up
// threads. Tasks (kTaskWorkers threads), paste steps (one "paste" thread, in
// ticket order) and readiness steps (two threads) are never dropped; a VAD
// pre-load asked while another one waits is skipped, as that one does the
// same work.
//
// Recording files "velto-{secs}.wav" are created exclusively; when the name
// exists, "-1", "-2", ... is added before ".wav", never overwriting a file.
//
// A recording whose dictation is cancelled before its history entry is saved
// is removed (by the cancel, or by the task when it notices the cancel): the
// next start would otherwise find it without an entry and transcribe the
// speech the user threw away. One whose program ends before its entry is
// saved stays, and the next start transcribes it.
//
// Cancelling after the readiness step muted the output restores the mute.
//
// An orderly end of the program (end_of_program) keeps what was said: a
// recording still running stops as a stop does, and each dictation between
// its stop and its stored entry is work in flight (utils::in_flight, "a
// dictation") that the end waits for. From the moment the end begins, each
// such dictation whose recording is on the disk has its entry kept beside
// the recording as well (what it has so far: its cleanup request, its
// application, its text once transcribed), updated as it goes on and
// removed once the entry is stored, so that a kill at any moment of the end
// (a session that follows its SIGTERM with SIGKILL) keeps as much as an end
// that runs to its bound. While the program ends no text is delivered (the
// main loop no longer runs), and an AI cleanup that has not answered by the
// time the end gives it is given up: the entry is stored with the text as
// transcribed and its cleanup marked as not done, as a failed cleanup is;
// such a dictation adds nothing to the statistics and has no improvement
// sample (the text asked for was never made).
//
// Log target: "velto_app_lib::actions" (start, stop, task, paste);
// "velto_app_lib::utils" (cancel). The dictated text is never logged.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "actions/focused_app.hpp"
#include "actions/ports.hpp"
#include "ipc/records/records.hpp"
#include "transcription_coordinator/coordinator.hpp"
#include "utils/clock.hpp"
#include "utils/in_flight.hpp"
#include "utils/inputs.hpp"
#include "utils/work_queue.hpp"

namespace velto::actions {

inline constexpr const char* kLogTarget = "velto_app_lib::actions";
inline constexpr std::chrono::milliseconds kStageSlice{25};
// How long a recorder stop may take before the samples recorded so far are
// written to the recording's file (a stop normally takes some 20 ms).
inline constexpr std::chrono::milliseconds kEarlySaveAfter{100};

// The interface's outcome: "typed", "empty", "silent", "failed".
using TranscriptionOutcome = velto::TranscriptionOutcome;
std::string_view outcome_wire_name(TranscriptionOutcome o);
// The event of a finished transcription (`samples` at 16 kHz) and its
// compact form {"outcome":"typed","audio_seconds":1.5,"wait_seconds":0.25}.
ipc::TranscriptionCompleteEvent transcription_complete_event(TranscriptionOutcome o, std::uint64_t samples,
                                                             double wait_seconds);
std::string transcription_complete_payload(TranscriptionOutcome o, std::uint64_t samples, double wait_seconds);

struct DictationDeps {
  utils::Required<std::function<DictationSettings()>> settings;
  utils::Required<std::shared_ptr<Recorder>> recorder;
  utils::Required<std::shared_ptr<Transcriber>> transcriber;
  utils::Required<std::shared_ptr<Surface>> surface;
  utils::Required<std::shared_ptr<Outlets>> outlets;
  // The application data folder (the hook lives in its "hooks" folder);
  // none: no hook.
  utils::Required<std::function<std::optional<std::filesystem::path>()>> data_dir;
  // The focused window; empty (no display): nothing is captured.
  utils::Optional<std::shared_ptr<platform::input::FocusSource>> focus;
  // Downloaded application rules; empty: the built-in rules.
  utils::Optional<std::function<std::optional<AppRules>()>> cached_rules;
  // Empty: the real clock.
  utils::Optional<std::shared_ptr<utils::Clock>> clock;

  utils::InputStates inputs() const {
    return {utils::input("settings", settings),         utils::input("recorder", recorder),
            utils::input("transcriber", transcriber),   utils::input("surface", surface),
            utils::input("outlets", outlets),           utils::input("data_dir", data_dir),
            utils::input("focus", focus),               utils::input("cached_rules", cached_rules),
            utils::input("clock", clock)};
  }
};

class Dictation : public std::enable_shared_from_this<Dictation> {
 public:
  // A required input left empty throws utils::MissingInput.
  static std::shared_ptr<Dictation> create(DictationDeps deps);

  // The coordinator that learns about finished pipelines and cancels.
  void set_coordinator(transcription_coordinator::TranscriptionCoordinator c);
  std::optional<transcription_coordinator::TranscriptionCoordinator> coordinator() const;

  void start(std::string_view binding_id, bool post_process);
  void stop(std::string_view binding_id, bool post_process);
  // Any thread; returns at once. With a coordinator the cancel goes onto its
  // channel behind every input sent before it; without one it is carried
  // out here.
  void cancel_current_operation();
  // The cancel itself (the coordinator's host calls it on the coordinator
  // thread): recording discarded, live stream and engine work stopped, tray
  // idle, overlay hidden. True when a recording or a stopped dictation's
  // pipeline was abandoned.
  bool abandon_current_operation();

  const DictationDeps& deps() const { return deps_; }
  utils::InputStates inputs() const { return deps_.inputs(); }
  utils::Clock& clock() const { return *deps_.clock; }
  std::uint64_t dictation_counter() const { return dictation_counter_.load(); }

  // Waits (tests, shutdown) until no dictation task or paste thread runs;
  // false when `bound` passed first.
  bool wait_quiet(std::chrono::milliseconds bound);

  // The program is ending in order (see the header comment). An AI cleanup
  // still waiting at `cleanup_until` is given up. Returns once the
  // coordinator has stopped a running recording (its dictation task is then
  // queued and held), or at `deadline`. Any thread but the coordinator's.
  void end_of_program(utils::Clock::SteadyTime cleanup_until, utils::Clock::SteadyTime deadline);
  bool ending() const;
  // The end's bound has passed: every dictation whose recording is on the
  // disk and whose entry is not stored yet is kept beside its recording
  // with what it has (its text when it has been transcribed; the next start
  // transcribes it again otherwise). How many were kept.
  std::size_t keep_unfinished();

  // Dictation tasks that may run at once (one transcribing while another
  // post-processes, say); more wait in order.
  static constexpr std::size_t kTaskWorkers = 2;
  // Threads of the stages a task may abandon while they still run.
  static constexpr std::size_t kStageWorkers = 4;

  // The task itself (public for the file that implements it).
  struct TaskInput {
    std::string binding_id;
    FocusedApp app;
    utils::Clock::SteadyTime stop_instant;
    bool post_process = false;
    bool streaming_overlay = false;
    std::uint64_t operation_id = 0;
    // The dictation as work in flight, from its stop to its stored entry.
    utils::in_flight::Hold hold;
  };
  void transcription_task(const TaskInput& in);

 private:
  explicit Dictation(DictationDeps deps);
  bool current(std::uint64_t operation_id) const;
  // The program is ending and the AI cleanup's time is up.
  bool cleanup_time_up() const;
  void emit_complete(TranscriptionOutcome o, std::uint64_t samples, utils::Clock::SteadyTime stop_instant);
  void finish_without_text(bool silent, std::uint64_t samples, utils::Clock::SteadyTime stop_instant);
  void raise_by_rule(const Notice& n);
  // The recording's new empty file, or why none could be made.
  std::expected<std::filesystem::path, std::string> reserve_wav_path(std::string& file_name);
  // Writes `samples` to `path` and reads them back; the reason (logged)
  // otherwise.
  std::expected<void, std::string> write_recording(const std::filesystem::path& path,
                                                   std::span<const float> samples);

  // A recording's file written while the recorder's stop was under way.
  struct SavedRecording {
    std::filesystem::path path;
    std::string file_name;
    std::vector<float> samples;  // what the file holds
  };
  struct EarlySave {
    enum class Phase { Queued, Watching, Saving, Done };
    std::mutex mu;
    std::condition_variable cv;
    Phase phase = Phase::Queued;
    bool stopped = false;  // the recorder's stop returned
    std::optional<SavedRecording> saved;
  };
  // The stage that watches a stop begun at `t0` and, when it is still under
  // way after kEarlySaveAfter, writes the samples recorded so far.
  void early_save(const std::string& binding_id, std::uint64_t operation_id, EarlySave& e,
                  utils::Clock::SteadyTime t0);
  // The stop returned: the early file, when the stage wrote one (a stage
  // that is writing is waited for).
  static std::optional<SavedRecording> end_early_save(EarlySave& e);
  std::optional<SavedRecording> save_samples_so_far(const std::string& binding_id, std::uint64_t operation_id);
  // The whole recording in place of the early file; false when that failed
  // (the early file stays as it is).
  bool complete_saved_recording(const SavedRecording& saved, std::span<const float> samples);

  // Recordings on the disk whose dictation has no history entry yet, with
  // the operation each belongs to. A cancel removes those of the operations
  // it ends.
  // Notes `path` of `operation_id`; when the operation is cancelled already,
  // removes the file instead and gives false.
  bool hold_recording(const std::filesystem::path& path, std::uint64_t operation_id);
  // Whether the operation is still current. Then `path` is no longer held
  // (its entry is saved next, and a later cancel leaves it); otherwise the
  // held file is removed.
  bool settle_recording(const std::optional<std::filesystem::path>& path, std::uint64_t operation_id);
  // The task saw its dictation cancelled: removes `path` unless the cancel
  // removed it already.
  void drop_recording(const std::filesystem::path& path);
  // Renames the finished file `from` over the held recording `to`; false
  // when `to` is no longer held (cancelled) or the rename failed.
  bool replace_recording(const std::filesystem::path& from, const std::filesystem::path& to);
  // The cancel: removes every held recording of an operation that is no
  // longer current.
  void drop_abandoned_recordings();

  struct PasteJob {
    std::string text;
    std::uint64_t operation_id = 0;
    utils::Clock::SteadyTime stop_instant;
    std::uint64_t counter = 0;
    std::uint64_t samples = 0;
    bool ai_failed = false;
    // Why the dictation is not in the history (raised once it is delivered).
    std::optional<std::string> not_saved;
    utils::Clock::SteadyTime spawned;
    std::uint64_t ticket = 0;
  };
  void paste_thread_main(const PasteJob& job);
  void task_begun();
  void task_ended();
  static void note_backlog(utils::WorkQueue::Posted posted, std::string_view what);

  DictationDeps deps_;
  mutable std::mutex coordinator_mu_;
  std::optional<transcription_coordinator::TranscriptionCoordinator> coordinator_;
  std::atomic<std::uint64_t> dictation_counter_{0};
  // Guards the readiness step's counter check, mute and flag against the
  // stop and cancel paths that undo the mute.
  std::mutex mute_mu_;
  std::atomic<bool> muted_by_readiness_{false};

  // Delivery line.
  std::mutex delivery_mu_;
  std::condition_variable delivery_cv_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;

  std::mutex held_mu_;
  std::map<std::filesystem::path, std::uint64_t> held_;

  // Dictations whose recording is on the disk and whose entry is not stored
  // yet: what the end keeps beside their recordings. Kept entries are
  // written under the lock, so the newest state is the one on the disk.
  struct UnfinishedDictation {
    HistoryRecord record;
    std::uint64_t operation_id = 0;
    bool kept = false;  // its entry is beside its recording
  };
  std::mutex unfinished_mu_;
  std::map<std::string, UnfinishedDictation> unfinished_;  // by recording file name
  class Unfinished;
  // Keeps `u` beside its recording when it is still current (under
  // unfinished_mu_); true when its entry is on the disk.
  bool keep_locked(UnfinishedDictation& u);
  // Every unfinished dictation's entry to the disk; how many are there.
  std::size_t keep_all_unfinished();

  // The orderly end.
  mutable std::mutex end_mu_;
  bool ending_ = false;
  utils::Clock::SteadyTime cleanup_until_{};

  // Running tasks and paste steps.
  std::mutex quiet_mu_;
  std::condition_variable quiet_cv_;
  int running_ = 0;

  // The threads the steps above run on (declared last: they stop first).
  std::unique_ptr<utils::WorkQueue> preload_;
  std::unique_ptr<utils::WorkQueue> readiness_;
  std::unique_ptr<utils::WorkQueue> tasks_;
  std::unique_ptr<utils::WorkQueue> stages_;
  std::unique_ptr<utils::WorkQueue> paste_;
};

// Shortcut actions over a Dictation.
class TranscribeAction final : public transcription_coordinator::ShortcutAction {
 public:
  TranscribeAction(std::weak_ptr<Dictation> d, bool post_process) : d_(std::move(d)), post_process_(post_process) {}
  void start(std::string_view binding_id, std::string_view shortcut) override;
  void stop(std::string_view binding_id, std::string_view shortcut) override;

 private:
  std::weak_ptr<Dictation> d_;
  bool post_process_;
};

class CancelAction final : public transcription_coordinator::ShortcutAction {
 public:
  explicit CancelAction(std::weak_ptr<Dictation> d) : d_(std::move(d)) {}
  void start(std::string_view, std::string_view) override;
  void stop(std::string_view, std::string_view) override {}

 private:
  std::weak_ptr<Dictation> d_;
};

class TestAction final : public transcription_coordinator::ShortcutAction {
 public:
  void start(std::string_view binding_id, std::string_view shortcut) override;
  void stop(std::string_view binding_id, std::string_view shortcut) override;
};

// The shortcut action table: "transcribe", "transcribe_with_post_process",
// "cancel", "test". Built once per Dictation and never changed.
class ActionMap {
 public:
  explicit ActionMap(const std::shared_ptr<Dictation>& d);
  std::shared_ptr<transcription_coordinator::ShortcutAction> find(std::string_view id) const;

 private:
  std::map<std::string, std::shared_ptr<transcription_coordinator::ShortcutAction>, std::less<>> map_;
};

// The process-wide table (set at set-up by start_dictation; null before).
void install_action_map(std::shared_ptr<ActionMap> map);
std::shared_ptr<ActionMap> action_map();

// What the coordinator drives: the table, the recorder's flag and the
// recording-state event through the surface.
std::shared_ptr<transcription_coordinator::CoordinatorHost> make_coordinator_host(
    std::shared_ptr<Dictation> d, std::shared_ptr<ActionMap> map);

// Set-up in one step: the table, the coordinator thread, the wiring between
// them. Returns the coordinator handle.
transcription_coordinator::TranscriptionCoordinator start_dictation(std::shared_ptr<Dictation> d);

}  // namespace velto::actions
