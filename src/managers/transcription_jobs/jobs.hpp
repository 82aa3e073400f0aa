#pragma once
// TranscriptionJobManager: background transcription of history entries, one
// at a time, on the thread "transcription-jobs" (OS name
// "transcription-jo"), and the import of audio and video files as new
// entries (queue_file).
//
// Two queues of entry ids: retries (served first) and imported files. A job
// reads the entry's WAV recording, transcribes it in chunks, optionally
// post-processes the text and stores the result with
// HistoryManager::update_transcription. Between chunks a job yields to any
// dictation that records or transcribes, polling every 200 ms of the
// injected clock. Each state change goes to the pages as "transcription-job":
// {"entry_id":7,"status":{"state":"queued"|"running"|"finished"|"failed",...}}.
//
// The manager's mutex guards the queues and the running job; it is never
// held while emitting, touching notices or the tray, unloading the model or
// processing a job. `file_job_active` (the transcription manager's flag) is
// written under it, so it always matches the queues.
//
// Imports: the file is decoded to 16 kHz mono (FFmpeg, through the audio
// toolkit), written to "velto-file-{ms}.wav.partial" created exclusively
// (0600), and moved to "velto-file-{ms}.wav" without ever replacing a file
// (the millisecond value moves on while a name is taken); then the entry is
// created and the job queued. An unfinished copy that a program ended during
// an import left is removed at the next start.
//
// Log target: "velto_app_lib::managers::transcription_jobs".

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipc/events/emitter.hpp"
#include "ipc/records/records.hpp"
#include "managers/history/manager.hpp"
#include "managers/transcription/chunked.hpp"
#include "utils/clock.hpp"
#include "utils/inputs.hpp"

namespace velto::transcription_jobs {

inline constexpr const char* kLogTarget = "velto_app_lib::managers::transcription_jobs";
inline constexpr std::string_view kJobEvent = "transcription-job";
inline constexpr std::chrono::milliseconds kPausePoll{200};
inline constexpr std::string_view kUnloadReason = "background transcription";

enum class JobState { Queued, Running, Finished, Failed };

struct TranscriptionJobStatus {
  JobState state = JobState::Queued;
  std::uint8_t percent = 0;  // running
  std::string error;         // failed
};

// The interface's record of a job's state, and its compact form
// {"entry_id":7,"status":{"state":"running","percent":40}}.
ipc::TranscriptionJob job_record(std::int64_t entry_id, const TranscriptionJobStatus& status);
std::string job_payload(std::int64_t entry_id, const TranscriptionJobStatus& status);

// What a background transcription returns.
struct TranscribedFile {
  std::string text;
  std::optional<history::LanguageChoice> language;
};
struct JobCancelled {};
using TranscribeOutcome = std::expected<TranscribedFile, std::variant<JobCancelled, std::string>>;

// The two callbacks a transcription calls between chunks
// (should_continue, progress).
using JobProgress = transcription::job::BackgroundProgress;

struct PostProcessed {
  std::optional<std::string> text;
  std::optional<std::string> prompt;
  bool failed = false;
};

enum class NoticeLevel { Error, Warning };

// The neighbours of the job queue, taken when it starts.
struct JobDeps {
  utils::Required<std::shared_ptr<history::HistoryManager>> history;
  // Transcribes 16 kHz samples in chunks, asking `progress` before each one.
  utils::Required<std::function<TranscribeOutcome(const std::vector<float>& samples, JobProgress& progress)>>
      transcribe;
  // Post-processing of a job's text (requested or not: an entry that did not
  // ask for it comes back unchanged).
  utils::Required<std::function<PostProcessed(const std::string& text, bool requested, const history::CapturedApp& app)>>
      post_process;
  // The transcription manager's file_job_active flag.
  utils::Required<std::function<void(bool)>> set_file_job_active;
  // TranscriptionManager::maybe_unload_immediately.
  utils::Required<std::function<void(std::string_view reason)>> maybe_unload_immediately;
  // The tray's activity state is not idle (a dictation records or transcribes).
  utils::Required<std::function<bool()>> dictation_active;
  // A tray refresh.
  utils::Required<std::function<void()>> tray_sync;
  // File notices: raise (code "FileTranscriptionFailed" or
  // "FilePostProcessFailed") and dismiss every notice of the file source.
  utils::Required<std::function<void(std::string_view code, NoticeLevel level, std::optional<std::string> message)>>
      raise_notice;
  utils::Required<std::function<void()>> dismiss_file_notices;
  // "transcription-job" to every window.
  utils::Required<ipc::TypedEmitter> events;
  // Time of the pauses and of the import names; empty: the real clock.
  utils::Optional<std::shared_ptr<utils::Clock>> clock;

  utils::InputStates inputs() const {
    return {utils::input("history", history),
            utils::input("transcribe", transcribe),
            utils::input("post_process", post_process),
            utils::input("set_file_job_active", set_file_job_active),
            utils::input("maybe_unload_immediately", maybe_unload_immediately),
            utils::input("dictation_active", dictation_active),
            utils::input("tray_sync", tray_sync),
            utils::input("raise_notice", raise_notice),
            utils::input("dismiss_file_notices", dismiss_file_notices),
            utils::input("events", events),
            utils::input("clock", clock)};
  }
};

class TranscriptionJobManager : public std::enable_shared_from_this<TranscriptionJobManager> {
 public:
  // TranscriptionJobManager::start: builds the manager and starts its thread.
  // A required input left empty throws utils::MissingInput; a thread that
  // cannot be started ends the program ("Failed to start the transcription
  // job thread").
  static std::shared_ptr<TranscriptionJobManager> start(JobDeps deps);

  ~TranscriptionJobManager();

  void enqueue(std::int64_t entry_id, bool retry);
  void cancel(std::int64_t entry_id);

  // The import: decodes `path`, stores the recording and the entry, queues
  // the job. Returns the stored entry or the error's text.
  std::expected<history::HistoryEntry, std::string> queue_file(const std::string& path);
  // Removes a file; a missing file is fine, other failures are logged.
  static void remove_file(const std::filesystem::path& path);
  // Removes the imports' unfinished copies ("velto-file-{ms}.wav.partial",
  // regular files only) from `dir`: a program that ended during an import
  // leaves one. Called by start(), before any import runs. The count removed.
  static std::size_t remove_unfinished_imports(const std::filesystem::path& dir);

  history::HistoryManager& history() const { return *deps_.history; }
  utils::InputStates inputs() const { return deps_.inputs(); }

  // Stops the thread after the current job (tests and orderly shutdown);
  // false when it did not stop within `bound`.
  bool shutdown(std::chrono::milliseconds bound);

 private:
  explicit TranscriptionJobManager(JobDeps deps);
  void run_worker();
  void emit(std::int64_t id, const TranscriptionJobStatus& status);
  struct Outcome;
  Outcome process(std::int64_t id, const std::shared_ptr<std::atomic<bool>>& cancel);
  bool idle_locked() const { return !running_ && retry_queue_.empty() && file_queue_.empty(); }
  void set_active_locked();
  bool dictation_active() const { return deps_.dictation_active(); }
  void tray_sync() const { deps_.tray_sync(); }
  void maybe_unload() const { deps_.maybe_unload_immediately(kUnloadReason); }

  class Progress;

  JobDeps deps_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::int64_t> retry_queue_;
  std::deque<std::int64_t> file_queue_;
  struct Running {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::int64_t id;
  };
  std::optional<Running> running_;
  bool stop_ = false;
  bool stopped_ = false;
  std::condition_variable stopped_cv_;
};

// The recording name of an import at `unix_ms`.
std::string import_file_name(std::int64_t unix_ms);
// The source name of a path: its last component, made valid UTF-8.
std::string source_name_of(const std::string& path);

}  // namespace velto::transcription_jobs

namespace velto::transcription_jobs {

// Background transcription through the transcription manager
// (job::transcribe_in_background).
std::function<TranscribeOutcome(const std::vector<float>&, JobProgress&)> transcribe_with(
    std::shared_ptr<transcription::TranscriptionManager> tm);

}  // namespace velto::transcription_jobs
