/*
 * Transcribes audio too long for one engine run by cutting it into chunks, decoding them in order
 * and collecting the transcripts. ChunkedRun takes samples through push, decodes whatever the
 * chunker cuts and hands the results over in finish; its first failure stops further decoding. The
 * chunked helpers reduce a list of transcripts to one text and one language. The background job
 * cuts and decodes a complete buffer in the same way, adding progress reports, stop checks and
 * retries, and joins the finished texts as paragraphs.
 */
#include "managers/transcription/chunked.hpp"

#include <algorithm>

#include "logging/log.hpp"
#include "text/text_util.hpp"

namespace velto::transcription {

namespace {

std::string failure_text(const EngineFailure& f) { return f.cancelled ? std::string(kCancelledText) : f.text; }

}  // namespace

audio_toolkit::vad::VadBackend vad_kind(VadBackend b) {
  return b == VadBackend::FramePredictor ? audio_toolkit::vad::VadBackend::Predictor
                                         : audio_toolkit::vad::VadBackend::Silero;
}

audio_toolkit::chunking::DetectorFactory chunk_detector_factory(const audio_toolkit::vad::VadEnvironment& env,
                                                                VadBackend backend) {
  // The lambda holds its own copy of env, so the factory stays usable after the caller's reference
  // is gone.
  return [env, kind = vad_kind(backend)] { return audio_toolkit::vad::create_detector(kind, env); };
}

// ---- ChunkedRun ------------------------------------------------------------------------

ChunkedRun::ChunkedRun(std::shared_ptr<TranscriptionManager> manager, std::uint64_t cancel_count, Context context,
                       std::string model_id, VadBackend vad_backend)
    : context_(std::move(context)),
      model_id_(std::move(model_id)),
      chunker_(chunk_detector_factory(manager->vad_environment(), vad_backend)),
      manager_(std::move(manager)),
      cancel_count_(cancel_count) {}

// The language plan is settled once, from the samples of the first call. After that context_ holds
// a LanguagePlan and the samples argument is ignored, so later chunks follow the first one's plan.
// The returned reference points into context_.
const LanguagePlan& ChunkedRun::run_options(std::span<const float> samples) {
  if (auto* pending = std::get_if<Pending>(&context_)) {
    // The plan goes into a local first because pending points into context_, and the assignment
    // below destroys the Pending it refers to.
    LanguagePlan plan = manager_->plan_language(pending->loaded, pending->settings, pending->decision, samples);
    context_ = std::move(plan);
  }
  return std::get<LanguagePlan>(context_);
}

void ChunkedRun::transcribe_chunks(std::vector<audio_toolkit::chunking::Chunk> chunks) {
  for (auto& chunk : chunks) {
    // Once a chunk has failed, the rest of this batch and later batches are emptied instead of
    // decoded, so results_ holds only the chunks before the failure.
    if (failure_) {
      chunk = {};
      continue;
    }
    const LanguagePlan plan = run_options(chunk);
    // The length has to be taken here, since the chunk is moved into run_once below.
    const double audio = static_cast<double>(chunk.size()) / static_cast<double>(kSampleRate);
    const auto started = manager_->clock().now();
    auto t = manager_->run_once(cancel_count_, std::move(chunk), plan, model_id_);
    if (!t) {
      log::info(kChunkedLogTarget, "Chunk decoding stopped: {}", failure_text(t.error()));
      failure_ = t.error();
      continue;
    }
    results_.push_back(std::move(*t));
    // The floor of one microsecond keeps the speed ratio finite when the clock shows no progress.
    // For example, 30 s of audio decoded in 1.5 s logs as 20x.
    const double elapsed =
        std::max(std::chrono::duration<double>(manager_->clock().now() - started).count(), 0.000001);
    log::info(kChunkedLogTarget, "Decoded long-form chunk {} ({:.1f}s of audio) in {:.2f}s ({:.0f}x real time)",
              results_.size(), audio, elapsed, audio / elapsed);
  }
}

void ChunkedRun::push(std::vector<float> samples) {
  received_ += samples.size();
  transcribe_chunks(chunker_.next_chunk(std::move(samples)));
}

std::expected<ChunkedOutcome, EngineFailure> ChunkedRun::finish() && {
  // After an earlier failure the chunker is not flushed. The second check below is still needed,
  // because decoding the flushed tail can fail as well.
  if (failure_) return std::unexpected(*failure_);
  transcribe_chunks(chunker_.finish());
  if (failure_) return std::unexpected(*failure_);
  if (results_.size() > 1) {
    log::info(kChunkedLogTarget, "Decoded {:.1f}s of audio in {} chunks",
              static_cast<double>(received_) / static_cast<double>(kSampleRate), results_.size());
  }
  // If no chunk was ever cut, context_ is still Pending and the plan is made here from empty
  // samples. Otherwise this returns the stored plan.
  LanguagePlan plan = run_options({});
  return ChunkedOutcome{std::move(results_), std::move(plan)};
}

// ---- Merging -------------------------------------------------------------------------------

namespace chunked {

// A language is reported only when the transcripts all name the same one: "en", "en" gives "en",
// while "en", "de" or "en" plus a transcript without a language gives none. An empty list gives
// none too.
std::optional<std::string> common_language(const std::vector<engine::Transcript>& transcripts) {
  if (transcripts.empty() || !transcripts.front().language) return std::nullopt;
  const std::string& first = *transcripts.front().language;
  for (const auto& t : transcripts) {
    if (!t.language || *t.language != first) return std::nullopt;
  }
  return first;
}

Merged merge_chunk_results(const std::vector<engine::Transcript>& transcripts) {
  Merged m;
  m.language = common_language(transcripts);
  // A lone transcript keeps its text exactly as decoded; only two or more, or none, go through the
  // joiner.
  if (transcripts.size() == 1) {
    m.text = transcripts.front().text;
    return m;
  }
  std::vector<std::string> texts;
  texts.reserve(transcripts.size());
  for (const auto& t : transcripts) texts.push_back(t.text);
  m.text = audio_toolkit::chunking::join_chunk_texts(texts);
  return m;
}

}  // namespace chunked

// ---- Background job ----------------------------------------------------------------------------

namespace job {

BackgroundOutcome transcribe_in_background(const std::shared_ptr<TranscriptionManager>& manager,
                                           const std::vector<float>& samples, BackgroundProgress& progress) {
  const auto started = manager->clock().now();
  // Empty input succeeds with empty text and no language, before the model is touched or loaded.
  if (samples.empty()) return Done{};
  manager->touch();
  // False means a failed load raises no notice; the caller learns of trouble through the Failed
  // outcome instead.
  manager->initiate_model_load(false);
  auto prepared = manager->prepare_transcription(samples);
  if (!prepared) return Failed{prepared.error()};

  audio_toolkit::chunking::LongFormChunker chunker(
      chunk_detector_factory(manager->vad_environment(), prepared->settings.vad_backend));
  std::vector<engine::Transcript> transcripts;
  const std::uint64_t total = samples.size();
  std::uint64_t done = 0;
  progress.progress(0, total);

  std::size_t offset = 0;
  std::size_t pass = 0;
  bool finished = false;
  while (!finished) {
    if (!progress.should_continue()) return Cancelled{};
    std::vector<audio_toolkit::chunking::Chunk> chunks;
    ++pass;
    if (offset < samples.size()) {
      // With 2000000 samples the passes take 960000, 960000 and 80000 samples, and a fourth pass
      // flushes the chunker.
      const std::size_t n = std::min(samples.size() - offset, kBackgroundPassSamples);
      log::trace(kJobLogTarget, "Background pass {}: {} samples", pass, n);
      chunks = chunker.push_and_cut(std::span<const float>(samples).subspan(offset, n));
      offset += n;
    } else {
      log::trace(kJobLogTarget, "Background pass {}: finishing the chunker", pass);
      chunks = chunker.finish();
      // The flag ends the loop only after the flushed chunks have been decoded below.
      finished = true;
    }
    for (const auto& chunk : chunks) {
      for (int attempt = 0;; ++attempt) {
        if (!progress.should_continue()) return Cancelled{};
        // The cancel epoch is read anew for each attempt, so a retry carries the current value and
        // not the one its cancelled predecessor used.
        auto t = manager->run_once(manager->engine().cancel_epoch(), chunk, prepared->plan, prepared->model_id);
        if (t) {
          transcripts.push_back(std::move(*t));
          // Progress counts the samples of decoded chunks, not the samples fed to the chunker.
          done += chunk.size();
          progress.progress(done, total);
          break;
        }
        // Attempts 0 and 1 may be repeated, so a chunk gets three tries at most. A failure other
        // than a cancel ends the job at once, and the transcripts gathered so far are dropped.
        if (t.error().cancelled && attempt < 2) {
          log::warn(kJobLogTarget, "A background chunk was cancelled; trying it again");
          continue;
        }
        return Failed{failure_text(t.error())};
      }
    }
  }
  log::debug(kJobLogTarget, "Transcribed {} chunks in the background", transcripts.size());
  const auto language = chunked::common_language(transcripts);
  const LanguageInfo info = manager->output_language(RawTranscription{prepared->plan, {}, language});
  // Text finishing uses settings read after decoding, whereas the plan and the voice detector come
  // from the ones prepared at the start.
  const settings::AppSettings s = manager->read_settings();
  std::vector<std::string> paragraphs;
  for (const auto& t : transcripts) {
    const auto evidence = manager->output_language_evidence(prepared->plan, s, t.language);
    std::string text = manager->finish_text(t.text, s, !prepared->plan.run_options.vocabulary.empty(), evidence,
                                            prepared->plan.model_languages);
    // Chunks whose finished text is blank are left out, so they cause no empty paragraphs in the
    // joined text.
    if (!text_util::trim(text).empty()) paragraphs.push_back(std::move(text));
  }
  const double audio = static_cast<double>(total) / static_cast<double>(kSampleRate);
  const double took = std::chrono::duration<double>(manager->clock().now() - started).count();
  log::info(kJobLogTarget, "Background transcription of {:.1f}s of audio in {} paragraphs took {:.1f}s ({:.1f}x real time)",
            audio, paragraphs.size(), took, took > 0 ? audio / took : 0.0);
  std::string joined;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i) joined += "\n\n";
    joined += paragraphs[i];
  }
  return Done{std::move(joined), info};
}

}  // namespace job

}  // namespace velto::transcription
