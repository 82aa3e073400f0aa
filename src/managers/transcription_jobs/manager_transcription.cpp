// A job's transcription through the transcription manager.
#include "managers/transcription/chunked.hpp"
#include "managers/transcription/manager.hpp"
#include "managers/transcription_jobs/jobs.hpp"

namespace velto::transcription_jobs {

// The returned callable shares ownership of `tm`, so the manager lives at least as long as the
// longest-lived copy of the callable.
std::function<TranscribeOutcome(const std::vector<float>&, JobProgress&)> transcribe_with(
    std::shared_ptr<transcription::TranscriptionManager> tm) {
  return [tm](const std::vector<float>& samples, JobProgress& progress) -> TranscribeOutcome {
    auto out = transcription::job::transcribe_in_background(tm, samples, progress);
    // A missing language stays std::nullopt in the result, so the text still counts as a success.
    if (auto* done = std::get_if<transcription::job::Done>(&out)) {
      TranscribedFile f{done->text, std::nullopt};
      if (done->language) f.language = history::LanguageChoice{done->language->language, done->language->source};
      return f;
    }
    if (std::holds_alternative<transcription::job::Cancelled>(out)) return std::unexpected(JobCancelled{});
    // With the other two outcomes ruled out, std::get expects Failed and throws
    // std::bad_variant_access for anything else.
    return std::unexpected(std::get<transcription::job::Failed>(out).error);
  };
}

}  // namespace velto::transcription_jobs
