#pragma once
// AudioRecordingManager: the one owner of the microphone.
//
// It keeps the capture engine's recorder open or closed (the microphone
// stream), resolves the selected microphone to a device, holds the voice
// activity detector that recordings borrow, and runs the recordings of the
// dictation: start, stop (with the extra recording buffer), cancel.
//
// Stream modes:
//   - always on: opened at creation (a failure there is logged and raised as
//     a notice; the next recording opens it) and kept open between
//     recordings;
//   - on demand: opened by each recording start, closed after the recording
//     at once, or, with `lazy_stream_close`, 30 s after the last recording
//     (idle close on the manager's clock).
//
// Locks are taken in this order, never the other way: recording_state,
// stream_open, then the briefly held cells (mute, stream, vad,
// selected_channel, device_cache, kept); engine_recording after stream and after
// stream_open. A stop or cancel makes the on-demand close decision and closes
// while it still holds recording_state, so a start that follows it never
// loses its stream.
//
// Every log record has the target "velto_app_lib::managers::audio".

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_toolkit/vad/create.hpp"
#include "json/wire_enums.hpp"
#include "managers/audio/first_audio.hpp"
#include "managers/audio/mute/output_mute.hpp"
#include "managers/audio/recording_sink.hpp"
#include "platform/shell/shell.hpp"
#include "settings/settings.hpp"
#include "utils/clock.hpp"
#include "utils/inputs.hpp"
#include "utils/work_queue.hpp"
#include "velto-recorder/capture/engine.hpp"

namespace velto::managers::audio {

inline constexpr std::string_view kLogTarget = "velto_app_lib::managers::audio";
inline constexpr std::chrono::seconds kIdleCloseDelay{30};
inline constexpr std::chrono::milliseconds kExtraBufferSlice{25};
// A recording shorter than one second is padded with zeros to this length.
inline constexpr std::size_t kMinPaddedSamples = 16000;
inline constexpr std::size_t kPaddedLength = 20000;
inline void pad_short_recording(std::vector<float>& samples) {
  if (!samples.empty() && samples.size() < kMinPaddedSamples) samples.resize(kPaddedLength, 0.0f);
}

// The manager's error: a text, and the capture engine's error when it
// caused it.
struct AudioError {
  std::string message;
  std::optional<recorder::RecorderError> cause;

  static AudioError from(recorder::RecorderError e) {
    auto text = e.to_string();
    return AudioError{std::move(text), std::move(e)};
  }
  const std::string& to_string() const { return message; }
  // The message followed by its cause ("Failed to start recorder: <cause>").
  std::string alternate() const;
};

enum class MicrophoneMode : std::uint8_t { AlwaysOn, OnDemand };

struct RecordingState {
  enum class Kind : std::uint8_t { Idle, Recording, Stopping };
  Kind kind = Kind::Idle;
  std::string binding_id;  // Recording and Stopping
};

struct RecordingStart {
  FirstAudioReceiver ready;
  std::uint64_t token = 0;
};

struct DeviceCache {
  std::string wanted_name;
  std::string device_id;
};

struct DeviceResolution {
  std::optional<std::string> device_id;
  std::optional<std::string> missing_selected;
  bool from_cache = false;
};

using SharedRecorder = std::shared_ptr<recorder::Recorder>;

// The transcription manager's live-stream feed (called on the capture
// engine's delivery thread with each run of kept samples).
using LiveFeed = std::function<void(std::span<const float>)>;
// Raises a dictation notice (code, detail) in the notice store.
using NoticeRaiser = std::function<void(std::string_view code, std::string_view detail)>;

// What the manager needs from the rest of the program. `system()` gives the
// production wiring around the program's own three inputs; tests build their
// own.
struct AudioEnvironment {
  // Opens a recorder (the capture engine's Recorder::open).
  utils::Required<std::function<std::expected<SharedRecorder, recorder::RecorderError>(recorder::CaptureConfig,
                                                                                       recorder::FailureHandler)>>
      open_recorder;
  // The input devices (recorder::list_input_devices).
  utils::Required<std::function<std::expected<std::vector<recorder::InputDevice>, recorder::RecorderError>()>>
      list_input_devices;
  // Resource resolver and engine sessions for the Silero detector.
  audio_toolkit::vad::VadEnvironment vad;
  utils::Required<LiveFeed> live_feed;
  // The overlay's "mic-level" emitter (16 levels per call).
  utils::Required<LevelCallback> level_sink;
  utils::Required<NoticeRaiser> raise_notice;
  // Output muting while recording; empty: the output is never muted.
  utils::Optional<std::shared_ptr<MuteController>> mute;
  // Empty: the real clock.
  utils::Optional<std::shared_ptr<utils::Clock>> clock;

  utils::InputStates inputs() const {
    return {utils::input("open_recorder", open_recorder), utils::input("list_input_devices", list_input_devices),
            utils::input("live_feed", live_feed),         utils::input("level_sink", level_sink),
            utils::input("raise_notice", raise_notice),   utils::input("mute", mute),
            utils::input("clock", clock)};
  }

  // Real clock, the process-wide capture backend and output muting,
  // detectors through the engine binding with resources beside the
  // executable.
  static AudioEnvironment system(LiveFeed live_feed, LevelCallback level_sink, NoticeRaiser raise_notice);
};

// The display name of a detector backend in log records ("Silero",
// "Predictor").
std::string_view vad_display_name(VadBackend backend);

class AudioRecordingManager : public std::enable_shared_from_this<AudioRecordingManager> {
 public:
  // Builds the manager. With always_on_microphone the stream is opened now;
  // a failure is logged and raised as a notice, and the manager is built
  // anyway (the next recording opens the stream). A required input left
  // empty throws utils::MissingInput.
  static std::shared_ptr<AudioRecordingManager> create(platform::shell::AppHandle app, AudioEnvironment env);
  ~AudioRecordingManager();

  AudioRecordingManager(const AudioRecordingManager&) = delete;
  AudioRecordingManager& operator=(const AudioRecordingManager&) = delete;

  // ---- Microphone stream --------------------------------------------------------
  std::expected<void, AudioError> start_microphone_stream();
  void stop_microphone_stream();
  std::expected<void, AudioError> preload_vad();
  void schedule_idle_close();
  // Builds the recording detector for a backend and logs "Initialized {}
  // VAD backend ({} samples/frame)".
  static std::expected<RecordingVad, AudioError> create_vad(VadBackend backend,
                                                            const audio_toolkit::vad::VadEnvironment& env);
  DeviceResolution resolve_input_device(const settings::AppSettings& s);

  // ---- Recordings ---------------------------------------------------------------------
  std::expected<RecordingStart, AudioError> try_start_recording(std::string_view binding_id, VadMode mode);
  // Absent: no recording of this binding, or it was cancelled meanwhile
  // (cancel_key is cancel_generation() read when the stop was requested).
  std::optional<std::vector<float>> stop_recording(std::string_view binding_id, std::uint64_t cancel_key);
  // While the recording of `binding_id` stops: a copy of the samples it has
  // kept so far, padded as the stop pads them. None at any other time.
  std::optional<std::vector<float>> samples_so_far(std::string_view binding_id) const;
  // Returns whether a recording was running when the cancel arrived. The
  // recording state is held only briefly: while the recorder stops it reads
  // Stopping (a start meanwhile gets "Already recording"), then Idle.
  bool cancel_recording();

  // ---- Setting changes (the commands write the settings) ------------------------
  std::expected<void, AudioError> update_mode(MicrophoneMode mode);
  std::expected<void, AudioError> set_airpods_mode(bool enabled);
  std::expected<void, AudioError> set_selected_channel(std::optional<std::uint16_t> channel);
  std::expected<void, AudioError> change_vad_backend(VadBackend backend);
  // Reopens an open stream on the newly selected microphone; refused while a
  // recording runs. `write_setting`, when given, runs first under the same
  // refusal (so a refused change writes nothing).
  std::expected<void, AudioError> reselect_device(const std::function<void()>& write_setting = {});

  // ---- Readers --------------------------------------------------------------------------
  bool is_recording() const { return is_recording_.load(); }
  std::uint64_t cancel_generation() const { return cancel_generation_.load(); }
  std::uint64_t recording_token() const { return recording_token_.load(); }
  // The dictation's stop action moves the token on too.
  std::uint64_t advance_recording_token() { return recording_token_.fetch_add(1) + 1; }
  bool last_recording_silent() const { return last_recording_silent_.load(); }
  MicrophoneMode mode() const;
  bool stream_open() const;
  bool stream_failed() const;
  std::optional<std::uint16_t> selected_channel() const;
  bool airpods_mode() const { return airpods_mode_.load(); }
  RecordingState recording_state() const;
  std::optional<DeviceCache> device_cache() const;
  const platform::shell::AppHandle& app() const { return app_; }
  utils::InputStates inputs() const { return env_.inputs(); }
  utils::Clock& clock() const { return *env_.clock; }
  // Runs `f(stream_open)` under the stream_open lock.
  void with_stream_open(const std::function<void(bool open)>& f);

  // ---- Output muting (called by the dictation) ---------------------------------
  // Mutes the default output when `mute_while_recording` is on and the
  // stream is open; remove_mute undoes it.
  void apply_mute();
  void remove_mute();

 private:
  struct MicrophoneStream {
    SharedRecorder recorder;
    std::shared_ptr<std::atomic<bool>> failed;
  };
  struct VadSlot {
    enum class Kind : std::uint8_t { Empty, Loaded, Lent };
    Kind kind = Kind::Empty;
    std::optional<RecordingVad> vad;
    std::size_t lent_frame_size = 0;
  };

  AudioRecordingManager(platform::shell::AppHandle app, AudioEnvironment env);

  void close_recorder(MicrophoneStream stream);
  std::expected<MicrophoneStream, recorder::RecorderError> open_recorder(std::optional<std::string> device,
                                                                         std::optional<std::uint16_t> channel,
                                                                         bool airpods, std::size_t frame_size);
  std::expected<MicrophoneStream, recorder::RecorderError> open_capture(recorder::CaptureConfig config);
  std::vector<float> collect_recording(MicrophoneStream& stream);
  void return_vad(RecordingVad vad);
  void remove_mute_silently();
  // The end of a stop or cancel, with recording_state held: close or
  // schedule the idle close in on-demand mode.
  void close_after_recording(bool lazy_close);
  void stop_microphone_stream_locked();
  std::expected<void, AudioError> start_microphone_stream_locked();

  platform::shell::AppHandle app_;
  AudioEnvironment env_;

  mutable std::mutex recording_state_mu_;
  RecordingState recording_state_;
  mutable std::mutex mode_mu_;
  MicrophoneMode mode_ = MicrophoneMode::OnDemand;
  mutable std::mutex stream_mu_;
  std::optional<MicrophoneStream> stream_;
  mutable std::mutex vad_mu_;
  VadSlot vad_;
  mutable std::mutex channel_mu_;
  std::optional<std::uint16_t> selected_channel_;
  std::atomic<bool> airpods_mode_{false};
  std::shared_ptr<const LevelCallback> level_callback_;
  std::shared_ptr<const SampleCallback> sample_callback_;
  mutable std::mutex stream_open_mu_;
  bool stream_open_ = false;
  mutable std::mutex engine_recording_mu_;
  bool engine_recording_ = false;
  std::atomic<std::uint64_t> idle_close_generation_{0};
  std::atomic<std::uint64_t> cancel_generation_{0};
  std::atomic<bool> is_recording_{false};
  std::atomic<std::uint64_t> recording_token_{0};
  mutable std::mutex device_cache_mu_;
  std::optional<DeviceCache> device_cache_;
  std::atomic<bool> last_recording_silent_{false};
  // The kept samples of the recording the engine holds (a briefly held cell).
  mutable std::mutex kept_mu_;
  std::shared_ptr<KeptSamples> kept_;
  // The idle-close timers, on one thread (declared last: it stops first).
  std::unique_ptr<utils::WorkQueue> idle_closer_;
};

}  // namespace velto::managers::audio
