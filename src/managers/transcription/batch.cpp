// Batch transcription: the language plan, one engine run with the custom-word
// echo check, the output language and the text finishing, and the entry
// points that put them together.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "audio_toolkit/text/text.hpp"
#include "catalog/listing.hpp"
#include "chinese_script/chinese_script.hpp"
#include "logging/log.hpp"
#include "managers/transcription/chunked.hpp"
#include "managers/transcription/manager.hpp"
#include "text/text_util.hpp"

namespace velto::transcription {

namespace {

// Escapes quotes and backslashes only, so a line break passes through unchanged.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// An empty list gives [], two codes give ["en", "de"].
std::string debug_list(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(list[i]);
  }
  return out + "]";
}

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quote(*v) + ")" : std::string("None");
}

// Looks at code points rather than bytes, so letters outside ASCII are judged whole. Text such as
// "..." has no word character, and finish_text then empties it.
bool has_word_char(std::string_view text) {
  for (char32_t c : text_util::to_char_list(text)) {
    if (text_util::is_alphanumeric(c)) return true;
  }
  return false;
}

// A cancelled run gets the fixed cancel text and the flag set, whatever text the failure carried;
// other failures keep their text behind the engine's name.
TranscriptionError engine_error(const EngineFailure& f) {
  if (f.cancelled) return {true, std::string(kCancelledText)};
  return {false, std::string(kEngineName) + " transcription failed: " + f.text};
}

}  // namespace

// ---- Words ---------------------------------------------------------------------------

bool is_vocabulary_echo(std::string_view text, const std::vector<std::string>& vocabulary) {
  // Searches the terms in vocabulary order, each from the end of the previous match, so the text
  // must repeat the list in its own order. Words between matches are allowed, and a term that is
  // not found leaves the search position where it was.
  const auto words = text_util::lowercase_words(text);
  std::size_t p = 0, found_terms = 0, matched_words = 0;
  for (const auto& entry : vocabulary) {
    const auto term = text_util::lowercase_words(entry);
    // An entry without words would match at any position and count as a found term.
    if (term.empty() || term.size() > words.size()) continue;
    for (std::size_t at = p; at + term.size() <= words.size(); ++at) {
      if (std::equal(term.begin(), term.end(), words.begin() + static_cast<std::ptrdiff_t>(at))) {
        // Moving past the match keeps two terms from claiming the same words.
        p = at + term.size();
        ++found_terms;
        matched_words += term.size();
        break;
      }
    }
  }
  // Needs three terms, so speech that merely uses one or two custom words is kept, and at least
  // three quarters of the words matched, in integers. With 6 matched words, a text of 8 is an echo
  // (24 >= 24) and one of 9 is not (24 < 27). Empty text finds no term and gives false.
  return found_terms >= 3 && matched_words * 4 >= words.size() * 3;
}

// ---- Evidence ------------------------------------------------------------------------

std::string OutputLanguageEvidence::debug() const {
  switch (kind) {
    case Kind::UserSelected: return "UserSelected(" + debug_quote(code) + ")";
    case Kind::ModelConstrained: return "ModelConstrained(" + debug_quote(code) + ")";
    case Kind::ModelDetected: return "ModelDetected(" + debug_quote(code) + ")";
    case Kind::Detected: return "Detected(" + debug_quote(code) + ")";
    case Kind::TextDetected: return "TextDetected(" + debug_quote(code) + ")";
    case Kind::TranslatedToEnglish: return "TranslatedToEnglish";
    case Kind::Unknown: return "Unknown";
  }
  return "Unknown";
}

// A translated result answers "en" although its code field is empty; Unknown has no language at
// all, which callers must tell apart from an empty code.
std::optional<std::string> OutputLanguageEvidence::language() const {
  if (kind == Kind::TranslatedToEnglish) return std::string("en");
  if (kind == Kind::Unknown) return std::nullopt;
  return code;
}

// ---- Steps -----------------------------------------------------------------------------

std::expected<Prepared, std::string> TranscriptionManager::prepare_transcription(std::span<const float> samples) {
  // The plan is computed from references into the decision, so it must be complete before the
  // decision's parts are moved into Prepared.
  auto decided = decide_language();
  if (!decided) return std::unexpected(decided.error());
  LanguagePlan plan = plan_language(decided->loaded, decided->settings, decided->decision, samples);
  return Prepared{std::move(decided->loaded), std::move(decided->settings), std::move(decided->model_id),
                  std::move(plan)};
}

std::expected<LanguageDecision, std::string> TranscriptionManager::decide_language() {
  // A load in progress is waited for first, so that loaded_info is asked about its outcome and not
  // about the moment before it.
  wait_while_loading();
  auto loaded = deps_.engine->loaded_info();
  if (!loaded) return std::unexpected(std::string(kNotLoaded));
  settings::AppSettings s = deps_.settings();
  // The manager's current model id goes before the selected one, since the selection may name a
  // different model than the one in use.
  std::string model_id = current_model_id().value_or(s.selected_model);
  auto info = deps_.models ? deps_.models->get_model_info(model_id) : std::nullopt;
  // For a model the registry doesn't know, the language fields keep their defaults. Streaming
  // support is taken from the loaded engine, not from the registry record.
  language_detection::policy::ModelLanguageInfo mli;
  if (info) {
    mli.supported_languages = info->supported_languages;
    mli.supports_language_detection = info->supports_language_detection;
  }
  mli.supports_streaming = loaded->capabilities.supports_streaming;
  std::vector<std::string> detector_langs;
  if (deps_.models) {
    if (const auto& det = deps_.models->catalog().language_detector()) detector_langs = det->languages;
  }
  auto decision = language_detection::policy::resolve_language(
      s.selected_language, s.spoken_languages, mli, s.language_detection == LanguageDetectionMode::Always,
      detector_langs);
  return LanguageDecision{std::move(*loaded), std::move(s), std::move(model_id), std::move(decision)};
}

// Turns the policy's decision into options for one engine run. Detection, if the policy asks for
// it, settles a language first; that language is then checked against the loaded model's list, and
// the translation task is chosen last because it depends on the language that survived.
LanguagePlan TranscriptionManager::plan_language(const engine::LoadedInfo& loaded, const settings::AppSettings& s,
                                                 const language_detection::policy::LanguagePlan& policy,
                                                 std::span<const float> samples) {
  // Three states matter here: no value means that no speech window was tried, an empty vector that
  // the voice detection failed, and a filled one holds the collected speech. Keep the emplace()
  // calls in the failure branches, or a failure would look like a window never tried.
  std::optional<std::vector<float>> window;
  if (policy.kind == language_detection::policy::LanguagePlan::Kind::Detect && deps_.find_detector_file()) {
    auto vad = audio_toolkit::vad::create_smoothed(vad_kind(s.vad_backend), *deps_.vad_env);
    if (!vad) {
      log::warn(kLogTarget, "Language detection: VAD failed: {}", vad.error().message);
      window.emplace();
    } else {
      // The setting is held to 2 to 30 seconds, so 1 becomes 2 and 60 becomes 30; multiplying by
      // the sample rate turns it into a sample count.
      const std::size_t secs = std::clamp<std::size_t>(s.language_detection_window_secs, 2, 30);
      auto collected = language_detection::speech::collect_speech_window(**vad, samples, secs * kSampleRate);
      if (!collected) {
        log::warn(kLogTarget, "Language detection: VAD failed: {}", collected.error().message);
        window.emplace();
      } else {
        window = std::move(*collected);
      }
    }
  }
  const auto decision = language_detection::detect_language(policy, window, *detector_, deps_.find_detector_file);
  log::info(kLogTarget, "Transcription language: {} ({})", decision.language.value_or("auto"),
            json::wire_name(decision.source));

  LanguagePlan plan;
  plan.model_languages = loaded.capabilities.languages;
  log::debug(kLogTarget, "{} model '{}' on '{}': initial_prompt={}, vocabulary={}, translate={}, languages={}",
             kEngineName, s.selected_model, loaded.backend, loaded.supports_initial_prompt,
             loaded.supports_vocabulary, loaded.capabilities.supports_translate, debug_list(plan.model_languages));

  // Only a language on the model's own list is passed to the engine, compared as exact text:
  // "en-US" does not match a list that holds just "en". Otherwise run_language stays empty and the
  // engine runs without one.
  if (decision.language && *decision.language != "auto" &&
      std::find(plan.model_languages.begin(), plan.model_languages.end(), *decision.language) !=
          plan.model_languages.end()) {
    plan.run_language = decision.language;
  }
  // The plan records what the run really uses. A usable language keeps its source; without a
  // decision only the source is kept; a decided language the model lacks is dropped and the source
  // becomes Model, so output_language can fall back to what the engine reports.
  if (plan.run_language) {
    plan.decision_language = decision.language;
    plan.decision_source = decision.source;
  } else if (!decision.language) {
    plan.decision_source = decision.source;
  } else {
    plan.decision_source = LanguageSource::Model;
  }
  // Skipped when the run is already in English. With the setting on and a capable model, "de" is
  // translated, and so is a run without a language, since its speech may be in another one.
  const bool translating = s.translate_to_english && loaded.capabilities.supports_translate &&
                           !(plan.run_language && *plan.run_language == "en");
  if (decision.language && !plan.run_language &&
      (decision.source == LanguageSource::Detected || decision.source == LanguageSource::Fallback)) {
    log::warn(kLogTarget, "Language '{}' isn't one the loaded model advertises ({}); it runs without a language",
              *decision.language, debug_list(plan.model_languages));
  }
  engine::RunOptions& o = plan.run_options;
  // Left empty when the model takes no vocabulary. transcribe later reads this emptiness as the
  // sign that finish_text must apply the custom words itself.
  if (loaded.supports_vocabulary) o.vocabulary = s.custom_words;
  o.language = plan.run_language;
  if (translating) o.target_language = "en";
  o.task = translating ? RunTask::Translate : RunTask::Transcribe;
  o.timestamps = TimestampKind::Auto;
  plan.translating_to_english = translating && o.target_language == std::optional<std::string>("en");
  log::debug(kLogTarget, "{} run: task={}, language={}, vocabulary_terms={}", kEngineName, json::wire_name(o.task),
             debug_optional(o.language), o.vocabulary.size());
  return plan;
}

std::expected<engine::Transcript, EngineFailure> TranscriptionManager::run_once(std::uint64_t cancel_count,
                                                                                std::vector<float> samples,
                                                                                const LanguagePlan& plan,
                                                                                const std::string& model_id) {
  touch();
  // Counted before the samples are moved into the request, for the log line below.
  const std::size_t n_samples = samples.size();
  auto result = deps_.engine->request_transcribe(cancel_count, std::move(samples), plan.run_options);
  if (!result) {
    // A cancelled run says nothing against the model, so only other failures are passed to
    // model_lost.
    if (!result.error().cancelled) model_lost(model_id, result.error().text);
    return result;
  }
  log::debug(kLogTarget, "{} run decoded {} samples in {:.0f}ms in the worker", kEngineName, n_samples,
             static_cast<double>(result->timings.decode_ms));
  // Compares with the vocabulary sent in this run, so a model that received none never has its
  // text dropped here. An echo still counts as a successful run: only the text is cleared, while
  // the language and timings stay.
  if (is_vocabulary_echo(result->text, plan.run_options.vocabulary)) {
    log::info(kLogTarget, "The model returned the custom words, not speech; dropping them");
    result->text.clear();
  }
  return result;
}

// The planned language wins over the one the engine reports. An empty or "auto" report counts as
// none and leaves the language unset, though the source is filled in either way.
LanguageInfo TranscriptionManager::output_language(const RawTranscription& raw) const {
  LanguageInfo info;
  info.source = raw.plan.decision_source;
  if (raw.plan.decision_language) {
    info.language = raw.plan.decision_language;
  } else if (raw.language && !raw.language->empty() && *raw.language != "auto") {
    info.language = raw.language;
  }
  return info;
}

// The strongest evidence is asked first: translation, then the language the run was given, then a
// model with a single language, then the engine's report. Changing this order changes which
// language finish_text works with.
OutputLanguageEvidence TranscriptionManager::output_language_evidence(
    const LanguagePlan& plan, const settings::AppSettings& s, const std::optional<std::string>& reported) const {
  using K = OutputLanguageEvidence::Kind;
  if (plan.translating_to_english) return {K::TranslatedToEnglish, {}};
  if (plan.run_language && !plan.run_language->empty() && *plan.run_language != "auto") {
    const std::string& run = *plan.run_language;
    if (plan.decision_source == LanguageSource::Detected) return {K::Detected, run};
    // The run language counts as the user's choice only if both codes have the same primary code.
    // With "auto", or with a different language, something other than the selection settled it.
    if (s.selected_language == "auto" ||
        catalog::primary_language_code(s.selected_language) != catalog::primary_language_code(run)) {
      return {K::ModelConstrained, run};
    }
    return {K::UserSelected, run};
  }
  if (plan.model_languages.size() == 1) return {K::ModelConstrained, plan.model_languages.front()};
  if (reported && !reported->empty() && *reported != "auto") return {K::ModelDetected, *reported};
  return {K::Unknown, {}};
}

std::string TranscriptionManager::finish_text(std::string_view text, const settings::AppSettings& s,
                                              bool skip_custom_words, const OutputLanguageEvidence& evidence,
                                              const std::vector<std::string>& model_languages) const {
  OutputLanguageEvidence record = evidence;
  // The language is guessed only where filler removal would need it: it is on and no custom filler
  // list is set. A list that is set but empty still counts as set.
  if (record.kind == OutputLanguageEvidence::Kind::Unknown && s.filler_word_removal_enabled &&
      !s.custom_filler_words) {
    if (auto code = text::guess_language_from_text(text, model_languages)) {
      record = {OutputLanguageEvidence::Kind::TextDetected, *code};
      log::debug(kLogTarget, "Text-based language detection resolved '{}'", *code);
    }
  }
  // Read after the guess, so both the script conversion and the filler removal see a guessed
  // language.
  const std::optional<std::string> lang = record.language();
  std::string out(text);
  const auto variant = chinese_script::chinese_variant(
      out, lang ? std::optional<std::string_view>(*lang) : std::nullopt);
  if (variant != chinese_script::ChineseVariant::NotChinese) {
    out = chinese_script::convert(out, variant, s.chinese_script);
  }
  if (!skip_custom_words && !s.custom_words.empty()) {
    out = text::apply_custom_words(out, s.custom_words, s.word_correction_threshold);
  }
  // Translation is tested before the language, because language() also answers "en" for it and the
  // run would otherwise be tagged as ordinary English.
  const text::RunLanguage run_language =
      record.kind == OutputLanguageEvidence::Kind::TranslatedToEnglish ? text::RunLanguage::translated_to_english()
      : lang ? text::RunLanguage::tagged(*lang)
             : text::RunLanguage::unknown();
  out = text::remove_filler_words(out, run_language, s.custom_filler_words, s.filler_word_removal_enabled);
  out = text::collapse_repeated_words(out);
  if (!has_word_char(out)) out.clear();
  return out;
}

// ---- Entry points ------------------------------------------------------------------------

std::expected<TranscriptionResult, TranscriptionError> TranscriptionManager::transcribe(
    std::chrono::steady_clock::time_point start, std::vector<float> samples, std::optional<RawTranscription> live) {
  log::debug(kLogTarget, "Audio vector length: {}", samples.size());
  // Silence of zero length is a success with empty text, not an error, and the engine is not
  // asked; a live result passed along with it is ignored.
  if (samples.empty()) {
    log::debug(kLogTarget, "Empty audio vector");
    maybe_unload_immediately("empty audio");
    return TranscriptionResult{};
  }
  const std::size_t n_samples = samples.size();
  RawTranscription raw;
  // A live result has already been through the engine, so it joins at the finishing steps.
  if (live) {
    raw = std::move(*live);
  } else {
    // Taken before the wait for a load and the language detection, so the count given to the
    // engine dates from the start of the request and not from the end of the preparation.
    const std::uint64_t cancel = deps_.engine->cancel_epoch();
    touch();
    auto prepared = prepare_transcription(samples);
    if (!prepared) return std::unexpected(TranscriptionError{false, prepared.error()});
    const auto& caps = prepared->loaded.capabilities;
    std::vector<engine::Transcript> transcripts;
    // Chunking needs all three: no long-form support, no streaming support and the setting
    // switched on. Otherwise the whole recording goes to the engine in one run.
    if (prepared->loaded.supports_long_form || caps.supports_streaming || !prepared->settings.long_form_chunking) {
      auto t = run_once(cancel, std::move(samples), prepared->plan, prepared->model_id);
      if (!t) return std::unexpected(engine_error(t.error()));
      transcripts.push_back(std::move(*t));
    } else {
      // The run shares ownership of this manager, so the manager must itself be held by a
      // shared_ptr.
      ChunkedRun run(shared_from_this(), cancel, prepared->plan, prepared->model_id, prepared->settings.vad_backend);
      run.push(std::move(samples));
      auto outcome = std::move(run).finish();
      if (!outcome) return std::unexpected(engine_error(outcome.error()));
      transcripts = std::move(outcome->transcripts);
    }
    auto merged = chunked::merge_chunk_results(transcripts);
    raw = RawTranscription{std::move(prepared->plan), std::move(merged.text), std::move(merged.language)};
  }
  // Read afresh, so finishing follows the settings as they are now, while the language, task and
  // vocabulary in the plan date from before the run.
  const settings::AppSettings s = deps_.settings();
  const LanguageInfo info = output_language(raw);
  const OutputLanguageEvidence evidence = output_language_evidence(raw.plan, s, raw.language);
  log::debug(kLogTarget, "Output language evidence: {}", evidence.debug());
  std::string text = finish_text(raw.text, s, !raw.plan.run_options.vocabulary.empty(), evidence,
                                 raw.plan.model_languages);
  const double elapsed = std::chrono::duration<double>(deps_.clock->now() - start).count();
  const double audio = static_cast<double>(n_samples) / static_cast<double>(kSampleRate);
  // Speed is audio time over elapsed time: 10 s of audio done in 2 s shows 5.00x. Zero elapsed
  // time shows 0 and avoids the division.
  log::info(kLogTarget, "Transcription completed in {:.2f}s for {:.2f}s of audio ({:.2f}x real-time){}", elapsed,
            audio, elapsed > 0 ? audio / elapsed : 0.0, s.translate_to_english ? " (translated)" : "");
  if (!text.empty()) {
    log::info(kLogTarget, "Transcription result: {}", "[REDACTED]");
  } else {
    log::info(kLogTarget, "Transcription result is empty");
  }
  maybe_unload_immediately("transcription");
  return TranscriptionResult{std::move(text), info};
}

std::expected<TranscriptionResult, TranscriptionError> TranscriptionManager::transcribe_recording(
    std::vector<float> samples) {
  // The clock is read before any work, so the logged time includes waiting for a load and
  // detecting the language.
  const auto start = deps_.clock->now();
  return transcribe(start, std::move(samples), std::nullopt);
}

}  // namespace velto::transcription
