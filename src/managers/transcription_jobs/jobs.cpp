/*
 * Runs transcription jobs for history entries one at a time on a single detached worker thread.
 * enqueue puts an id in the retry or file queue; the worker takes it, loads the recording,
 * transcribes and post-processes it, stores the text in the history and reports the end as an
 * event. The queues, the running job and the stop flags are shared under one mutex, while events,
 * notices and the transcription itself happen outside it. Cancelling a running job sets an atomic
 * flag that the job looks at between steps, and a dictation makes the job pause.
 */
#include "managers/transcription_jobs/jobs.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "audio_toolkit/audio/wav.hpp"
#include "json/json.hpp"
#include "logging/log.hpp"

namespace velto::transcription_jobs {

namespace wav = audio_toolkit::wav;

std::string job_payload(std::int64_t entry_id, const TranscriptionJobStatus& status) {
  return ipc::to_json(job_record(entry_id, status));
}

ipc::TranscriptionJob job_record(std::int64_t entry_id, const TranscriptionJobStatus& status) {
  // The record starts as Queued, so that case has nothing to add. The percentage counts just for
  // Running and the error text just for Failed.
  ipc::TranscriptionJob job{entry_id, ipc::job_status::Queued{}};
  switch (status.state) {
    case JobState::Queued: break;
    case JobState::Running: job.status = ipc::job_status::Running{status.percent}; break;
    case JobState::Finished: job.status = ipc::job_status::Finished{}; break;
    case JobState::Failed: job.status = ipc::job_status::Failed{status.error}; break;
  }
  return job;
}

namespace {
TranscriptionJobStatus state(JobState s) { return {s, 0, {}}; }
}  // namespace

// How process() ended, for run_worker to turn into events and notices. post_process_failed matters
// only for Succeeded: the transcript was stored, but its post-processing failed.
struct TranscriptionJobManager::Outcome {
  enum class Kind { Succeeded, Failed, Cancelled } kind = Kind::Failed;
  bool post_process_failed = false;
  std::string error;
  static Outcome failed(std::string e) { return {Kind::Failed, false, std::move(e)}; }
  static Outcome cancelled() { return {Kind::Cancelled, false, {}}; }
};

// The progress context of one job.
class TranscriptionJobManager::Progress final : public JobProgress {
 public:
  Progress(TranscriptionJobManager& m, std::shared_ptr<std::atomic<bool>> cancel, std::int64_t id)
      : m_(m), cancel_(std::move(cancel)), id_(id) {}

  // TranscriptionJobManager::should_continue.
  bool should_continue() override {
    bool paused = false;
    for (;;) {
      if (cancel_->load()) return false;
      if (!m_.dictation_active()) {
        if (paused) log::info(kLogTarget, "Transcription of history entry {} goes on after the dictation", id_);
        return true;
      }
      if (!paused) log::info(kLogTarget, "Transcription of history entry {} waits for the dictation", id_);
      paused = true;
      m_.deps_.clock->sleep_for(kPausePoll);
    }
  }

  // TranscriptionJobManager::report_progress.
  void progress(std::uint64_t processed, std::uint64_t total) override {
    // Keeps a cancelled job from sending further Running events.
    if (cancel_->load()) return;
    if (total == 0) total = 1;
    // Rounds down and caps at 100: 2 of 3 gives 66, and 70 of 60 gives 116 and so 100.
    const auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(processed * 100 / total, 100));
    // An event goes out just when the whole percentage changes. Starting from 0 fits, because
    // run_worker has already reported Running with 0.
    if (percent == last_) return;
    last_ = percent;
    m_.emit(id_, {JobState::Running, percent, {}});
  }

 private:
  TranscriptionJobManager& m_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::int64_t id_;
  std::uint8_t last_ = 0;
};

TranscriptionJobManager::TranscriptionJobManager(JobDeps deps) : deps_(std::move(deps)) {
  utils::require_inputs("TranscriptionJobManager", deps_.inputs());
  // An empty clock becomes the real one here, so the pause loop and the import can use it
  // unchecked.
  if (!deps_.clock) deps_.clock = utils::real_clock_ptr();
}

TranscriptionJobManager::~TranscriptionJobManager() = default;

std::shared_ptr<TranscriptionJobManager> TranscriptionJobManager::start(JobDeps deps) {
  std::shared_ptr<TranscriptionJobManager> m(new TranscriptionJobManager(std::move(deps)));
  // Before any import runs: the copies a program that ended left unfinished.
  remove_unfinished_imports(m->history().recordings_dir());
  try {
    // The thread holds its own shared pointer, so the manager can't be destroyed while run_worker
    // is still going, even when all other holders have let go.
    std::thread t([m] {
      pthread_setname_np(pthread_self(), "transcription-jo");
      m->run_worker();
    });
    t.detach();
  } catch (const std::system_error&) {
    log::error(kLogTarget, "Failed to start the transcription job thread");
    std::fputs("Failed to start the transcription job thread\n", stderr);
    std::abort();
  }
  return m;
}

// Asks the worker to stop and waits up to the bound; false means it was still busy. The worker
// sees the request between jobs, so a running job is neither cancelled nor cut short, and waiting
// jobs are not started.
bool TranscriptionJobManager::shutdown(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lk(mu_);
  stop_ = true;
  wake_.notify_all();
  return stopped_cv_.wait_for(lk, bound, [this] { return stopped_; });
}

void TranscriptionJobManager::emit(std::int64_t id, const TranscriptionJobStatus& status) {
  if (auto r = deps_.events(job_record(id, status)); !r) log::error(kLogTarget, "Failed to emit transcription job event: {}", r.error());
}

// The caller must hold mu_, so that the flag matches the queues it is worked out from.
void TranscriptionJobManager::set_active_locked() { deps_.set_file_job_active(!idle_locked()); }

// An id that is running or waits in either queue is ignored, so an entry can't be queued twice.
// The active flag is set under the same lock as the push; otherwise the worker could finish
// another job in between and leave the flag off.
void TranscriptionJobManager::enqueue(std::int64_t id, bool retry) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (running_ && running_->id == id) return;
    if (std::find(retry_queue_.begin(), retry_queue_.end(), id) != retry_queue_.end() ||
        std::find(file_queue_.begin(), file_queue_.end(), id) != file_queue_.end())
      return;
    (retry ? retry_queue_ : file_queue_).push_back(id);
    deps_.set_file_job_active(true);
  }
  emit(id, state(JobState::Queued));
  tray_sync();
  wake_.notify_one();
}

// A waiting id is dropped from its queue and reported here; a running one just gets its flag set.
// An unknown id causes no event.
void TranscriptionJobManager::cancel(std::int64_t id) {
  bool removed = false;
  bool idle = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    const auto before = retry_queue_.size() + file_queue_.size();
    std::erase(retry_queue_, id);
    std::erase(file_queue_, id);
    if (running_ && running_->id == id) running_->cancel->store(true);
    set_active_locked();
    idle = idle_locked();
    removed = retry_queue_.size() + file_queue_.size() != before;
  }
  // A running job reports its end itself.
  if (!removed) return;
  // When nothing is left to do, the model may be unloaded, but not during a dictation. Cancelled
  // jobs are reported as Finished, since there is no state of their own for them.
  if (idle) {
    if (dictation_active()) {
      tray_sync();
      emit(id, state(JobState::Finished));
      return;
    }
    maybe_unload();
  }
  tray_sync();
  emit(id, state(JobState::Finished));
}

void TranscriptionJobManager::run_worker() {
  for (;;) {
    std::int64_t id = 0;
    // A new flag for each job keeps a late cancel of the last one from hitting the next.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
      std::unique_lock<std::mutex> lk(mu_);
      wake_.wait(lk, [this] { return stop_ || !retry_queue_.empty() || !file_queue_.empty(); });
      if (stop_) break;
      // Retries go first: with 7 in the retry queue and 3 and 4 in the file queue, the order is 7,
      // 3, 4.
      auto& q = retry_queue_.empty() ? file_queue_ : retry_queue_;
      id = q.front();
      q.pop_front();
      // Set under the same lock as the pop, so enqueue and cancel find the id either waiting or
      // running, with no gap between.
      running_ = Running{cancel, id};
    }
    emit(id, {JobState::Running, 0, {}});
    Outcome outcome;
    // An exception that left the thread function would end the whole program; here it costs one
    // job.
    try {
      outcome = process(id, cancel);
    } catch (const std::exception& e) {
      outcome = Outcome::failed(fmt::format("Transcription crashed: {}", e.what()));
    } catch (...) {
      outcome = Outcome::failed("Transcription crashed: unknown panic");
    }
    bool idle = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // From here on the same id can be queued again.
      running_.reset();
      set_active_locked();
      idle = idle_locked();
    }
    if (idle && !dictation_active()) maybe_unload();
    tray_sync();

    const bool cancelled = cancel->load();
    switch (outcome.kind) {
      case Outcome::Kind::Failed:
        // A job that failed after being cancelled ends without a warning or notice, as the user no
        // longer waits for it.
        if (cancelled) {
          emit(id, state(JobState::Finished));
          break;
        }
        log::warn(kLogTarget, "Transcription of history entry {} failed: {}", id, outcome.error);
        deps_.raise_notice("FileTranscriptionFailed", NoticeLevel::Error, outcome.error);
        emit(id, {JobState::Failed, 0, outcome.error});
        break;
      case Outcome::Kind::Succeeded:
        deps_.dismiss_file_notices();
        if (outcome.post_process_failed) deps_.raise_notice("FilePostProcessFailed", NoticeLevel::Warning, std::nullopt);
        emit(id, state(JobState::Finished));
        break;
      case Outcome::Kind::Cancelled:
        emit(id, state(JobState::Finished));
        break;
    }
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Changed under mu_ so that shutdown can't miss the wake-up between its check and its wait.
    stopped_ = true;
  }
  stopped_cv_.notify_all();
}

// Does the work of one job on the worker thread. The history is written in the last step alone, so
// a failure or a cancel seen before that leaves the stored text as it was.
TranscriptionJobManager::Outcome TranscriptionJobManager::process(std::int64_t id,
                                                                  const std::shared_ptr<std::atomic<bool>>& cancel) {
  auto& hist = *deps_.history;
  auto entry = hist.get_entry_by_id(id);
  if (!entry) return Outcome::failed(entry.error());
  // The outer result carries a failed lookup, the inner one is empty when the entry doesn't exist,
  // for instance because it was deleted while waiting.
  if (!*entry) return Outcome::failed(fmt::format("History entry {} not found", id));

  std::vector<float> samples;
  {
    auto path = hist.get_audio_file_path((*entry)->file_name);
    if (!path) return Outcome::failed(fmt::format("Failed to load audio: {}", path.error()));
    auto reader = wav::open_reader(path->string());
    if (!reader) return Outcome::failed(fmt::format("Failed to load audio: {}", reader.error().message));
    samples.reserve(reader->len());
    for (;;) {
      auto s = reader->read_sample_i16();
      if (!s) return Outcome::failed(fmt::format("Failed to load audio: {}", s.error().message));
      if (!*s) break;
      // Scales 16-bit samples to about -1 to 1: 32767 becomes 1.0, and -32768 lands just below -1.
      samples.push_back(static_cast<float>(**s) / 32767.0f);
    }
  }
  if (samples.empty()) return Outcome::failed("Recording has no audio samples");

  Progress progress(*this, cancel, id);
  auto result = deps_.transcribe(samples, progress);
  if (!result) {
    if (std::holds_alternative<JobCancelled>(result.error())) return Outcome::cancelled();
    return Outcome::failed(std::get<std::string>(result.error()));
  }
  // An empty text counts as a failure, so it doesn't replace what the entry holds.
  if (result->text.empty()) return Outcome::failed("Recording contains no speech");
  if (cancel->load()) return Outcome::cancelled();

  const history::CapturedApp app{(*entry)->app_name, std::nullopt, (*entry)->app_category.value_or(AppCategory::Other)};
  const PostProcessed pp = deps_.post_process(result->text, (*entry)->post_process_requested, app);
  // Checked again because a cancel may come during post-processing. After this point the result is
  // stored even if a cancel follows.
  if (cancel->load()) return Outcome::cancelled();

  auto stored = hist.update_transcription(id, result->text, pp.text, pp.prompt, result->language);
  if (!stored) return Outcome::failed(stored.error());
  return {Outcome::Kind::Succeeded, pp.failed, {}};
}

}  // namespace velto::transcription_jobs
