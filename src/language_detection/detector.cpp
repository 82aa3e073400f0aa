/*
 * Identifies the spoken language of a recording and turns the answer into a language choice for
 * transcription. Two adapters put the engine binding behind the model and engine interfaces, and
 * the detector keeps one loaded model under a mutex that is held for a whole load and run. Speech
 * is first gathered from the samples through voice activity detection; the choice step then checks
 * the plan, the amount of speech and the model file before it runs the detector. Failures in that
 * step become the plan's fallback.
 */
#include "language_detection/detector.hpp"

#include <cmath>

#include <fmt/format.h>

#include "engine_supervisor/binding/binding.hpp"
#include "logging/log.hpp"

namespace velto::language_detection {

namespace {

class BindingModel final : public LangIdModel {
 public:
  explicit BindingModel(engine::LangIdSession session) : session_(std::move(session)) {}
  std::expected<LangIdRun, std::string> run(std::span<const float> samples,
                                            const std::vector<std::string>& allowed) override {
    // An empty list is passed on as no filter at all, not as a filter with zero labels.
    std::optional<std::vector<std::string>> filter;
    if (!allowed.empty()) filter = allowed;
    auto r = session_.run(samples, filter);
    if (!r) return std::unexpected(r.error().display());
    LangIdRun out;
    float mass = 0.0f;
    for (const auto& c : r->candidates) {
      out.candidates.emplace_back(c.label, c.probability);
      // A NaN would turn the whole sum into NaN, so non-finite values are left out of it but stay
      // in the list: 0.6, NaN and 0.3 give three candidates and a mass of 0.9.
      if (std::isfinite(c.probability)) mass += c.probability;
    }
    // The engine reports probabilities over the allowed labels only; their
    // sum is the share that fell on them.
    out.allowed_mass = std::min(mass, 1.0f);
    return out;
  }

 private:
  engine::LangIdSession session_;
};

class BindingEngine final : public LangIdEngine {
 public:
  std::expected<void, std::string> init_cpu_backend() override { return transcription::init_backends_once(); }
  std::expected<std::unique_ptr<LangIdModel>, std::string> load(const std::filesystem::path& path) override {
    auto s = engine::LangIdSession::create(path);
    if (!s) {
      const std::string text = s.error().display();
      // The two failures are told apart by the engine's error text alone; if that wording changes,
      // a model of the wrong kind gets the general message below.
      if (text.find("langid session init") != std::string::npos)
        return std::unexpected("Model is not a language detector: " + text);
      return std::unexpected("Failed to load the language detector: " + text);
    }
    return std::make_unique<BindingModel>(std::move(*s));
  }
};

std::string percent(float p) { return fmt::format("{:.1f}%", static_cast<double>(p) * 100.0); }

}  // namespace

std::shared_ptr<LangIdEngine> binding_langid_engine() { return std::make_shared<BindingEngine>(); }

LanguageDetector::LanguageDetector(std::shared_ptr<LangIdEngine> engine, std::shared_ptr<utils::Clock> clock)
    : engine_(std::move(engine)), clock_(std::move(clock)) {}

bool LanguageDetector::loaded() const {
  // Unlike unload, this waits for a running detection, which holds the mutex through loading and
  // inference.
  std::lock_guard<std::mutex> g(mu_);
  return loaded_.has_value();
}

// The caller must hold mu_. The request is cleared even when nothing is loaded, so that a stale
// one doesn't drop a model loaded later.
void LanguageDetector::unload_locked() {
  unload_requested_.store(false);
  if (loaded_) {
    loaded_.reset();
    log::debug(kDetectorLogTarget, "Language detector unloaded");
  }
}

void LanguageDetector::unload() {
  // Set before the lock attempt, so that a detection holding mu_ can see the request in its
  // closing check.
  unload_requested_.store(true);
  std::unique_lock<std::mutex> g(mu_, std::try_to_lock);
  if (!g.owns_lock()) return;
  unload_locked();
}

std::expected<DetectionResult, std::string> LanguageDetector::detect(const std::filesystem::path& path,
                                                                     std::span<const float> samples,
                                                                     const std::vector<std::string>& allowed) {
  std::expected<DetectionResult, std::string> result;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The early returns leave only this lambda, so the unload check after it runs on failures too.
    result = [&]() -> std::expected<DetectionResult, std::string> {
      // The comparison is purely textual: "a/./m" and "a/m" match, while a symlink to the same
      // file counts as another model. The old model is released before the new one loads, so the
      // two aren't held together, and a failed load leaves nothing loaded and the next call tries
      // again.
      if (loaded_ && loaded_->path.lexically_normal() != path.lexically_normal()) loaded_.reset();
      if (!loaded_) {
        if (auto init = engine_->init_cpu_backend(); !init) return std::unexpected(init.error());
        const auto started = clock_->now();
        auto model = engine_->load(path);
        if (!model) return std::unexpected(model.error());
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started).count();
        log::info(kDetectorLogTarget, "Loaded the language detector {} in {} ms", path.filename().string(), ms);
        loaded_ = Loaded{path, std::move(*model)};
      }
      // Restarted here so that elapsed covers the run alone; loading time only goes to the log.
      const auto started = clock_->now();
      auto run = loaded_->model->run(samples, allowed);
      if (!run) return std::unexpected(run.error());
      DetectionResult r;
      r.candidates = std::move(run->candidates);
      r.allowed_mass = run->allowed_mass;
      r.elapsed = clock_->now() - started;
      return r;
    }();
    if (unload_requested_.load()) unload_locked();
  }
  return result;
}

namespace speech {

std::expected<std::vector<float>, audio_toolkit::vad::VadError> collect_speech_window(
    audio_toolkit::vad::VoiceActivityDetector& vad, std::span<const float> samples, std::size_t max_samples) {
  std::vector<float> window;
  window.reserve(std::min(max_samples, samples.size()));
  const std::size_t frame = vad.frame_size();
  // A zero frame size would divide by zero below and keep the loop from advancing.
  if (frame == 0) {
    log::error(kLogTarget, "chunk size must be non-zero");
    std::abort();
  }
  // Rounds down to whole frames: 1000 samples with a frame of 480 give 960.
  const std::size_t whole = samples.size() / frame * frame;
  for (std::size_t at = 0; at < whole && window.size() < max_samples; at += frame) {
    auto kept = vad.push_frame(samples.subspan(at, frame));
    if (!kept) return std::unexpected(kept.error());
    window.insert(window.end(), kept->begin(), kept->end());
  }
  // The loop checks the limit only between frames, so the last one can overshoot. With a limit of
  // 1000 and frames of 480 kept in full, the window grows to 1440 and is cut back to 1000.
  if (window.size() > max_samples) window.resize(max_samples);
  return window;
}

}  // namespace speech

LanguageChoice detect_language(const policy::LanguagePlan& plan, const std::optional<std::vector<float>>& window,
                               LanguageDetector& detector,
                               const std::function<std::optional<std::filesystem::path>()>& find_detector_file) {
  using Kind = policy::LanguagePlan::Kind;
  // Fixed and Auto plans are settled here without touching the window, the detector or the file
  // lookup.
  if (plan.kind == Kind::Fixed) return {plan.language, plan.source};
  if (plan.kind == Kind::Auto) return {std::nullopt, LanguageSource::Model};

  const std::string first = plan.candidates.empty() ? std::string() : plan.candidates.front();
  // No language means the transcription model detects it itself; a model that can't do so gets the
  // first candidate.
  LanguageChoice fallback{plan.model_can_detect ? std::nullopt : std::optional<std::string>(first),
                          LanguageSource::Fallback};
  const std::string reason = plan.model_can_detect
                                 ? std::string("using the model's own detection")
                                 : fmt::format("transcribing as {}, the first preferred language", first);
  if (!window) {
    log::info(kLogTarget, "Language detection: the detector isn't downloaded; {}", reason);
    return fallback;
  }
  const double secs = static_cast<double>(window->size()) / static_cast<double>(kSampleRate);
  // 8000 samples at 16 kHz are exactly 0.5 s and pass; 7999 fall back, though the log rounds them
  // to 0.50 s.
  if (window->size() < kMinSpeechSamples) {
    log::info(kLogTarget, "Language detection: skipped, {:.2f} s of speech is under the 0.5 s minimum; {}", secs,
              reason);
    return fallback;
  }
  // An empty callback counts as a missing file.
  const auto path = find_detector_file ? find_detector_file() : std::nullopt;
  if (!path) {
    log::info(kLogTarget, "Language detection: the detector isn't downloaded; {}", reason);
    return fallback;
  }
  auto result = detector.detect(*path, *window, plan.detector_codes);
  if (!result) {
    log::warn(kLogTarget, "Language detection failed: {}; {}", result.error(), reason);
    return fallback;
  }
  std::optional<std::string> pick;
  const auto& cands = result->candidates;
  if (!cands.empty() && std::isfinite(cands.front().second) && !plan.detector_codes.empty()) {
    // detector_codes and candidates are matched by index, so their order must agree. With codes
    // {en, zh} and candidates {en, zh-Hans}, a top result of zh sits at index 1 and picks zh-Hans.
    // Only the best result is tried; an unknown code or an index past the candidates leaves pick
    // empty.
    for (std::size_t i = 0; i < plan.detector_codes.size(); ++i) {
      if (plan.detector_codes[i] == cands.front().first) {
        if (i < plan.candidates.size()) pick = plan.candidates[i];
        break;
      }
    }
  }
  // Affects the log line only, not the pick: 0.5 against 0.4 is uncertain because 0.5 < 0.6, while
  // 0.6 against 0.3 is not.
  const bool uncertain =
      cands.size() >= 2 && cands[0].second < static_cast<float>(kUncertaintyFactor) * cands[1].second;
  std::string listed;
  for (const auto& [code, p] : cands) {
    if (!listed.empty()) listed += ", ";
    listed += code + " " + percent(p);
  }
  log::info(kLogTarget, "Language detection: {} ({}; {:.2f} s of speech, allowed mass {:.1f}%{}, {} ms)",
            pick ? *pick : std::string("none"), listed, secs, static_cast<double>(result->allowed_mass) * 100.0,
            uncertain ? ", uncertain" : "",
            std::chrono::duration_cast<std::chrono::milliseconds>(result->elapsed).count());
  // Reached when the run succeeded but its best result matched no candidate, had a non-finite
  // probability or was absent.
  if (!pick) {
    log::warn(kLogTarget, "Language detection returned no usable language; {}", reason);
    return fallback;
  }
  return {pick, LanguageSource::Detected};
}

}  // namespace velto::language_detection
