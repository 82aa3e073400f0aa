#pragma once
// The spoken-language detector and the detection step of a transcription.
//
// LanguageDetector runs a language-identification model of the speech engine
// in this process (CPU back end), loaded on first use and kept until the
// transcription model is released. The engine side is reached through
// LangIdEngine so that tests can script it; the real one goes through the
// engine binding.
//
// detect_language turns a LanguagePlan and a speech window into the
// LanguageChoice of a transcription; it never fails: every failure ends in
// the plan's fallback and a log line.
//
// Log targets: "velto_app_lib::language_detection" (the step) and
// "velto_app_lib::language_detection::detector" (the detector).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio_toolkit/vad/vad.hpp"
#include "json/wire_enums.hpp"
#include "language_detection/policy.hpp"
#include "utils/clock.hpp"

namespace velto::language_detection {

inline constexpr const char* kLogTarget = "velto_app_lib::language_detection";
inline constexpr const char* kDetectorLogTarget = "velto_app_lib::language_detection::detector";
inline constexpr std::size_t kMinSpeechSamples = 8000;
inline constexpr double kUncertaintyFactor = 1.5;
inline constexpr std::size_t kSampleRate = 16000;

struct LanguageChoice {
  std::optional<std::string> language;
  LanguageSource source = LanguageSource::Model;
  friend bool operator==(const LanguageChoice&, const LanguageChoice&) = default;
};

struct DetectionResult {
  std::vector<std::pair<std::string, float>> candidates;  // best first
  std::chrono::nanoseconds elapsed{};
  float allowed_mass = 0.0f;
};

// One identification run of a loaded model.
struct LangIdRun {
  std::vector<std::pair<std::string, float>> candidates;  // best first
  float allowed_mass = 0.0f;
};

// A loaded language-identification model with its session.
class LangIdModel {
 public:
  virtual ~LangIdModel() = default;
  virtual std::expected<LangIdRun, std::string> run(std::span<const float> samples,
                                                    const std::vector<std::string>& allowed) = 0;
};

// What the detector needs of the engine.
class LangIdEngine {
 public:
  virtual ~LangIdEngine() = default;
  // Initialises the CPU back end once per process; the remembered error.
  virtual std::expected<void, std::string> init_cpu_backend() = 0;
  // Loads the model and opens its session. Errors are complete texts:
  // "Failed to load the language detector: {}" or "Model is not a language
  // detector: {}".
  virtual std::expected<std::unique_ptr<LangIdModel>, std::string> load(const std::filesystem::path& path) = 0;
};

// The engine binding's language identification (libtranscribe in process).
std::shared_ptr<LangIdEngine> binding_langid_engine();

class LanguageDetector {
 public:
  explicit LanguageDetector(std::shared_ptr<LangIdEngine> engine,
                            std::shared_ptr<utils::Clock> clock = utils::real_clock_ptr());

  std::expected<DetectionResult, std::string> detect(const std::filesystem::path& path,
                                                     std::span<const float> samples,
                                                     const std::vector<std::string>& allowed);
  // Never waits: a running detection unloads when it ends.
  void unload();
  bool loaded() const;

 private:
  struct Loaded {
    std::filesystem::path path;
    std::unique_ptr<LangIdModel> model;
  };
  void unload_locked();

  std::shared_ptr<LangIdEngine> engine_;
  std::shared_ptr<utils::Clock> clock_;
  mutable std::mutex mu_;
  std::optional<Loaded> loaded_;
  std::atomic<bool> unload_requested_{false};
};

namespace speech {
// Up to `max_samples` samples the detector judged to be speech, in order;
// the trailing partial frame is never looked at.
std::expected<std::vector<float>, audio_toolkit::vad::VadError> collect_speech_window(
    audio_toolkit::vad::VoiceActivityDetector& vad, std::span<const float> samples, std::size_t max_samples);
}  // namespace speech

// The detection step. `window` is absent when the detector's model file is
// not downloaded; `find_detector_file` looks for it again before the run.
LanguageChoice detect_language(const policy::LanguagePlan& plan, const std::optional<std::vector<float>>& window,
                               LanguageDetector& detector,
                               const std::function<std::optional<std::filesystem::path>()>& find_detector_file);

}  // namespace velto::language_detection
