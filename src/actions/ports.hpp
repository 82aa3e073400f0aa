#pragma once
// What a dictation needs of its neighbours, as small interfaces.
//
// The recording manager, the transcription manager, the overlay/tray/notice
// surface, and the outlets that receive a finished dictation (history,
// delivery into the focused application, post-processing, statistics,
// auto-learn, the improvement programme, the dictation-result event) are
// reached only through these classes. Start-up wires adapters to the real
// managers; the tests use recording fakes.
//
// Threads: every operation may be called from the coordinator thread, the
// dictation task's thread or a "paste" thread, as each operation says in the
// dictation code; implementations synchronise themselves.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "actions/focused_app.hpp"
#include "ipc/events/typed_events.hpp"

namespace velto::actions {

enum class NoticeCode {
  NoModelSelected,
  ModelLoadFailed,
  NoMicrophone,
  MicPermissionDenied,
  RecordingFailed,
  MicrophoneSilent,
  TranscriptionFailed,
  PasteFailed,
  PasteBlockedElevated,
  PostProcessFailed,
  AiUnavailable,
  AiIncomplete,
  NotSaved,
};
enum class NoticeLevel { Error, Warning };
std::string_view notice_code_name(NoticeCode code);
// The detail of the NotSaved notice of a dictation that is not in the
// history, with the reason.
std::string not_saved_detail(std::string_view why);

// A notice of the dictation source.
struct Notice {
  std::optional<std::string> detail;
  NoticeCode code = NoticeCode::RecordingFailed;
  NoticeLevel level = NoticeLevel::Error;
  friend bool operator==(const Notice&, const Notice&) = default;
};

enum class TrayState { Idle, Recording, Transcribing };
enum class Sound { Start, Stop };
enum class OverlayStyle { None, Minimal, Live };

// The settings a dictation reads (afresh for every read).
struct DictationSettings {
  std::string selected_model;
  bool vad_enabled = true;
  bool long_form_chunking = true;
  OverlayStyle overlay_style = OverlayStyle::Live;
  bool always_on_microphone = false;
};

// ---- Recording manager ------------------------------------------------------------

// One signal when the microphone delivers the first samples of a recording;
// closed without a signal when that never happens.
class FirstSamples {
 public:
  virtual ~FirstSamples() = default;
  // Blocks until signalled (true) or closed (false).
  virtual bool wait() = 0;
};

// A FirstSamples that the owner signals or closes.
class FirstSamplesSignal final : public FirstSamples {
 public:
  void signal();
  void close();
  bool wait() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false, closed_ = false;
};

enum class RecorderErrorKind { DeviceUnavailable, PermissionDenied, Other };
struct RecorderError {
  RecorderErrorKind kind = RecorderErrorKind::Other;
  std::string text;  // the message followed by its causes
};

struct RecordingAccepted {
  std::shared_ptr<FirstSamples> first_samples;
  std::uint64_t recording_counter = 0;
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual bool is_recording() = 0;
  // vad_mode: 0 none, 1 batch model, 2 streaming model.
  virtual std::expected<RecordingAccepted, RecorderError> try_start_recording(std::string_view binding_id,
                                                                             int vad_mode) = 0;
  // The 16 kHz samples, or none (no such recording, or cancelled meanwhile).
  virtual std::optional<std::vector<float>> stop_recording(std::string_view binding_id,
                                                           std::uint64_t operation_id) = 0;
  // While the recording of `binding_id` stops (stop_recording runs on
  // another thread): a copy of the samples recorded so far, as the stop
  // would give them. None at any other time.
  virtual std::optional<std::vector<float>> samples_so_far(std::string_view binding_id) = 0;
  virtual void cancel_recording() = 0;
  virtual std::expected<void, std::string> preload_vad() = 0;
  virtual void apply_mute() = 0;
  virtual void remove_mute() = 0;
  // Whether the last stopped recording held only digital silence.
  virtual bool digital_silence() = 0;
  // The recording counter: readiness waits compare it; stop and cancel
  // advance it.
  virtual std::uint64_t recording_counter() = 0;
  virtual void advance_recording_counter() = 0;
  // The current-operation counter: the dictation task compares it; cancel
  // advances it.
  virtual std::uint64_t operation_counter() = 0;
  virtual void advance_operation_counter() = 0;
};

// ---- Transcription manager ----------------------------------------------------------

struct TranscribedText {
  std::string text;
  std::optional<std::string> language;
  std::optional<std::string> language_source;  // "selected", "model", "detected", "fallback"
};
struct TranscribeError {
  bool cancelled = false;
  std::string message;
};

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // Starts a background load when needed; true when one was started.
  virtual bool initiate_model_load(bool notify_on_failure) = 0;
  // The engine has a model loaded.
  virtual bool model_loaded() = 0;
  // Resolves the model's file; the error's text otherwise.
  virtual std::expected<std::filesystem::path, std::string> model_path(const std::string& model_id) = 0;
  // The notice detail of a model that cannot be loaded.
  virtual std::string describe_load_failure(const std::string& model_id, const std::string& error) = 0;
  // The registry says this model streams.
  virtual bool model_supports_streaming(const std::string& model_id) = 0;
  virtual void start_stream() = 0;
  virtual void cancel_stream() = 0;
  // A live stream is running for the current recording.
  virtual bool stream_active() = 0;
  // The live stream's result or a batch run; blocks for the whole transcription.
  virtual std::expected<TranscribedText, TranscribeError> transcribe_recording(std::vector<float> samples) = 0;
  virtual void maybe_unload_immediately(std::string_view reason) = 0;
  // Stops the engine operation in progress (by stopping its worker).
  virtual void cancel_running() = 0;
};

// ---- Overlay, tray, notices, events, sounds, shortcuts --------------------------------

// The typed events a dictation sends.
using DictationEvent = std::variant<ipc::RecordingStateEvent, ipc::TranscriptionCompleteEvent, ipc::StreamPhaseEvent,
                                    ipc::QuibDictationResult>;

class Surface {
 public:
  virtual ~Surface() = default;
  // "recording", "streaming", "transcribing" or "processing".
  virtual void overlay_show_recording(std::string_view state) = 0;
  virtual void overlay_show_notice(const Notice& notice) = 0;
  virtual void overlay_signal_ready() = 0;
  virtual void overlay_hide() = 0;
  virtual bool overlay_showing_dictation() = 0;
  virtual void tray_sync(TrayState state) = 0;
  virtual void notice_raise(const Notice& notice) = 0;
  // Removes every notice of the dictation source.
  virtual void notices_dismiss_dictation() = 0;
  // An event with a compact JSON payload to every window; the error's text.
  virtual std::expected<void, std::string> emit(std::string_view event, const std::string& payload) = 0;
  // A typed event of the dictation. The program's surfaces send it through
  // the mounted event table; by default it goes to emit() under its name in
  // its compact form.
  virtual std::expected<void, std::string> emit_event(const DictationEvent& event) {
    return std::visit(
        [&]<class P>(const P& payload) { return emit(ipc::EventName<P>::value, ipc::to_json(payload)); }, event);
  }
  // Blocking plays on the calling thread; otherwise on the shared sound player.
  virtual void play_sound(Sound sound, bool blocking) = 0;
  virtual void set_cancel_shortcut_wanted(bool wanted) = 0;
};

// ---- Where a finished dictation goes --------------------------------------------------

struct PostProcessOutput {
  std::string final_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  bool ai_failed = false;
};

struct HistoryRecord {
  std::string file_name;
  std::string transcription_text;
  bool post_process_requested = false;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  std::optional<std::string> language;
  std::optional<std::string> language_source;
  FocusedApp app;
};

struct ImprovementSample {
  std::filesystem::path wav_path;
  bool post_process = false;
  std::string raw_text;
  std::optional<std::string> post_processed_text;
  std::string delivered_text;
  std::optional<std::string> language;
  std::uint64_t duration_ms = 0;
};

// success: whether the target window runs elevated and refused the paste.
using PasteResult = std::expected<bool, std::string>;

class Outlets {
 public:
  virtual ~Outlets() = default;
  virtual std::filesystem::path recordings_dir() = 0;
  // Writes a 16 kHz mono WAV file over `path` (already created by the caller).
  virtual std::expected<void, std::string> write_wav(const std::filesystem::path& path,
                                                     std::span<const float> samples) = 0;
  virtual std::expected<void, std::string> verify_wav(const std::filesystem::path& path,
                                                      std::uint64_t expected_samples) = 0;
  virtual std::expected<void, std::string> save_dictation(const HistoryRecord& record) = 0;
  // Blocking; without post_process returns the text unchanged at once.
  virtual PostProcessOutput post_process(const std::string& text, bool post_process, const FocusedApp& app) = 0;
  // Blocks until the text is delivered into the focused application.
  virtual PasteResult paste(const std::string& text) = 0;
  virtual void record_dictation(std::uint64_t samples, const std::string& text, bool ai_used) = 0;
  virtual void capture_improvement_sample(const ImprovementSample& sample, const FocusedApp& app) = 0;
  virtual void emit_dictation_result(const std::string& raw, const std::string& final_text, bool ai_used,
                                     bool ai_failed) = 0;
  virtual void start_auto_learn(const std::string& delivered_text) = 0;
  // Ends any auto-learn watch of the previous dictation.
  virtual void advance_auto_learn_watch() = 0;
  // The pending cloud notice code, reset to none in the same step.
  virtual std::optional<NoticeCode> take_pending_ai_notice() = 0;
  // The program ends before `record`'s entry is stored: keeps it beside its
  // recording for the next start, which stores it (and transcribes the
  // recording again when its text is still empty). False when it could not
  // be kept; outlets without a history keep nothing.
  virtual bool keep_unfinished(const HistoryRecord& record) {
    (void)record;
    return false;
  }
  // The entry kept for `file_name` has served (stored, or its dictation
  // cancelled): it goes, unless the history still waits to store it.
  virtual void forget_unfinished(const std::string& file_name) { (void)file_name; }
};

}  // namespace velto::actions
