// The dictation task: from the stopped recording to the "paste" thread.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "actions/dictation.hpp"
#include "fmt/format.h"
#include "json/json.hpp"
#include "logging/log.hpp"
#include "utils/private_dir.hpp"
#include "transcription_coordinator/duration_text.hpp"
#include "transcription_hook/hook.hpp"
#include "utils/files.hpp"

namespace velto::actions {

using transcription_coordinator::duration_debug;

namespace {

// Runs `work` on `stages`; waits for it in slices of 25 ms while `current()`
// holds. None when the stage was abandoned (the work then ends on its own).
template <class T>
std::optional<T> cancellable_stage(utils::Clock& clock, utils::WorkQueue& stages, const std::function<bool()>& current,
                                   std::function<T()> work) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> result;
  };
  auto shared = std::make_shared<Shared>();
  auto run = [shared, work = std::move(work)] {
    T r = work();
    {
      std::lock_guard<std::mutex> g(shared->mu);
      shared->result = std::move(r);
    }
    shared->cv.notify_all();
  };
  if (!utils::WorkQueue::accepted(stages.post(run))) run();  // shutting down: on this thread
  std::unique_lock<std::mutex> g(shared->mu);
  for (;;) {
    if (!current()) return std::nullopt;  // the work is abandoned where it stands
    clock.wait_until(g, shared->cv, clock.now() + kStageSlice,
                     [&] { return shared->result.has_value() || !current(); });
    if (shared->result && current()) return std::move(*shared->result);
  }
}

// The session guard: unload when asked for, then tell the coordinator.
class SessionGuard {
 public:
  explicit SessionGuard(Dictation& d) : d_(d) {}
  ~SessionGuard() {
    d_.deps().transcriber->maybe_unload_immediately("transcription session");
    if (auto c = d_.coordinator()) c->notify_pipeline_done();
  }

 private:
  Dictation& d_;
};

}  // namespace

std::string_view outcome_wire_name(TranscriptionOutcome o) { return json::wire_name(o); }

ipc::TranscriptionCompleteEvent transcription_complete_event(TranscriptionOutcome o, std::uint64_t samples,
                                                             double wait_seconds) {
  return {o, static_cast<double>(samples) / 16000.0, wait_seconds};
}

std::string transcription_complete_payload(TranscriptionOutcome o, std::uint64_t samples, double wait_seconds) {
  return ipc::to_json(transcription_complete_event(o, samples, wait_seconds));
}

void Dictation::emit_complete(TranscriptionOutcome o, std::uint64_t samples, utils::Clock::SteadyTime stop_instant) {
  auto now = deps_.clock->now();
  double wait = now < stop_instant ? 0.0 : std::chrono::duration<double>(now - stop_instant).count();
  if (auto r = deps_.surface->emit_event(transcription_complete_event(o, samples, wait)); !r)
    log::warn(kLogTarget, "Failed to emit transcription complete: {}", r.error());
}

void Dictation::finish_without_text(bool silent, std::uint64_t samples, utils::Clock::SteadyTime stop_instant) {
  TranscriptionOutcome outcome;
  if (silent) {
    log::warn(kLogTarget, "The microphone sent only digital silence; nothing was transcribed");
    Notice n{std::nullopt, NoticeCode::MicrophoneSilent, NoticeLevel::Error};
    deps_.surface->overlay_show_notice(n);
    deps_.surface->notice_raise(n);
    outcome = TranscriptionOutcome::Silent;
  } else {
    deps_.surface->overlay_hide();
    outcome = TranscriptionOutcome::Empty;
  }
  deps_.surface->tray_sync(TrayState::Idle);
  emit_complete(outcome, samples, stop_instant);
}

std::expected<std::filesystem::path, std::string> Dictation::reserve_wav_path(std::string& file_name) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->system_now().time_since_epoch());
  const auto dir = deps_.outlets->recordings_dir();
  // Recordings hold the user's words: a private folder, private files.
  (void)utils::create_private_dirs(dir);
  auto made = utils::create_exclusive_file(dir, fmt::format("velto-{}", secs.count()), ".wav", 1000,
                                           utils::kPrivateFileMode);
  if (made) {
    file_name = made->filename().string();
    return *made;
  }
  std::string why = made.error().error != EEXIST ? std::strerror(made.error().error) : "no free recording file name";
  log::error(kLogTarget, "Failed to save WAV file: {}", why);
  if (made.error().error != EEXIST) file_name = made.error().path.filename().string();
  return std::unexpected(std::move(why));
}


std::expected<void, std::string> Dictation::write_recording(const std::filesystem::path& path,
                                                            std::span<const float> samples) {
  auto& out = *deps_.outlets;
  std::expected<void, std::string> written;
  try {
    written = out.write_wav(path, samples);
  } catch (const std::exception& e) {
    written = std::unexpected(std::string());
    log::error(kLogTarget, "WAV save task panicked: {}", e.what());
  }
  if (!written) {
    if (!written.error().empty()) log::error(kLogTarget, "Failed to save WAV file: {}", written.error());
    return std::unexpected(written.error().empty() ? std::string("the recording could not be written")
                                                   : written.error());
  }
  if (auto v = out.verify_wav(path, samples.size()); !v) {
    log::error(kLogTarget, "WAV verification failed: {}", v.error());
    return std::unexpected(v.error());
  }
  return {};
}

void Dictation::early_save(const std::string& binding_id, std::uint64_t operation_id, EarlySave& e,
                           utils::Clock::SteadyTime t0) {
  std::unique_lock<std::mutex> g(e.mu);
  e.phase = EarlySave::Phase::Watching;
  if (deps_.clock->wait_until(g, e.cv, t0 + kEarlySaveAfter, [&] { return e.stopped; })) {
    e.phase = EarlySave::Phase::Done;
    return;
  }
  e.phase = EarlySave::Phase::Saving;
  g.unlock();
  std::optional<SavedRecording> saved;
  try {
    saved = save_samples_so_far(binding_id, operation_id);
  } catch (const std::exception& ex) {
    log::error(kLogTarget, "Writing the samples recorded so far failed: {}", ex.what());
  }
  g.lock();
  e.saved = std::move(saved);
  e.phase = EarlySave::Phase::Done;
  g.unlock();
  e.cv.notify_all();
}

std::optional<Dictation::SavedRecording> Dictation::end_early_save(EarlySave& e) {
  std::unique_lock<std::mutex> g(e.mu);
  e.stopped = true;
  e.cv.notify_all();
  // A stage still queued or watching writes nothing now; a write under way
  // is waited for.
  e.cv.wait(g, [&] { return e.phase != EarlySave::Phase::Saving; });
  return std::move(e.saved);
}

std::optional<Dictation::SavedRecording> Dictation::save_samples_so_far(const std::string& binding_id,
                                                                      std::uint64_t operation_id) {
  if (!current(operation_id)) return std::nullopt;
  auto samples = deps_.recorder->samples_so_far(binding_id);
  if (!samples || samples->empty()) return std::nullopt;
  log::info(kLogTarget, "The recorder's stop is taking long; writing the {} samples recorded so far",
            samples->size());
  SavedRecording saved;
  auto path = reserve_wav_path(saved.file_name);
  if (!path) return std::nullopt;
  const auto tw = deps_.clock->now();
  if (!write_recording(*path, *samples)) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    return std::nullopt;
  }
  if (!hold_recording(*path, operation_id)) return std::nullopt;
  log::info(kLogTarget, "Recording written to {} in {} before the recorder's stop ended", saved.file_name,
            duration_debug(deps_.clock->now() - tw));
  saved.path = std::move(*path);
  saved.samples = std::move(*samples);
  return saved;
}

bool Dictation::complete_saved_recording(const SavedRecording& saved, std::span<const float> samples) {
  // Written beside it and renamed over it, so that the file is whole at
  // every moment; a temporary file left by a program ended meanwhile is
  // removed at the next start.
  if (auto temporary = utils::create_temporary_beside(saved.path); !temporary) {
    log::error(kLogTarget, "Failed to save WAV file: {}", temporary.error().message);
  } else {
    ::close(temporary->fd);
    const std::filesystem::path& tmp = temporary->path;
    if (write_recording(tmp, samples) && replace_recording(tmp, saved.path)) {
      log::debug(kLogTarget, "Recording {} completed with the {} samples of the stop", saved.file_name,
                 samples.size());
      return true;
    }
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
  }
  log::warn(kLogTarget, "The recording {} keeps the {} samples written before the recorder's stop ended",
            saved.file_name, saved.samples.size());
  return false;
}

namespace {
void remove_cancelled(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::remove(path, ec))
    log::info(kLogTarget, "Removed the recording {} of a cancelled dictation", path.filename().string());
  else if (ec)
    log::warn(kLogTarget, "Failed to remove the recording {} of a cancelled dictation: {}",
              path.filename().string(), ec.message());
}
}  // namespace

bool Dictation::hold_recording(const std::filesystem::path& path, std::uint64_t operation_id) {
  std::lock_guard<std::mutex> g(held_mu_);
  if (!current(operation_id)) {
    remove_cancelled(path);
    return false;
  }
  held_[path] = operation_id;
  return true;
}

bool Dictation::settle_recording(const std::optional<std::filesystem::path>& path, std::uint64_t operation_id) {
  std::lock_guard<std::mutex> g(held_mu_);
  if (current(operation_id)) {
    if (path) held_.erase(*path);
    return true;
  }
  if (path && held_.erase(*path) > 0) remove_cancelled(*path);
  return false;
}

void Dictation::drop_recording(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> g(held_mu_);
  if (held_.erase(path) > 0) remove_cancelled(path);
}

bool Dictation::replace_recording(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::lock_guard<std::mutex> g(held_mu_);
  if (!held_.contains(to)) return false;
  if (auto moved = utils::move_into_place(from, to); !moved) {
    log::error(kLogTarget, "Failed to save WAV file: {}", moved.error().message);
    return false;
  }
  return true;
}

void Dictation::drop_abandoned_recordings() {
  std::lock_guard<std::mutex> g(held_mu_);
  for (auto it = held_.begin(); it != held_.end();) {
    if (current(it->second)) {
      ++it;
      continue;
    }
    remove_cancelled(it->first);
    it = held_.erase(it);
  }
}

// A dictation from its recording on the disk to its stored entry, as the
// end finds it; it is no longer found once this goes. While the program
// ends, each change is kept beside the recording at once.
class Dictation::Unfinished {
 public:
  explicit Unfinished(Dictation& d) : d_(d) {}
  ~Unfinished() { done(true); }
  Unfinished(const Unfinished&) = delete;
  Unfinished& operator=(const Unfinished&) = delete;

  void begin(HistoryRecord record, std::uint64_t operation_id) {
    std::lock_guard<std::mutex> g(d_.unfinished_mu_);
    name_ = record.file_name;
    auto& u = d_.unfinished_[*name_];
    u = UnfinishedDictation{std::move(record), operation_id, false};
    if (d_.ending()) d_.keep_locked(u);
  }
  template <class F>
  void update(F f) {
    std::lock_guard<std::mutex> g(d_.unfinished_mu_);
    if (!name_) return;
    auto it = d_.unfinished_.find(*name_);
    if (it == d_.unfinished_.end()) return;
    f(it->second.record);
    if (d_.ending()) d_.keep_locked(it->second);
  }
  // `served`: the entry is stored, or the dictation is gone (cancelled), so
  // a copy kept beside the recording goes too; otherwise (its save failed)
  // the copy stays for the next start.
  void done(bool served) {
    std::lock_guard<std::mutex> g(d_.unfinished_mu_);
    if (!name_) return;
    if (auto it = d_.unfinished_.find(*name_); it != d_.unfinished_.end()) {
      if (it->second.kept && served) d_.deps_.outlets->forget_unfinished(*name_);
      d_.unfinished_.erase(it);
    }
    name_.reset();
  }

 private:
  Dictation& d_;
  std::optional<std::string> name_;
};

bool Dictation::keep_locked(UnfinishedDictation& u) {
  // A cancelled dictation's recording is gone: nothing is kept of it.
  if (!current(u.operation_id)) return false;
  if (!deps_.outlets->keep_unfinished(u.record)) return false;
  if (!std::exchange(u.kept, true))
    log::info(kLogTarget, "The program is ending: the dictation recorded in {} is kept beside its recording until its "
              "entry is stored", u.record.file_name);
  return true;
}

std::size_t Dictation::keep_all_unfinished() {
  std::lock_guard<std::mutex> g(unfinished_mu_);
  std::size_t kept = 0;
  for (auto& [name, u] : unfinished_) kept += keep_locked(u) ? 1 : 0;
  return kept;
}

std::size_t Dictation::keep_unfinished() {
  std::lock_guard<std::mutex> g(unfinished_mu_);
  std::size_t kept = 0;
  for (auto& [name, u] : unfinished_) {
    if (!keep_locked(u)) continue;
    ++kept;
    log::warn(kLogTarget, "The program ends before the entry of the dictation recorded in {} was stored; it is kept "
              "beside its recording{}",
              name, u.record.transcription_text.empty() ? ", to be transcribed again" : " with its text");
  }
  return kept;
}

void Dictation::transcription_task(const TaskInput& in) {
  auto& clock = *deps_.clock;
  auto& rec = *deps_.recorder;
  auto& tx = *deps_.transcriber;
  auto& ui = *deps_.surface;
  auto& out = *deps_.outlets;
  SessionGuard guard(*this);
  log::debug(kLogTarget, "Starting async transcription task for binding: {}", in.binding_id);
  auto is_current = [this, id = in.operation_id] { return current(id); };

  const auto t0 = clock.now();
  // Until the stop returns, the samples exist only in this process; a stop
  // held up (a microphone that stopped delivering makes the capture engine
  // wait for it) gets them written meanwhile by a stage of its own.
  auto early = std::make_shared<EarlySave>();
  {
    std::weak_ptr<Dictation> weak = shared_from_this();
    const auto posted = stages_->post([weak, early, binding = in.binding_id, op = in.operation_id, t0] {
      if (auto self = weak.lock()) {
        self->early_save(binding, op, *early, t0);
      } else {
        std::lock_guard<std::mutex> g(early->mu);
        early->phase = EarlySave::Phase::Done;
      }
    });
    if (!utils::WorkQueue::accepted(posted)) {
      std::lock_guard<std::mutex> g(early->mu);
      early->phase = EarlySave::Phase::Done;
    }
  }
  auto samples_opt = rec.stop_recording(in.binding_id, in.operation_id);
  std::optional<SavedRecording> early_saved = end_early_save(*early);
  if (samples_opt && samples_opt->empty() && early_saved && is_current()) {
    log::warn(kLogTarget, "The recorder's stop gave no samples; going on with the {} written before it ended",
              early_saved->samples.size());
    samples_opt = early_saved->samples;
  }
  if (!samples_opt) {
    log::debug(kLogTarget, "No samples retrieved from recording stop");
    if (early_saved) drop_recording(early_saved->path);
    tx.cancel_stream();
    ui.overlay_hide();
    ui.tray_sync(TrayState::Idle);
    if (is_current()) emit_complete(TranscriptionOutcome::Empty, 0, in.stop_instant);
    return;
  }
  std::vector<float> samples = std::move(*samples_opt);
  const std::uint64_t count = samples.size();
  log::debug(kLogTarget, "Recording stopped and samples retrieved in {}, sample count: {}",
             duration_debug(clock.now() - t0), count);
  const bool silent = rec.digital_silence();

  if (!is_current()) {
    log::debug(kLogTarget, "Transcription operation cancelled after recording stop");
    if (early_saved) drop_recording(early_saved->path);
    tx.cancel_stream();
    ui.overlay_hide();
    ui.tray_sync(TrayState::Idle);
    return;
  }
  if (count == 0) {
    log::debug(kLogTarget, "Recording produced no audio samples; skipping persistence");
    if (early_saved) drop_recording(early_saved->path);
    tx.cancel_stream();
    finish_without_text(silent, 0, in.stop_instant);
    return;
  }

  // The recording goes to its file before anything else is done with it:
  // until then its samples exist only in this process, and a program that
  // ends from here on (killed, crashed, quit) leaves a recording that the
  // next start makes an entry of and transcribes again. Writing a minute of
  // audio takes a few milliseconds, which the transcription waits for.
  std::string file_name;
  // The recording's file, once it is whole on the disk.
  std::optional<std::filesystem::path> recording;
  // The file holds every sample transcribed.
  bool whole = true;
  // Why the dictation is not in the history; the user is told once the text
  // is delivered.
  std::optional<std::string> not_saved;
  if (early_saved) {
    file_name = early_saved->file_name;
    recording = early_saved->path;
    if (early_saved->samples != samples) whole = complete_saved_recording(*early_saved, samples);
  } else if (auto reserved = reserve_wav_path(file_name); !reserved) {
    not_saved = reserved.error();
  } else {
    const auto tw = clock.now();
    if (auto written = write_recording(*reserved, samples); !written) {
      not_saved = written.error();
      // A recording that did not reach the disk whole is no use to anyone
      // (a full disk leaves it empty or cut short).
      std::error_code ec;
      std::filesystem::remove(*reserved, ec);
    } else if (hold_recording(*reserved, in.operation_id)) {
      recording = *reserved;
      log::debug(kLogTarget, "Recording written to {} in {}", file_name, duration_debug(clock.now() - tw));
    }
  }
  const bool persisted = recording.has_value();
  // What an end past its bound keeps of this dictation until its entry is
  // stored.
  Unfinished unfinished(*this);
  if (persisted) {
    HistoryRecord h;
    h.file_name = file_name;
    h.post_process_requested = in.post_process;
    h.app = in.app;
    unfinished.begin(std::move(h), in.operation_id);
  }

  const auto t1 = clock.now();
  auto result = tx.transcribe_recording(std::move(samples));

  if (!is_current()) {
    log::debug(kLogTarget, "Transcription operation cancelled before output handling");
    if (recording) drop_recording(*recording);
    ui.overlay_hide();
    ui.tray_sync(TrayState::Idle);
    return;
  }
  if (!result) {
    if (settle_recording(recording, in.operation_id)) {
      log::error(kLogTarget, "Transcription failed: {}", result.error().message);
      Notice n{result.error().message, NoticeCode::TranscriptionFailed, NoticeLevel::Error};
      ui.notice_raise(n);
      ui.overlay_show_notice(n);
      if (persisted) {
        HistoryRecord h;
        h.file_name = file_name;
        h.post_process_requested = in.post_process;
        h.app = in.app;
        auto r = out.save_dictation(h);
        if (!r) log::error(kLogTarget, "Failed to save failed history entry: {}", r.error());
        unfinished.done(r.has_value());
      }
      ui.tray_sync(TrayState::Idle);
      emit_complete(TranscriptionOutcome::Failed, count, in.stop_instant);
    } else {
      log::debug(kLogTarget, "Transcription operation cancelled after transcription error");
      ui.overlay_hide();
      ui.tray_sync(TrayState::Idle);
    }
    return;
  }
  log::debug(kLogTarget, "Transcription completed in {}: '{}'", duration_debug(clock.now() - t1), "[REDACTED]");
  const TranscribedText transcribed = std::move(*result);
  unfinished.update([&](HistoryRecord& h) {
    h.transcription_text = transcribed.text;
    h.language = transcribed.language;
    h.language_source = transcribed.language_source;
  });

  if (in.post_process) {
    if (in.streaming_overlay) {
      (void)ui.emit_event(ipc::StreamPhaseEvent{StreamPhase::Working, StreamWorkKind::Polishing});
    } else {
      ui.overlay_show_recording("processing");
    }
  }
  // While the program ends, a cleanup that has not answered in the time the
  // end gives it is given up: the entry keeps the text as transcribed, with
  // its cleanup marked as not done.
  auto processed = cancellable_stage<PostProcessOutput>(
      clock, *stages_, [&] { return is_current() && !cleanup_time_up(); },
      [outlets = deps_.outlets, text = transcribed.text, pp = in.post_process, app = in.app] {
        return outlets->post_process(text, pp, app);
      });
  const bool cleanup_given_up = !processed && is_current();
  if (cleanup_given_up) {
    log::warn(kLogTarget,
              "The program is ending before the dictation's AI cleanup answered; its entry keeps the text as "
              "transcribed");
    processed.emplace();
    processed->final_text = transcribed.text;
    processed->ai_failed = true;
  }
  if (!processed) {
    log::debug(kLogTarget, "Transcription operation cancelled during output handling");
    if (recording) drop_recording(*recording);
    ui.overlay_hide();
    ui.tray_sync(TrayState::Idle);
    return;
  }
  const bool ai_used = processed->post_processed_text.has_value();

  // From here on the dictation has its entry: a cancel keeps the recording.
  if (!settle_recording(recording, in.operation_id)) {
    log::debug(kLogTarget, "Transcription operation cancelled before paste");
    ui.overlay_hide();
    ui.tray_sync(TrayState::Idle);
    return;
  }
  if (persisted) {
    HistoryRecord h;
    h.file_name = file_name;
    h.transcription_text = transcribed.text;
    h.post_process_requested = in.post_process;
    h.post_processed_text = processed->post_processed_text;
    h.post_process_prompt = processed->post_process_prompt;
    h.language = transcribed.language;
    h.language_source = transcribed.language_source;
    h.app = in.app;
    if (auto r = out.save_dictation(h); !r) {
      log::error(kLogTarget, "Failed to save history entry: {}", r.error());
      not_saved = r.error();
    }
  }
  unfinished.done(!not_saved);

  if (cleanup_given_up) {
    // Nothing is delivered: the text the user asked for does not exist.
    ui.overlay_hide();
    ui.tray_sync(TrayState::Idle);
    return;
  }

  auto hooked = transcription_hook::run_hook(deps_.data_dir(),
                                             processed->final_text, clock, is_current);
  if (!hooked) {
    log::debug(kLogTarget, "Transcription operation cancelled during hook");
    ui.overlay_hide();
    ui.tray_sync(TrayState::Idle);
    return;
  }
  std::string text = std::move(*hooked);
  if (text.empty()) {
    finish_without_text(silent, count, in.stop_instant);
    if (not_saved) ui.notice_raise(Notice{not_saved_detail(*not_saved), NoticeCode::NotSaved, NoticeLevel::Warning});
    return;
  }

  out.record_dictation(count, text, ai_used);
  if (persisted && whole) {
    ImprovementSample s;
    s.wav_path = *recording;
    s.post_process = in.post_process;
    s.raw_text = transcribed.text;
    s.post_processed_text = processed->post_processed_text;
    s.delivered_text = text;
    s.language = transcribed.language;
    s.duration_ms = count * 125 / 2000;
    out.capture_improvement_sample(s, in.app);
  }
  out.emit_dictation_result(transcribed.text, text, ai_used, processed->ai_failed);

  PasteJob job;
  job.text = std::move(text);
  job.operation_id = in.operation_id;
  job.stop_instant = in.stop_instant;
  job.counter = dictation_counter_.load();
  job.samples = count;
  job.ai_failed = processed->ai_failed;
  job.not_saved = std::move(not_saved);
  job.spawned = clock.now();
  task_begun();
  utils::WorkQueue::Posted posted;
  {
    // Tickets are queued in their order, so the one paste thread serves them in turn.
    std::lock_guard<std::mutex> g(delivery_mu_);
    job.ticket = next_ticket_;
    posted = paste_->post([self = shared_from_this(), job] {
      self->paste_thread_main(job);
      self->task_ended();
    });
    if (utils::WorkQueue::accepted(posted)) ++next_ticket_;
  }
  note_backlog(posted, "paste");
  if (!utils::WorkQueue::accepted(posted)) {
    task_ended();
    log::error(kLogTarget, "Failed to start the paste thread: {}", "the dictation is shutting down");
    ui.overlay_hide();
    ui.tray_sync(TrayState::Idle);
    emit_complete(TranscriptionOutcome::Failed, count, in.stop_instant);
  }
}

void Dictation::paste_thread_main(const PasteJob& job) {
  auto& ui = *deps_.surface;
  auto& out = *deps_.outlets;
  // Wait for the deliveries of earlier dictations to end.
  {
    std::unique_lock<std::mutex> g(delivery_mu_);
    while (serving_ != job.ticket) delivery_cv_.wait_for(g, std::chrono::hours(1));
  }
  struct Release {
    Dictation& d;
    ~Release() {
      {
        std::lock_guard<std::mutex> g(d.delivery_mu_);
        ++d.serving_;
      }
      d.delivery_cv_.notify_all();
    }
  } release{*this};

  if (!current(job.operation_id)) {
    log::debug(kLogTarget, "Transcription operation cancelled before paste");
    ui.overlay_hide();
    ui.tray_sync(TrayState::Idle);
    return;
  }
  if (ending()) {
    // The application the text was meant for is served by a main loop that
    // no longer runs; the entry is stored.
    log::info(kLogTarget, "The program is ending: the dictation is kept in the history and not delivered");
    return;
  }
  auto pasted = out.paste(job.text);
  const bool same = dictation_counter_.load() == job.counter;
  std::optional<Notice> notice;
  TranscriptionOutcome outcome = TranscriptionOutcome::Typed;
  if (!pasted) {
    log::error(kLogTarget, "Failed to paste transcription: {}", pasted.error());
    notice = Notice{std::nullopt, NoticeCode::PasteFailed, NoticeLevel::Error};
    outcome = TranscriptionOutcome::Failed;
  } else if (*pasted) {
    notice = Notice{std::nullopt, NoticeCode::PasteBlockedElevated, NoticeLevel::Error};
    outcome = TranscriptionOutcome::Failed;
  } else {
    out.start_auto_learn(job.text);
    log::debug(kLogTarget, "Text pasted successfully in {}", duration_debug(deps_.clock->now() - job.spawned));
    if (same) ui.notices_dismiss_dictation();
    if (!job.ai_failed) {
      if (same) ui.overlay_hide();
    } else {
      NoticeCode code = NoticeCode::PostProcessFailed;
      if (auto pending = out.take_pending_ai_notice();
          pending && (*pending == NoticeCode::AiUnavailable || *pending == NoticeCode::AiIncomplete))
        code = *pending;
      notice = Notice{std::nullopt, code, NoticeLevel::Warning};
    }
  }
  // A dictation that is not in the history says so: in place of a notice
  // about its post-processing, or in the detail of a failed delivery.
  if (job.not_saved) {
    if (notice && notice->level == NoticeLevel::Error)
      notice->detail = not_saved_detail(*job.not_saved);
    else
      notice = Notice{not_saved_detail(*job.not_saved), NoticeCode::NotSaved, NoticeLevel::Warning};
  }
  if (notice) {
    if (same) ui.overlay_show_notice(*notice);
    ui.notice_raise(*notice);
  }
  if (same) ui.tray_sync(TrayState::Idle);
  emit_complete(outcome, job.samples, job.stop_instant);
}

}  // namespace velto::actions
