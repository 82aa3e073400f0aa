// The job queue of the application, wired to the shared state's managers.
#include <cstdio>
#include <cstdlib>

#include "managers/history/manager.hpp"
#include "managers/transcription/chunked.hpp"
#include "managers/transcription/manager.hpp"
#include "managers/transcription_jobs/jobs.hpp"
#include "ipc/events/shell_events.hpp"
#include "platform/shell/shell.hpp"

namespace velto::transcription_jobs {

// Adapts the background transcription's three-way result to the outcome the queue's worker reads.
// The returned function holds its own reference to the manager, so the manager lives at least as
// long as the function does.
std::function<TranscribeOutcome(const std::vector<float>&, JobProgress&)> transcribe_with(
    std::shared_ptr<transcription::TranscriptionManager> tm) {
  return [tm](const std::vector<float>& samples, JobProgress& progress) -> TranscribeOutcome {
    auto out = transcription::job::transcribe_in_background(tm, samples, progress);
    if (auto* done = std::get_if<transcription::job::Done>(&out)) {
      TranscribedFile f{done->text, std::nullopt};
      // Without a detected language the field keeps its nullopt, and the worker hands that on to
      // the history as it is.
      if (done->language) f.language = history::LanguageChoice{done->language->language, done->language->source};
      return f;
    }
    // Cancellation travels as its own error type and not as a text, because process() tells the
    // two apart: JobCancelled ends quietly, while a string becomes a failed job with a notice.
    if (std::holds_alternative<transcription::job::Cancelled>(out)) return std::unexpected(JobCancelled{});
    return std::unexpected(std::get<transcription::job::Failed>(out).error);
  };
}

// Fills the gaps in the given dependencies. History is replaced in every case, while the three
// functions are set just where the caller left them empty, so a caller can bring its own.
JobDeps deps_for_transcription(std::shared_ptr<history::HistoryManager> history,
                               std::shared_ptr<transcription::TranscriptionManager> tm, JobDeps extra) {
  extra.history = std::move(history);
  if (!extra.transcribe) extra.transcribe = transcribe_with(tm);
  if (!extra.set_file_job_active) extra.set_file_job_active = [tm](bool on) { tm->set_file_jobs_active(on); };
  if (!extra.maybe_unload_immediately)
    extra.maybe_unload_immediately = [tm](std::string_view reason) { tm->maybe_unload_immediately(reason); };
  return extra;
}

std::shared_ptr<TranscriptionJobManager> TranscriptionJobManager::start(const platform::shell::AppHandle& app) {
  JobDeps extra;
  extra.events = ipc::app_emitter(app);
  auto history = app.try_state<history::HistoryManager>();
  auto tm = app.try_state<transcription::TranscriptionManager>();
  if (!history || !tm) {
    // A set-up that starts the queue before its managers exist is a fault.
    std::fputs("The transcription job queue needs HistoryManager and TranscriptionManager first\n", stderr);
    std::abort();
  }
  // Hands over to the overload that builds the queue and starts its worker thread.
  return start(deps_for_transcription(std::move(history), std::move(tm), std::move(extra)));
}

}  // namespace velto::transcription_jobs
