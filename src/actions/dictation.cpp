/*
 * Drives a dictation from shortcut press to queued transcription task, and back to idle on a
 * cancel. start() checks for a usable model, sets up stream and overlay, then asks the recorder to
 * record; stop() snapshots what the task needs and posts it to a work queue. Two recorder counters
 * tell late steps whether they still count: a stop moves the recording counter, a cancel moves
 * that and the operation counter. The coordinator reaches all this through Host and the ActionMap,
 * and start_dictation() wires them together.
 */
#include "actions/dictation.hpp"


#include "logging/log.hpp"
#include "transcription_coordinator/duration_text.hpp"

namespace velto::actions {

using transcription_coordinator::duration_debug;

namespace {
// Guards the pointer only; the table behind it is used without this lock.
std::mutex g_map_mu;
std::shared_ptr<ActionMap> g_map;
}  // namespace

std::string_view notice_code_name(NoticeCode code) {
  switch (code) {
    case NoticeCode::NoModelSelected: return "NoModelSelected";
    case NoticeCode::ModelLoadFailed: return "ModelLoadFailed";
    case NoticeCode::NoMicrophone: return "NoMicrophone";
    case NoticeCode::MicPermissionDenied: return "MicPermissionDenied";
    case NoticeCode::RecordingFailed: return "RecordingFailed";
    case NoticeCode::MicrophoneSilent: return "MicrophoneSilent";
    case NoticeCode::TranscriptionFailed: return "TranscriptionFailed";
    case NoticeCode::PasteFailed: return "PasteFailed";
    case NoticeCode::PasteBlockedElevated: return "PasteBlockedElevated";
    case NoticeCode::PostProcessFailed: return "PostProcessFailed";
    case NoticeCode::AiUnavailable: return "AiUnavailable";
    case NoticeCode::AiIncomplete: return "AiIncomplete";
    case NoticeCode::NotSaved: return "NotSaved";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; the caller
  // then still gets a valid name.
  return "RecordingFailed";
}

std::string not_saved_detail(std::string_view why) {
  return fmt::format("This dictation was not saved to the history: {}", why);
}

// ---- FirstSamples --------------------------------------------------------------------

void FirstSamplesSignal::signal() {
  {
    std::lock_guard<std::mutex> g(mu_);
    signalled_ = true;
  }
  cv_.notify_all();
}

// Releases waiters when no samples will come. It leaves signalled_ alone, so a close after a
// signal does not turn that success into a failure.
void FirstSamplesSignal::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Blocks without a time limit until signal() or close(). The predicate reads the stored flags, so
// a signal sent before the wait began is not lost. Signal then close gives true; close alone gives
// false.
bool FirstSamplesSignal::wait() {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [this] { return signalled_ || closed_; });
  return signalled_;
}

// ---- Dictation ---------------------------------------------------------------------------

Dictation::Dictation(DictationDeps deps) : deps_(std::move(deps)) {
  using utils::WorkQueue;
  auto queue = [](std::string name, std::size_t workers, std::size_t capacity, WorkQueue::Overflow overflow) {
    return std::make_unique<WorkQueue>(WorkQueue::Options{
        .name = std::move(name), .workers = workers, .capacity = capacity, .overflow = overflow, .clock = nullptr});
  };
  // One waiting pre-load does what a second one would: the second is skipped.
  preload_ = queue("vad-preload", 1, 1, WorkQueue::Overflow::RefuseNew);
  // Two, so that a readiness wait that outlives its recording holds up no other.
  readiness_ = queue("mic-ready", 2, 4, WorkQueue::Overflow::KeepAll);
  // KeepAll still takes a post beyond the capacity of 8 and answers OverBound, which
  // note_backlog() turns into a warning. The capacity here is a warning level, not a limit.
  tasks_ = queue("dictation-task", kTaskWorkers, 8, WorkQueue::Overflow::KeepAll);
  stages_ = queue("dictation-stage", kStageWorkers, 8, WorkQueue::Overflow::KeepAll);
  paste_ = queue("paste", 1, 8, WorkQueue::Overflow::KeepAll);
}

void Dictation::note_backlog(utils::WorkQueue::Posted posted, std::string_view what) {
  if (posted == utils::WorkQueue::Posted::OverBound)
    log::warn(kLogTarget, "Many {} steps are waiting; this one runs after them", what);
}

// Checks the inputs before anything is built, and fills in the clock so that later code can
// dereference it unchecked. The shared_ptr is made here because start() and stop() call
// shared_from_this(), which needs a shared owner; the private constructor rules out make_shared.
std::shared_ptr<Dictation> Dictation::create(DictationDeps deps) {
  utils::require_inputs("Dictation", deps.inputs());
  if (!deps.clock) deps.clock = utils::real_clock_ptr();
  return std::shared_ptr<Dictation>(new Dictation(std::move(deps)));
}

void Dictation::set_coordinator(transcription_coordinator::TranscriptionCoordinator c) {
  std::lock_guard<std::mutex> g(coordinator_mu_);
  coordinator_ = std::move(c);
}

// Gives out a copy of the handle, so callers talk to the coordinator without holding
// coordinator_mu_.
std::optional<transcription_coordinator::TranscriptionCoordinator> Dictation::coordinator() const {
  std::lock_guard<std::mutex> g(coordinator_mu_);
  return coordinator_;
}

// True until a cancel moves the operation counter past the id that stop() stored in the task's
// input.
bool Dictation::current(std::uint64_t operation_id) const {
  return deps_.recorder->operation_counter() == operation_id;
}

// The overlay shows the notice only when it is not busy with a dictation; notice_raise() happens
// either way, so the notice is not lost.
void Dictation::raise_by_rule(const Notice& n) {
  if (!deps_.surface->overlay_showing_dictation()) deps_.surface->overlay_show_notice(n);
  deps_.surface->notice_raise(n);
}

void Dictation::task_begun() {
  std::lock_guard<std::mutex> g(quiet_mu_);
  ++running_;
}

// The count changes under the lock that wait_quiet() tests it with, so a waiter cannot miss the
// step to zero between its test and its sleep.
void Dictation::task_ended() {
  {
    std::lock_guard<std::mutex> g(quiet_mu_);
    --running_;
  }
  quiet_cv_.notify_all();
}

// Measures `bound` in real time, not on the injected clock. A bound of zero is a plain check of
// the count.
bool Dictation::wait_quiet(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> g(quiet_mu_);
  return quiet_cv_.wait_for(g, bound, [this] { return running_ == 0; });
}

bool Dictation::ending() const {
  std::lock_guard<std::mutex> g(end_mu_);
  return ending_;
}

// False as long as the program is not ending, whatever cleanup_until_ holds; the limit itself
// already counts as passed.
bool Dictation::cleanup_time_up() const {
  std::lock_guard<std::mutex> g(end_mu_);
  return ending_ && deps_.clock->now() >= cleanup_until_;
}

// Sets the ending state first, then asks the coordinator to finish and waits for its answer until
// `deadline`. Calling it on the coordinator's own thread would leave nobody to give that answer,
// and the wait would run to the deadline.
void Dictation::end_of_program(utils::Clock::SteadyTime cleanup_until, utils::Clock::SteadyTime deadline) {
  {
    std::lock_guard<std::mutex> g(end_mu_);
    ending_ = true;
    cleanup_until_ = cleanup_until;
  }
  // A dictation whose recording reaches the disk from now on keeps its
  // entry beside it at once (Unfinished); those already there are kept here.
  struct KeepOnReturn {
    // A destructor does this so that it happens on each way out, with or without a coordinator.
    // Declared before the lock and `taken` below, it runs after both are gone, so no lock of this
    // function is held while entries are written.
    Dictation& d;
    ~KeepOnReturn() { d.keep_all_unfinished(); }
  } keep_on_return{*this};
  auto c = coordinator();
  if (!c) return;
  struct Taken {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the callback: when the deadline passes first, this function returns while the
  // callback may still run, and it must find its mutex and flag alive.
  auto taken = std::make_shared<Taken>();
  c->notify_end([taken] {
    {
      std::lock_guard<std::mutex> g(taken->mu);
      taken->done = true;
    }
    taken->cv.notify_all();
  });
  std::unique_lock<std::mutex> g(taken->mu);
  if (!deps_.clock->wait_until(g, taken->cv, deadline, [&] { return taken->done; }))
    log::warn(kLogTarget, "The program ends before the dictation's last shortcut events were handled");
}

void Dictation::start(std::string_view binding_id, bool /*post_process*/) {
  auto& clock = *deps_.clock;
  const auto t0 = clock.now();
  log::debug(kLogTarget, "TranscribeAction::start called for binding: {}", binding_id);
  deps_.outlets->advance_auto_learn_watch();
  // stop() picks this up again through current_focused_app() and hands it to the task.
  capture_focused_app(deps_.focus.value().get(), deps_.cached_rules);

  const auto t1 = clock.now();
  auto settings = deps_.settings();
  const std::string selected = settings.selected_model;
  bool background_load = false;
  // The load is started before the check below, so it can go on while the user speaks. The result
  // is kept to decide who reports a failure.
  if (!selected.empty()) background_load = deps_.transcriber->initiate_model_load(true);

  // Captures the recorder, not the Dictation, so a waiting pre-load does not keep the Dictation
  // alive.
  if (!utils::WorkQueue::accepted(preload_->post([recorder = deps_.recorder] {
        if (auto r = recorder->preload_vad(); !r) log::debug(kLogTarget, "VAD pre-load failed: {}", r.error());
      })))
    log::debug(kLogTarget, "VAD pre-load already waiting; not asking again");

  const auto model_kickoff = clock.now() - t1;
  // A model that is not loaded yet does not stop the recording; only a missing selection or a
  // model without a usable path does. Both returns come before the tray, stream or overlay are
  // touched, so there is nothing to undo.
  if (!deps_.transcriber->model_loaded()) {
    if (selected.empty()) {
      log::warn(kLogTarget, "Not starting recording: no model is selected");
      raise_by_rule(Notice{std::nullopt, NoticeCode::NoModelSelected, NoticeLevel::Error});
      return;
    }
    auto path = deps_.transcriber->model_path(selected);
    if (!path) {
      log::warn(kLogTarget, "Not starting recording: no model can transcribe it ({})", path.error());
      // When a background load was started, no notice is raised here.
      if (!background_load)
        raise_by_rule(Notice{deps_.transcriber->describe_load_failure(selected, path.error()),
                             NoticeCode::ModelLoadFailed, NoticeLevel::Error});
      return;
    }
  }

  dictation_counter_.fetch_add(1);
  auto ts = clock.now();
  deps_.surface->tray_sync(TrayState::Recording);
  const auto tray = clock.now() - ts;

  ts = clock.now();
  // Read afresh: the stream, VAD and overlay choices below follow the settings as they are now,
  // while `selected` above keeps the earlier choice.
  settings = deps_.settings();
  const bool streaming = deps_.transcriber->model_supports_streaming(settings.selected_model);
  // VAD off gives 0 whatever the model; VAD on gives 2 with a streaming model and 1 with any
  // other.
  const int vad_mode = !settings.vad_enabled ? 0 : (streaming ? 2 : 1);
  // Long-form chunking needs the stream even when the model itself cannot stream. It is started
  // before the recorder, and the refusal branch below cancels it.
  if (streaming || settings.long_form_chunking) deps_.transcriber->start_stream();
  const auto plan = clock.now() - ts;

  ts = clock.now();
  // Live style with a model that cannot stream falls back to "recording"; style None shows
  // nothing.
  if (settings.overlay_style != OverlayStyle::None)
    deps_.surface->overlay_show_recording(settings.overlay_style == OverlayStyle::Live && streaming ? "streaming"
                                                                                                 : "recording");
  const auto overlay = clock.now() - ts;
  log::debug(kLogTarget, "start-path pre-recording steps: model_kickoff={} tray={} settings+stream_plan={} overlay={}",
             duration_debug(model_kickoff), duration_debug(tray), duration_debug(plan), duration_debug(overlay));
  log::debug(kLogTarget, "Microphone mode - always_on: {}", settings.always_on_microphone);

  const auto t4 = clock.now();
  auto accepted = deps_.recorder->try_start_recording(binding_id, vad_mode);
  if (accepted) {
    log::debug(kLogTarget, "Recording request accepted in {}; waiting for first microphone samples",
               duration_debug(clock.now() - t4));
    {
      // Clears the flag before the readiness step is posted, so a cancel of this recording does
      // not act on a mute noted for an earlier one.
      std::lock_guard<std::mutex> g(mute_mu_);
      muted_by_readiness_.store(false);
    }
    // Carries the counter of this recording: if the recorder gave 7 and a stop has moved it on
    // when samples arrive, the step ends without sound or mute. Holding `self` keeps the Dictation
    // alive while the step waits.
    const auto posted = readiness_->post([self = shared_from_this(), first = accepted->first_samples,
                                          counter = accepted->recording_counter] {
      auto& rec = *self->deps_.recorder;
      if (!first || !first->wait()) {
        log::debug(kLogTarget, "Microphone readiness wait ended without receiving samples");
        return;
      }
      if (rec.recording_counter() != counter) {
        log::debug(kLogTarget, "Microphone became ready for an inactive recording");
        return;
      }
      log::debug(kLogTarget, "Microphone is receiving samples; recording is ready");
      self->deps_.surface->overlay_signal_ready();
      // Compared again because a stop or cancel may have come during the overlay call.
      if (rec.recording_counter() == counter) self->deps_.surface->play_sound(Sound::Start, true);
      // Check, mute and flag as one step: the stop and the cancel move the
      // counter on before they take this lock to undo the mute, so either
      // the mute is skipped or they see the flag and remove it.
      std::lock_guard<std::mutex> g(self->mute_mu_);
      if (rec.recording_counter() == counter) {
        rec.apply_mute();
        self->muted_by_readiness_.store(true);
      }
    });
    note_backlog(posted, "microphone readiness");
    if (!utils::WorkQueue::accepted(posted))
      log::error(kLogTarget, "Microphone readiness step not started: the dictation is shutting down");
    deps_.surface->set_cancel_shortcut_wanted(true);
  } else {
    const auto& e = accepted.error();
    log::debug(kLogTarget, "Failed to start recording: {}", e.text);
    // Undoes what was set up before the recorder was asked: the stream and the tray state.
    deps_.transcriber->cancel_stream();
    deps_.surface->tray_sync(TrayState::Idle);
    NoticeCode code = NoticeCode::RecordingFailed;
    if (e.kind == RecorderErrorKind::DeviceUnavailable) code = NoticeCode::NoMicrophone;
    if (e.kind == RecorderErrorKind::PermissionDenied) code = NoticeCode::MicPermissionDenied;
    Notice n{e.text, code, NoticeLevel::Error};
    // Shown without raise_by_rule()'s check, since this start may itself have put up the recording
    // overlay, which could hold the notice back.
    deps_.surface->overlay_show_notice(n);
    deps_.surface->notice_raise(n);
  }
  log::debug(kLogTarget, "TranscribeAction::start completed in {}", duration_debug(clock.now() - t0));
}

void Dictation::stop(std::string_view binding_id, bool post_process) {
  auto& clock = *deps_.clock;
  // Comes first so that a readiness step still waiting finds its recording inactive; the mute
  // removal further down relies on it.
  deps_.recorder->advance_recording_counter();
  deps_.surface->set_cancel_shortcut_wanted(false);
  const auto t_stop = clock.now();
  log::debug(kLogTarget, "TranscribeAction::stop called for binding: {}", binding_id);
  deps_.surface->tray_sync(TrayState::Transcribing);
  auto settings = deps_.settings();
  const bool streaming_overlay =
      settings.overlay_style == OverlayStyle::Live && deps_.transcriber->stream_active();
  if (streaming_overlay) {
    const ipc::StreamPhaseEvent working{StreamPhase::Working, StreamWorkKind::Transcribing};
    if (auto r = deps_.surface->emit_event(working); !r) {
      // An emission error is ignored.
    }
  } else {
    deps_.surface->overlay_show_recording("transcribing");
  }
  {
    std::lock_guard<std::mutex> g(mute_mu_);
    // Unconditional, unlike the cancel, which removes the mute only when the flag says the
    // readiness step set it.
    deps_.recorder->remove_mute();
    muted_by_readiness_.store(false);
  }
  // Asked for after the mute is removed, so the output is not still muted by the readiness step
  // when it plays.
  deps_.surface->play_sound(Sound::Stop, false);

  TaskInput in;
  in.binding_id = std::string(binding_id);
  // Copied now: the task may wait in the queue while another start captures a different
  // application.
  in.app = current_focused_app();
  in.stop_instant = t_stop;
  in.post_process = post_process;
  in.streaming_overlay = streaming_overlay;
  // A cancel from here on moves the counter away from this value, which is how the task's work is
  // recognised as abandoned.
  in.operation_id = deps_.recorder->operation_counter();
  in.hold = utils::in_flight::hold("a dictation");
  // Counted before posting. A worker could otherwise finish and call task_ended() first, and
  // wait_quiet() could see zero with a task already queued.
  task_begun();
  const auto posted = tasks_->post([self = shared_from_this(), in = std::move(in)]() mutable {
    self->transcription_task(in);
    // Released before task_ended(), so once wait_quiet() reports quiet this dictation is no longer
    // held as work in flight.
    in.hold.release();
    self->task_ended();
  });
  note_backlog(posted, "dictation task");
  if (!utils::WorkQueue::accepted(posted)) {
    // The refused step will not run its own task_ended(), so the count is taken back here;
    // otherwise wait_quiet() would time out from then on.
    task_ended();
    log::error(kLogTarget, "Dictation task not started: the dictation is shutting down");
  }
  log::debug(kLogTarget, "TranscribeAction::stop completed in {}", duration_debug(clock.now() - t_stop));
}

void Dictation::cancel_current_operation() {
  if (auto c = coordinator()) {
    c->notify_cancel();
    return;
  }
  abandon_current_operation();
}

bool Dictation::abandon_current_operation() {
  log::info(kUtilsTarget, "Initiating operation cancellation...");
  deps_.surface->set_cancel_shortcut_wanted(false);
  auto& rec = *deps_.recorder;
  // Read before cancel_recording() ends the recording, as the return value reports what was
  // abandoned.
  const bool was_recording = rec.is_recording();
  // A stopped dictation still in its pipeline counts as well: its
  // pipeline-finished notice may reach the coordinator before this cancel
  // does, and the cancel must still be reported.
  bool pipeline_running;
  {
    std::lock_guard<std::mutex> g(quiet_mu_);
    pipeline_running = running_ > 0;
  }
  rec.advance_recording_counter();
  // Must precede drop_abandoned_recordings(), which removes files of operations that are no longer
  // current; with the old counter the cancelled dictation's file would still look current.
  rec.advance_operation_counter();
  rec.cancel_recording();
  // The speech of a dictation stopped before this cancel is thrown away
  // with it: its recording is not kept for the next start to transcribe.
  drop_abandoned_recordings();
  // The readiness step may have muted the output for the abandoned recording.
  {
    std::lock_guard<std::mutex> g(mute_mu_);
    // The exchange tests and clears in one go, so a second cancel finds false and does not remove
    // a mute it did not cause.
    if (muted_by_readiness_.exchange(false)) rec.remove_mute();
  }
  deps_.transcriber->cancel_stream();
  deps_.transcriber->cancel_running();
  deps_.surface->tray_sync(TrayState::Idle);
  deps_.surface->overlay_hide();
  deps_.transcriber->maybe_unload_immediately("cancellation");
  log::info(kUtilsTarget, "Operation cancellation completed - returned to idle state");
  return was_recording || pipeline_running;
}

// ---- Actions -----------------------------------------------------------------------------

void TranscribeAction::start(std::string_view binding_id, std::string_view) {
  // The actions hold the Dictation weakly because the process-wide table outlives their callers;
  // once it is gone, a shortcut does nothing.
  if (auto d = d_.lock()) d->start(binding_id, post_process_);
}

void TranscribeAction::stop(std::string_view binding_id, std::string_view) {
  if (auto d = d_.lock()) d->stop(binding_id, post_process_);
}

// The cancel acts on the press; the release is ignored.
void CancelAction::start(std::string_view, std::string_view) {
  if (auto d = d_.lock()) d->cancel_current_operation();
}

void TestAction::start(std::string_view binding_id, std::string_view shortcut) {
  log::info(kLogTarget, "Shortcut ID '{}': Started - {} (App: {})", binding_id, shortcut, "Velto");
}

void TestAction::stop(std::string_view binding_id, std::string_view shortcut) {
  log::info(kLogTarget, "Shortcut ID '{}': Stopped - {} (App: {})", binding_id, shortcut, "Velto");
}

ActionMap::ActionMap(const std::shared_ptr<Dictation>& d) {
  // Both entries run the same Dictation and differ only in the flag, which is passed on at start
  // and at stop.
  map_.emplace("transcribe", std::make_shared<TranscribeAction>(d, false));
  map_.emplace("transcribe_with_post_process", std::make_shared<TranscribeAction>(d, true));
  map_.emplace("cancel", std::make_shared<CancelAction>(d));
  map_.emplace("test", std::make_shared<TestAction>());
}

// Null for an unknown id. The map's transparent comparison looks up the string_view without
// building a string.
std::shared_ptr<transcription_coordinator::ShortcutAction> ActionMap::find(std::string_view id) const {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

void install_action_map(std::shared_ptr<ActionMap> map) {
  std::lock_guard<std::mutex> g(g_map_mu);
  g_map = std::move(map);
}

// Returns a shared copy, so a caller's table stays valid even if another is installed meanwhile;
// null before the first install.
std::shared_ptr<ActionMap> action_map() {
  std::lock_guard<std::mutex> g(g_map_mu);
  return g_map;
}

namespace {
class Host final : public transcription_coordinator::CoordinatorHost {
 public:
  // `d` must not be null, as its dependencies are read here. Recorder and surface are held
  // strongly, so those calls work even after the Dictation is gone.
  Host(const std::shared_ptr<Dictation>& d, std::shared_ptr<ActionMap> map)
      : d_(d), rec_(d->deps().recorder), surface_(d->deps().surface), map_(std::move(map)) {}
  std::shared_ptr<transcription_coordinator::ShortcutAction> find_action(std::string_view id) override {
    return map_->find(id);
  }
  bool is_recording() override { return rec_->is_recording(); }
  std::expected<void, std::string> emit_recording_state(transcription_coordinator::RecordingPhase p) override {
    return surface_->emit_event(ipc::RecordingStateEvent{p});
  }
  bool cancel_operation() override {
    auto d = d_.lock();
    // False when the Dictation no longer exists: nothing was abandoned.
    return d && d->abandon_current_operation();
  }

 private:
  // Weak: the dictation holds the coordinator's handle, and the coordinator
  // thread this host.
  std::weak_ptr<Dictation> d_;
  std::shared_ptr<Recorder> rec_;
  std::shared_ptr<Surface> surface_;
  std::shared_ptr<ActionMap> map_;
};
}  // namespace

std::shared_ptr<transcription_coordinator::CoordinatorHost> make_coordinator_host(std::shared_ptr<Dictation> d,
                                                                                 std::shared_ptr<ActionMap> map) {
  return std::make_shared<Host>(d, std::move(map));
}

// The table exists before the coordinator starts, as the host looks actions up in it. Until
// set_coordinator() has run, cancel_current_operation() carries the cancel out on the caller's
// thread instead of queueing it.
transcription_coordinator::TranscriptionCoordinator start_dictation(std::shared_ptr<Dictation> d) {
  auto map = std::make_shared<ActionMap>(d);
  install_action_map(map);
  auto coord = transcription_coordinator::TranscriptionCoordinator::spawn(make_coordinator_host(d, map),
                                                                          d->deps().clock);
  d->set_coordinator(coord);
  return coord;
}

}  // namespace velto::actions
