#pragma once
// Long audio: chunk-by-chunk transcription for models that handle only a
// limited stretch of audio per run (ChunkedRun), the merge of the chunk
// results, and the background transcription of a long file for the file
// jobs (job::transcribe_in_background), which feeds the chunker at most
// 960000 samples (60 s) per pass and retries a cancelled chunk twice.
//
// Log targets: "velto_app_lib::managers::transcription::chunked" and
// "velto_app_lib::managers::transcription::job".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio_toolkit/chunking/chunker.hpp"
#include "managers/transcription/manager.hpp"

namespace velto::transcription {

inline constexpr const char* kChunkedLogTarget = "velto_app_lib::managers::transcription::chunked";
inline constexpr const char* kJobLogTarget = "velto_app_lib::managers::transcription::job";
inline constexpr std::size_t kBackgroundPassSamples = 960000;

// The voice detector of a vad_backend setting.
audio_toolkit::vad::VadBackend vad_kind(VadBackend b);
// The chunker's detector factory for a vad_backend setting.
audio_toolkit::chunking::DetectorFactory chunk_detector_factory(const audio_toolkit::vad::VadEnvironment& env,
                                                                VadBackend backend);

struct ChunkedOutcome {
  std::vector<engine::Transcript> transcripts;
  LanguagePlan plan;
};

class ChunkedRun {
 public:
  struct Pending {
    engine::LoadedInfo loaded;
    settings::AppSettings settings;
    language_detection::policy::LanguagePlan decision;
  };
  using Context = std::variant<Pending, LanguagePlan>;

  ChunkedRun(std::shared_ptr<TranscriptionManager> manager, std::uint64_t cancel_count, Context context,
             std::string model_id, VadBackend vad_backend);

  const LanguagePlan& run_options(std::span<const float> samples);
  void transcribe_chunks(std::vector<audio_toolkit::chunking::Chunk> chunks);
  // Consumes the run.
  std::expected<ChunkedOutcome, EngineFailure> finish() &&;
  audio_toolkit::chunking::LongFormChunker& chunker() { return chunker_; }
  std::size_t received() const { return received_; }
  // Chunks decoded so far, and whether a chunk failed (the run then skips
  // its work).
  std::size_t decoded() const { return results_.size(); }
  bool failed() const { return failure_.has_value(); }
  // Appends samples to the chunker and decodes the chunks it cuts.
  void push(std::vector<float> samples);

 private:
  Context context_;
  std::string model_id_;
  audio_toolkit::chunking::LongFormChunker chunker_;
  std::vector<engine::Transcript> results_;
  std::optional<EngineFailure> failure_;
  std::shared_ptr<TranscriptionManager> manager_;
  std::uint64_t cancel_count_;
  std::size_t received_ = 0;
};

namespace chunked {
struct Merged {
  std::string text;
  std::optional<std::string> language;
};
std::optional<std::string> common_language(const std::vector<engine::Transcript>& transcripts);
Merged merge_chunk_results(const std::vector<engine::Transcript>& transcripts);
}  // namespace chunked

namespace job {

class BackgroundProgress {
 public:
  virtual ~BackgroundProgress() = default;
  virtual bool should_continue() = 0;
  virtual void progress(std::uint64_t done, std::uint64_t total) = 0;
};

struct Done {
  std::string text;
  std::optional<LanguageInfo> language;
};
struct Cancelled {};
struct Failed {
  std::string error;
};
using BackgroundOutcome = std::variant<Done, Cancelled, Failed>;

BackgroundOutcome transcribe_in_background(const std::shared_ptr<TranscriptionManager>& manager,
                                           const std::vector<float>& samples, BackgroundProgress& progress);

}  // namespace job

}  // namespace velto::transcription
