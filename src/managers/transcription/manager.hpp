#pragma once
// TranscriptionManager: the one object through which the application uses
// the speech engine. It keeps the id of the model it considers loaded, loads
// models on request or in the background, unloads them after the configured
// idle time or right after use, reports every model state change as
// "model-state-changed", and turns blocks of 16 kHz mono samples into
// finished text (language plan, one engine run or long-audio chunks, the
// custom-word echo check, text finishing).
//
// Shared by std::shared_ptr: every user holds the same object. Created once
// at set-up after the model registry.
//
// Threads: any thread may call any operation; engine work is serialised by
// the engine thread. Locks (current model id, loading flag) are held only for
// short copies, never across an engine request, and never two at once.
// The idle watcher is a thread that wakes every 10 s of the injected clock;
// it stops when the manager is destroyed.
//
// Log target: "velto_app_lib::managers::transcription". The dictated text is
// never logged: the result line reads "[REDACTED]".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_toolkit/vad/create.hpp"
#include "engine_supervisor/supervisor/supervisor.hpp"
#include "language_detection/detector.hpp"
#include "language_detection/policy.hpp"
#include "managers/model/model_manager.hpp"
#include "settings/commands.hpp"
#include "settings/settings.hpp"
#include "utils/clock.hpp"
#include "utils/inputs.hpp"

namespace velto::transcription {

inline constexpr const char* kLogTarget = "velto_app_lib::managers::transcription";
// The engine binding's display name, used in log lines and error texts.
inline constexpr std::string_view kEngineName = "Transcribe";
inline constexpr std::string_view kCancelledText = "transcription was cancelled";
inline constexpr std::string_view kNotLoaded = "Model is not loaded for transcription.";
inline constexpr std::string_view kDevicesUnavailable = engine_supervisor::kDevicesUnavailable;
inline constexpr std::size_t kSampleRate = 16000;
inline constexpr std::chrono::seconds kWatcherTick{10};

using engine_supervisor::EngineFailure;

// ---- The engine as the manager uses it ------------------------------------------

class EnginePort {
 public:
  virtual ~EnginePort() = default;
  virtual std::expected<engine::LoadedInfo, EngineFailure> request_load(engine_supervisor::ModelRequest request) = 0;
  // nullopt when the engine thread is gone.
  virtual std::optional<std::future<void>> request_unload() = 0;
  virtual std::expected<engine::Transcript, EngineFailure> request_transcribe(std::uint64_t cancel_count,
                                                                              std::vector<float> samples,
                                                                              engine::RunOptions options) = 0;
  virtual std::uint64_t cancel_epoch() const = 0;
  virtual std::optional<engine::LoadedInfo> loaded_info() const = 0;
  virtual std::optional<std::vector<engine::DeviceInfo>> list_devices() = 0;
};

// The real engine: the supervisor's "transcribe-engine" thread.
std::shared_ptr<EnginePort> supervisor_engine(std::unique_ptr<engine_supervisor::EngineSupervisor> supervisor);

// Voice-activity environment for the application: resources beside the
// executable and engine VAD sessions through the binding (in this process,
// CPU back end).
audio_toolkit::vad::VadEnvironment default_vad_environment();

// ---- Records ---------------------------------------------------------------------

struct ModelLoadStatus {
  bool is_loaded = false;
  std::optional<std::string> current_model;
  std::string to_json() const;  // {"is_loaded":..,"current_model":..}
};

// The decisions for one transcription.
struct LanguagePlan {
  engine::RunOptions run_options;
  std::vector<std::string> model_languages;
  std::optional<std::string> decision_language;
  LanguageSource decision_source = LanguageSource::Model;
  std::optional<std::string> run_language;
  bool translating_to_english = false;
};

struct RawTranscription {
  LanguagePlan plan;
  std::string text;
  std::optional<std::string> language;
};

struct LanguageInfo {
  std::optional<std::string> language;
  LanguageSource source = LanguageSource::Model;
  friend bool operator==(const LanguageInfo&, const LanguageInfo&) = default;
};

struct TranscriptionResult {
  std::string text;
  std::optional<LanguageInfo> language;
};

// How the language of the output text is known.
struct OutputLanguageEvidence {
  enum class Kind { UserSelected, ModelConstrained, ModelDetected, Detected, TextDetected, TranslatedToEnglish, Unknown };
  Kind kind = Kind::Unknown;
  std::string code;
  // Debug form: UserSelected("de"), TranslatedToEnglish, Unknown.
  std::string debug() const;
  // The language the Chinese-script and filler steps see.
  std::optional<std::string> language() const;
  friend bool operator==(const OutputLanguageEvidence&, const OutputLanguageEvidence&) = default;
};

// A transcription error; `cancelled` marks the cancellation (its message is
// "transcription was cancelled").
struct TranscriptionError {
  bool cancelled = false;
  std::string message;
};

struct Prepared {
  engine::LoadedInfo loaded;
  settings::AppSettings settings;
  std::string model_id;
  LanguagePlan plan;
};

// The language decision for the loaded model, before any audio is heard:
// what prepare_transcription decides first and then plans with the audio.
struct LanguageDecision {
  engine::LoadedInfo loaded;
  settings::AppSettings settings;
  std::string model_id;
  language_detection::policy::LanguagePlan decision;
};

// ---- Dependencies ------------------------------------------------------------------

struct TranscriptionDeps {
  utils::Required<std::shared_ptr<EnginePort>> engine;
  utils::Required<std::shared_ptr<model::ModelManager>> models;
  // Emits an event with a compact JSON payload (the shell's emit).
  utils::Required<std::function<void(std::string_view event, const std::string& payload)>> emit;
  // A recording is in progress (AudioRecordingManager).
  utils::Required<std::function<bool()>> recording_active;
  // Notices of the model-load path.
  utils::Required<std::function<void(const std::string& message)>> raise_load_notice;
  utils::Required<std::function<void()>> dismiss_model_notices;
  // Whether the process runs an x64 build under ARM64 emulation; read once,
  // when the manager is created.
  utils::Required<std::function<bool()>> is_arm64_host;
  // Empty: settings::get_settings.
  utils::Optional<std::function<settings::AppSettings()>> settings;
  // Empty: the real clock.
  utils::Optional<std::shared_ptr<utils::Clock>> clock;
  // Language identification; empty: the engine binding in this process.
  utils::Optional<std::shared_ptr<language_detection::LangIdEngine>> langid;
  // Voice-activity detectors; empty: default_vad_environment().
  utils::Optional<std::optional<audio_toolkit::vad::VadEnvironment>> vad_env;
  // Where the language detector's file is; empty: the registry's lookup.
  utils::Optional<std::function<std::optional<std::filesystem::path>()>> find_detector_file;

  utils::InputStates inputs() const {
    return {utils::input("engine", engine),
            utils::input("models", models),
            utils::input("emit", emit),
            utils::input("recording_active", recording_active),
            utils::input("raise_load_notice", raise_load_notice),
            utils::input("dismiss_model_notices", dismiss_model_notices),
            utils::input("is_arm64_host", is_arm64_host),
            utils::input("settings", settings),
            utils::input("clock", clock),
            utils::input("langid", langid),
            utils::input("vad_env", vad_env),
            utils::input("find_detector_file", find_detector_file)};
  }
};

class TranscriptionManager;

// Holder of the loading mark; dropping it clears the mark and wakes waiters.
class LoadingGuard {
 public:
  explicit LoadingGuard(std::shared_ptr<TranscriptionManager> manager) : manager_(std::move(manager)) {}
  LoadingGuard(LoadingGuard&&) noexcept = default;
  LoadingGuard& operator=(LoadingGuard&&) = delete;
  ~LoadingGuard();

 private:
  std::shared_ptr<TranscriptionManager> manager_;
};

class TranscriptionManager : public std::enable_shared_from_this<TranscriptionManager> {
 public:
  // A required input left empty throws utils::MissingInput.
  static std::shared_ptr<TranscriptionManager> create(TranscriptionDeps deps);
  utils::InputStates inputs() const { return deps_.inputs(); }
  ~TranscriptionManager();
  TranscriptionManager(const TranscriptionManager&) = delete;
  TranscriptionManager& operator=(const TranscriptionManager&) = delete;

  // ---- Model lifecycle ----
  std::expected<void, std::string> load_model(const std::string& model_id,
                                              std::optional<std::uint64_t> device_index = std::nullopt);
  bool initiate_model_load(bool notify_on_failure);
  std::optional<LoadingGuard> try_start_loading();
  std::optional<std::string> current_model_id() const;
  std::optional<std::string> loaded_backend() const;
  std::optional<engine::LoadedInfo> loaded_model_info() const;
  ModelLoadStatus model_load_status() const;
  std::optional<std::future<void>> release_engine_model();
  void unload_model();
  void unload_for_tray();
  void maybe_unload_immediately(std::string_view reason);
  void model_lost(const std::string& model_id, const std::string& failure_text);
  void gpu_policy_at_start();
  settings::AvailableAccelerators available_accelerators();
  void request_reload() { reload_requested_.store(true); }
  void set_file_jobs_active(bool on) { file_jobs_active_.store(on); }
  bool file_jobs_active() const { return file_jobs_active_.load(); }
  std::uint64_t last_activity_ms() const { return last_activity_ms_.load(); }
  void touch();
  // Waits (without limit) while a load is in progress.
  void wait_while_loading();

  // ---- Batch transcription ----
  std::expected<Prepared, std::string> prepare_transcription(std::span<const float> samples);
  // Waits while a model loads; "Model is not loaded for transcription." when
  // none is loaded then.
  std::expected<LanguageDecision, std::string> decide_language();
  LanguagePlan plan_language(const engine::LoadedInfo& loaded, const settings::AppSettings& settings,
                             const language_detection::policy::LanguagePlan& policy,
                             std::span<const float> samples);
  std::expected<engine::Transcript, EngineFailure> run_once(std::uint64_t cancel_count, std::vector<float> samples,
                                                            const LanguagePlan& plan, const std::string& model_id);
  LanguageInfo output_language(const RawTranscription& raw) const;
  OutputLanguageEvidence output_language_evidence(const LanguagePlan& plan, const settings::AppSettings& settings,
                                                  const std::optional<std::string>& reported) const;
  std::string finish_text(std::string_view text, const settings::AppSettings& settings, bool skip_custom_words,
                          const OutputLanguageEvidence& evidence,
                          const std::vector<std::string>& model_languages) const;

  // ---- Entry points ----
  std::expected<TranscriptionResult, TranscriptionError> transcribe(
      std::chrono::steady_clock::time_point start, std::vector<float> samples,
      std::optional<RawTranscription> live = std::nullopt);
  // Batch transcription of a finished recording (no live stream here).
  std::expected<TranscriptionResult, TranscriptionError> transcribe_recording(std::vector<float> samples);

  // ---- Parts for the long-audio paths ----
  EnginePort& engine() const { return *deps_.engine; }
  utils::Clock& clock() const { return *deps_.clock; }
  settings::AppSettings read_settings() const { return deps_.settings(); }
  const audio_toolkit::vad::VadEnvironment& vad_environment() const { return *deps_.vad_env; }
  language_detection::LanguageDetector& language_detector() { return *detector_; }
  model::ModelManager& models() const { return *deps_.models; }

 private:
  friend class LoadingGuard;
  explicit TranscriptionManager(TranscriptionDeps deps);
  void emit_state(std::string event_type, std::optional<std::string> id, std::optional<std::string> name,
                  std::optional<std::string> error);
  void background_load(bool reload, bool notify);
  void watcher_loop();
  void end_loading();
  std::uint64_t now_ms() const;

  TranscriptionDeps deps_;
  bool arm64_host_ = false;
  std::unique_ptr<language_detection::LanguageDetector> detector_;
  mutable std::mutex current_mu_;
  std::optional<std::string> current_model_id_;
  std::atomic<std::uint64_t> last_activity_ms_{0};
  std::atomic<bool> reload_requested_{false};
  std::atomic<bool> file_jobs_active_{false};
  std::mutex loading_mu_;
  bool is_loading_ = false;
  std::condition_variable loading_done_;
  // Idle watcher.
  std::mutex watcher_mu_;
  std::condition_variable watcher_cv_;
  bool watcher_shutdown_ = false;
  std::thread watcher_;
};

// The custom-word echo check: true when the text is only the vocabulary read
// back (at least 3 terms found in order, covering at least 3/4 of the words).
bool is_vocabulary_echo(std::string_view text, const std::vector<std::string>& vocabulary);

}  // namespace velto::transcription
