/*
 * Runs microphone recordings: it opens a capture stream, lends the voice detector to a sink for
 * one recording, and takes samples and detector back when the recorder stops. The state goes from
 * Idle through Recording and Stopping back to Idle; changes of AirPods mode, channel, detector or
 * device are accepted only while Idle. An on-demand stream closes after its recording, either at
 * once or through a delayed job that a generation counter can outdate. Where these locks nest,
 * recording_state_mu_ is taken before stream_open_mu_, and that one before stream_mu_.
 */
#include "managers/audio/manager.hpp"

#include <thread>

#include <fmt/format.h>

#include "engine_supervisor/vad_session/engine_vad_session.hpp"
#include "logging/log.hpp"
#include "managers/audio/duration_format.hpp"
#include "portable/resources.hpp"

namespace velto::managers::audio {

namespace vad = audio_toolkit::vad;
using recorder::RecorderError;
using recorder::RecorderErrorKind;

// Adds the cause to the message unless both have the same text, so an error whose message is
// already the cause's text is not printed twice.
std::string AudioError::alternate() const {
  if (!cause) return message;
  const auto c = cause->to_string();
  if (c == message) return message;
  return message + ": " + c;
}

std::string_view vad_display_name(VadBackend backend) {
  return vad::display_name(backend == VadBackend::Silero ? vad::VadBackend::Silero : vad::VadBackend::Predictor);
}

AudioEnvironment AudioEnvironment::system(LiveFeed live_feed, LevelCallback level_sink, NoticeRaiser raise_notice) {
  return AudioEnvironment{
      .open_recorder = [](recorder::CaptureConfig config,
                          recorder::FailureHandler handler) -> std::expected<SharedRecorder, RecorderError> {
        auto r = recorder::Recorder::open(std::move(config), std::move(handler));
        if (!r) return std::unexpected(std::move(r.error()));
        return SharedRecorder(std::move(*r));
      },
      .list_input_devices = [] { return recorder::list_input_devices(); },
      .vad = vad::engine_vad_environment(portable::resolve_resource),
      .live_feed = std::move(live_feed),
      .level_sink = std::move(level_sink),
      .raise_notice = std::move(raise_notice),
      .mute = std::make_shared<MuteController>(std::make_shared<AudioOutputMute>(platform::audio_out::system())),
      .clock = utils::real_clock_ptr(),
  };
}

namespace {

// The notice code a failed microphone open raises.
std::string_view notice_code_for(const AudioError& e) {
  if (e.cause) {
    if (e.cause->kind() == RecorderErrorKind::DeviceUnavailable) return "NoMicrophone";
    if (e.cause->kind() == RecorderErrorKind::PermissionDenied) return "MicPermissionDenied";
  }
  // Errors without a recorder cause, such as a detector that could not be created, end up here
  // too.
  return "RecordingFailed";
}

}  // namespace

// ---- Construction ---------------------------------------------------------------------

AudioRecordingManager::AudioRecordingManager(platform::shell::AppHandle app, AudioEnvironment env)
    : app_(std::move(app)), env_(std::move(env)) {
  utils::require_inputs("AudioRecordingManager", env_.inputs());
  // The fallback has to come before the idle queue is built, because the queue is given this same
  // clock.
  if (!env_.clock) env_.clock = utils::real_clock_ptr();
  idle_closer_ = std::make_unique<utils::WorkQueue>(utils::WorkQueue::Options{
      .name = "mic-idle-close", .workers = 1, .capacity = 4, .overflow = utils::WorkQueue::Overflow::DropOldest,
      .clock = env_.clock});
  // Each recording's sink gets these same two shared callbacks, so they are wrapped once here and
  // not per recording.
  level_callback_ = std::make_shared<const LevelCallback>(env_.level_sink.value());
  sample_callback_ = std::make_shared<const SampleCallback>(env_.live_feed.value());
}

std::shared_ptr<AudioRecordingManager> AudioRecordingManager::create(platform::shell::AppHandle app,
                                                                     AudioEnvironment env) {
  // The settings are copied in before the stream is opened, since opening reads the channel and
  // the AirPods mode. Nobody else holds the object yet, so mode_ and selected_channel_ are written
  // without their mutexes.
  const auto s = settings::get_settings();
  std::shared_ptr<AudioRecordingManager> m(new AudioRecordingManager(std::move(app), std::move(env)));
  m->mode_ = s.always_on_microphone ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand;
  m->selected_channel_ = s.selected_channel;
  m->airpods_mode_.store(s.airpods_mode);
  if (s.always_on_microphone) {
    if (auto r = m->start_microphone_stream(); !r) {
      // Start-up goes on without a microphone; the next recording opens it.
      log::error(kLogTarget, "Failed to open the always-on microphone at start-up: {}", r.error().to_string());
      m->env_.raise_notice(notice_code_for(r.error()), r.error().alternate());
    }
  }
  return m;
}

AudioRecordingManager::~AudioRecordingManager() {
  // The stream is taken out under the lock and closed after it is released. If a recording is
  // still marked as running, close_recorder ends it first.
  std::optional<MicrophoneStream> s;
  {
    std::lock_guard lk(stream_mu_);
    s = std::move(stream_);
    stream_.reset();
  }
  if (s) close_recorder(std::move(*s));
}

// ---- Readers ------------------------------------------------------------------------------

MicrophoneMode AudioRecordingManager::mode() const {
  std::lock_guard lk(mode_mu_);
  return mode_;
}
bool AudioRecordingManager::stream_open() const {
  std::lock_guard lk(stream_open_mu_);
  return stream_open_;
}
bool AudioRecordingManager::stream_failed() const {
  std::lock_guard lk(stream_mu_);
  // A stream can be open and failed at once: the flag is raised by the recorder's failure handler,
  // by collect_recording or by a failed start, and the next start_microphone_stream then reopens
  // it.
  return stream_ && stream_->failed->load();
}
std::optional<std::uint16_t> AudioRecordingManager::selected_channel() const {
  std::lock_guard lk(channel_mu_);
  return selected_channel_;
}
RecordingState AudioRecordingManager::recording_state() const {
  std::lock_guard lk(recording_state_mu_);
  return recording_state_;
}
std::optional<DeviceCache> AudioRecordingManager::device_cache() const {
  std::lock_guard lk(device_cache_mu_);
  return device_cache_;
}
void AudioRecordingManager::with_stream_open(const std::function<void(bool)>& f) {
  // The lock stays held while f runs, so the stream cannot be opened or closed before f is done
  // with the value.
  std::lock_guard lk(stream_open_mu_);
  f(stream_open_);
}

void AudioRecordingManager::remove_mute_silently() {
  if (env_.mute) env_.mute->remove_mute_silently();
}

void AudioRecordingManager::apply_mute() {
  if (!env_.mute) return;
  if (!settings::get_settings().mute_while_recording) return;
  // Held across the call so that the stream cannot open or close between reading stream_open_ and
  // muting.
  std::lock_guard lk(stream_open_mu_);
  env_.mute->apply_mute(true, stream_open_);
}

void AudioRecordingManager::remove_mute() {
  if (env_.mute) env_.mute->remove_mute();
}

// ---- Detector -----------------------------------------------------------------------------

std::expected<RecordingVad, AudioError> AudioRecordingManager::create_vad(VadBackend backend,
                                                                          const vad::VadEnvironment& env) {
  const auto b = backend == VadBackend::Silero ? vad::VadBackend::Silero : vad::VadBackend::Predictor;
  auto smoothed = vad::create_smoothed(b, env);
  if (!smoothed) return std::unexpected(AudioError{smoothed.error().message, std::nullopt});
  // Read first, because the detector is moved away on the next line.
  const std::size_t f = (*smoothed)->frame_size();
  auto rv = vad::make_recording_vad(std::move(*smoothed));
  log::info(kLogTarget, "Initialized {} VAD backend ({} samples/frame)", vad::display_name(b), f);
  return rv;
}

std::expected<void, AudioError> AudioRecordingManager::preload_vad() {
  // Held during loading as well, so two callers cannot both find the slot empty and load a
  // detector each.
  std::lock_guard lk(vad_mu_);
  // A lent detector counts as present: it is away with a recording's sink and must not be loaded a
  // second time.
  if (vad_.kind != VadSlot::Kind::Empty) return {};
  const auto s = settings::get_settings();
  auto v = create_vad(s.vad_backend, env_.vad);
  if (!v) return std::unexpected(std::move(v.error()));
  vad_.vad = std::move(*v);
  vad_.kind = VadSlot::Kind::Loaded;
  return {};
}

void AudioRecordingManager::return_vad(RecordingVad v) {
  // Makes the slot Loaded again; the remembered frame size matters only while the detector is
  // lent, so it is cleared.
  std::lock_guard lk(vad_mu_);
  vad_.vad = std::move(v);
  vad_.kind = VadSlot::Kind::Loaded;
  vad_.lent_frame_size = 0;
}

// ---- Device resolution ------------------------------------------------------------------

DeviceResolution AudioRecordingManager::resolve_input_device(const settings::AppSettings& s) {
  if (s.clamshell_microphone) {
    const auto t0 = env_.clock->now();
    const bool clamshell = false;  // no lid detection on this platform
    log::debug(kLogTarget, "device resolve: clamshell_check={} (clamshell={})", format_duration(env_.clock->now() - t0),
               clamshell);
  }
  if (!s.selected_microphone) {
    log::debug(kLogTarget, "device resolve: no mic configured -> system default");
    return {};
  }
  const std::string& wanted = *s.selected_microphone;
  {
    std::lock_guard lk(device_cache_mu_);
    // An entry stored for another name is ignored. A hit is marked as coming from the cache
    // because the id was not checked against the current device list, which lets the caller retry
    // if opening fails.
    if (device_cache_ && device_cache_->wanted_name == wanted) {
      log::debug(kLogTarget, "device resolve: cache hit for '{}'", wanted);
      return DeviceResolution{device_cache_->device_id, std::nullopt, true};
    }
  }
  const auto t0 = env_.clock->now();
  auto devices = env_.list_input_devices();
  // A failed listing does not prove that the microphone is gone, so missing_selected stays unset
  // and the saved selection is not cleared later.
  if (!devices) {
    log::debug(kLogTarget, "Failed to list devices, using default: {}", devices.error().to_string());
    return {};
  }
  const recorder::InputDevice* found = nullptr;
  for (const auto& d : *devices) {
    // If several devices share the name, the first one listed is taken.
    if (d.name == wanted) {
      found = &d;
      break;
    }
  }
  log::debug(kLogTarget, "device resolve: enumerate={} (found={})", format_duration(env_.clock->now() - t0),
             found != nullptr);
  // No device id means the system default is opened; the wanted name goes along so that the caller
  // can clear the setting.
  if (!found) return DeviceResolution{std::nullopt, wanted, false};
  {
    std::lock_guard lk(device_cache_mu_);
    device_cache_ = DeviceCache{wanted, found->id};
  }
  return DeviceResolution{found->id, std::nullopt, false};
}

// ---- Stream open and close ----------------------------------------------------------------

std::expected<AudioRecordingManager::MicrophoneStream, RecorderError> AudioRecordingManager::open_capture(
    recorder::CaptureConfig config) {
  // The flag is shared with the failure handler, which therefore depends neither on the manager
  // nor on where the MicrophoneStream has been moved.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto r = env_.open_recorder(std::move(config), [failed](RecorderError) { failed->store(true); });
  if (!r) return std::unexpected(std::move(r.error()));
  return MicrophoneStream{std::move(*r), std::move(failed)};
}

std::expected<AudioRecordingManager::MicrophoneStream, RecorderError> AudioRecordingManager::open_recorder(
    std::optional<std::string> device, std::optional<std::uint16_t> channel, bool airpods, std::size_t frame_size) {
  recorder::CaptureConfig config;
  // The chunk size follows the detector's frame: with 480 samples per frame, a chunk at 16000
  // samples a second lasts 30 ms.
  config.frames_per_chunk = frame_size;
  config.device = std::move(device);
  config.sample_rate = 16000;
  config.channels = channel ? recorder::ChannelMode::single(*channel) : recorder::ChannelMode::average();
  config.airpods_mode = airpods;
  // The config is passed as a copy because the fallback below needs it again.
  auto r = open_capture(config);
  if (!r && r.error().kind() == RecorderErrorKind::InvalidChannel) {
    log::warn(kLogTarget, "{}; averaging all input channels instead", r.error().to_string());
    // Only this opening falls back to the average. selected_channel_ keeps its value, so the next
    // opening tries the chosen channel again.
    config.channels = recorder::ChannelMode::average();
    return open_capture(std::move(config));
  }
  return r;
}

void AudioRecordingManager::close_recorder(MicrophoneStream stream) {
  // A recording still marked as running is collected before the close, so that its detector can
  // return to the slot; its samples are thrown away. Code that has already collected must clear
  // engine_recording_ first, or the recorder would be stopped twice.
  std::lock_guard lk(engine_recording_mu_);
  if (engine_recording_) {
    (void)collect_recording(stream);
    engine_recording_ = false;
  }
  if (stream.recorder) {
    if (auto r = stream.recorder->close(); !r)
      log::warn(kLogTarget, "Closing the microphone failed: {}", r.error().to_string());
  }
}

std::expected<void, AudioError> AudioRecordingManager::start_microphone_stream() {
  std::lock_guard lk(stream_open_mu_);
  return start_microphone_stream_locked();
}

std::expected<void, AudioError> AudioRecordingManager::start_microphone_stream_locked() {
  // The caller holds stream_open_mu_. On success stream_open_ is true and stream_ holds the new or
  // still working stream; each error return leaves stream_open_ false, so a later call starts
  // afresh.
  if (stream_open_) {
    std::optional<MicrophoneStream> old;
    {
      std::lock_guard sl(stream_mu_);
      if (stream_ && !stream_->failed->load()) {
        log::trace(kLogTarget, "Microphone stream already active");
        return {};
      }
    }
    log::warn(kLogTarget, "Microphone stream failed; reopening");
    remove_mute_silently();
    {
      std::lock_guard sl(stream_mu_);
      // Moved out under stream_mu_ and closed after its release, so that stream_failed() does not
      // have to wait for the close.
      old = std::move(stream_);
      stream_.reset();
    }
    if (old) close_recorder(std::move(*old));
    stream_open_ = false;
    // The failed device may have gone away, so its cached id is dropped and the name is looked up
    // again.
    std::lock_guard cl(device_cache_mu_);
    device_cache_.reset();
  }
  const auto t_start = env_.clock->now();
  remove_mute_silently();
  const auto s = settings::get_settings();

  auto t0 = env_.clock->now();
  auto resolution = resolve_input_device(s);
  const auto device_resolve = env_.clock->now() - t0;

  t0 = env_.clock->now();
  // The detector must exist before the recorder is opened, because its frame size sets the chunk
  // size.
  if (auto r = preload_vad(); !r) return std::unexpected(std::move(r.error()));
  std::size_t frame_size = 0;
  {
    std::lock_guard vl(vad_mu_);
    // A lent detector is away with its sink and cannot be asked, so the size remembered when it
    // was lent is used instead.
    if (vad_.kind == VadSlot::Kind::Loaded && vad_.vad && vad_.vad->detector)
      frame_size = vad_.vad->detector->frame_size();
    else if (vad_.kind == VadSlot::Kind::Lent)
      frame_size = vad_.lent_frame_size;
  }
  const auto vad_ensure = env_.clock->now() - t0;
  if (frame_size == 0) return std::unexpected(AudioError{"VAD is not available", std::nullopt});

  // Copied once, so the first opening and the retry use the same channel.
  std::optional<std::uint16_t> channel;
  {
    std::lock_guard cl(channel_mu_);
    channel = selected_channel_;
  }
  const bool airpods = airpods_mode_.load();

  t0 = env_.clock->now();
  auto opened = open_recorder(resolution.device_id, channel, airpods, frame_size);
  // A retry makes sense only for a cached id, which may be stale. An id that was just looked up,
  // or the system default, would resolve the same way again.
  if (!opened && resolution.from_cache) {
    log::warn(kLogTarget, "Recorder open failed ({}); re-resolving device and retrying once",
              opened.error().to_string());
    {
      // Without this the second lookup would hit the same cache entry and return the same id.
      std::lock_guard cl(device_cache_mu_);
      device_cache_.reset();
    }
    resolution = resolve_input_device(s);
    opened = open_recorder(resolution.device_id, channel, airpods, frame_size);
  }
  const auto open = env_.clock->now() - t0;
  if (!opened) return std::unexpected(AudioError::from(std::move(opened.error())));

  if (log::enabled(log::Level::Debug, kLogTarget))
    log::debug(kLogTarget, "mic stream breakdown: device_resolve={} vad_ensure={} open={}",
               format_duration(device_resolve), format_duration(vad_ensure), format_duration(open));

  // A stream still in the slot is moved out and closed only after stream_mu_ is released.
  std::optional<MicrophoneStream> leftover;
  {
    std::lock_guard sl(stream_mu_);
    leftover = std::move(stream_);
    stream_ = std::move(*opened);
  }
  if (leftover) close_recorder(std::move(*leftover));
  stream_open_ = true;

  // Reached only when the substitute stream has opened, so a failed opening leaves the user's
  // selection alone.
  if (resolution.missing_selected) {
    bool cleared = false;
    const std::string missing = *resolution.missing_selected;
    // Nothing is written when the setting changed meanwhile.
    if (settings::get_settings().selected_microphone == std::optional<std::string>(missing)) {
      auto saved = settings::update([&](settings::AppSettings& cur) {
        // Compared again inside the update, since the setting may have changed after the check
        // above; a newly chosen microphone must not be erased.
        if (cur.selected_microphone && *cur.selected_microphone == missing) {
          cur.selected_microphone.reset();
          cleared = true;
        }
      });
      // Unsaved, the setting still names the missing microphone: nothing
      // changed that the pages could be told of.
      if (!saved) {
        cleared = false;
        log::warn(kLogTarget, "The missing microphone '{}' stays selected: {}", missing, saved.error());
      }
    }
    if (cleared && app_) app_.emit("settings-changed", R"({"setting":"selected_microphone","value":"Default"})");
  }
  log::info(kLogTarget, "Microphone stream initialized in {}", format_duration(env_.clock->now() - t_start));
  return {};
}

void AudioRecordingManager::stop_microphone_stream() {
  std::lock_guard lk(stream_open_mu_);
  stop_microphone_stream_locked();
}

void AudioRecordingManager::stop_microphone_stream_locked() {
  // The caller holds stream_open_mu_. Stopping a closed stream does nothing, so callers need not
  // check first.
  if (!stream_open_) return;
  remove_mute_silently();
  std::optional<MicrophoneStream> s;
  {
    std::lock_guard sl(stream_mu_);
    s = std::move(stream_);
    stream_.reset();
  }
  if (s) close_recorder(std::move(*s));
  stream_open_ = false;
  log::debug(kLogTarget, "Microphone stream stopped");
}

// ---- Collection ---------------------------------------------------------------------------

std::vector<float> AudioRecordingManager::collect_recording(MicrophoneStream& stream) {
  // Ends the recorder's recording and hands back its samples, empty on failure. It also settles
  // what becomes of the detector and whether the stream must be reopened, so both stop_recording
  // and cancel_recording go through it.
  auto report = stream.recorder->stop();
  {
    std::lock_guard kl(kept_mu_);
    // Dropped only after the recorder has stopped, so samples_so_far can still serve the audio
    // while the stop is in progress.
    kept_.reset();
  }
  if (!report) {
    log::error(kLogTarget, "Failed to stop recording: {}", report.error().to_string());
    last_recording_silent_.store(false);
    // NotRecording says nothing against the stream itself. After other errors it is marked failed,
    // and the next start reopens it.
    if (report.error().kind() != RecorderErrorKind::NotRecording) stream.failed->store(true);
    std::lock_guard lk(vad_mu_);
    // The detector left with the sink and did not come back, so the slot is emptied and the next
    // preload_vad creates a new one.
    vad_ = VadSlot{};
    return {};
  }
  if (auto* f = std::get_if<recorder::RecordingOutcome::FailedMidway>(&report->outcome.value)) {
    // The samples from before the failure are still collected below; the mark only makes the next
    // start reopen the stream.
    stream.failed->store(true);
    log::warn(kLogTarget, "Recording cut short by a microphone failure; keeping the audio before it: {}",
              f->error.to_string());
  } else if (auto* p = std::get_if<recorder::RecordingOutcome::SinkPanicked>(&report->outcome.value)) {
    log::error(kLogTarget, "Recording cut short; audio processing panicked: {}", p->message);
  }
  if (report->dropped_frames > 0)
    log::warn(kLogTarget, "Recording completed after dropping {} microphone frames", report->dropped_frames);
  auto* sink = dynamic_cast<RecordingSink*>(report->sink.get());
  // Also true when the report carries no sink. The slot then stays Lent, and try_start_recording
  // reloads the detector.
  if (!sink) {
    last_recording_silent_.store(false);
    return {};
  }
  auto finished = std::move(*sink).finish();
  return_vad(std::move(finished.vad));
  last_recording_silent_.store(finished.all_silent);
  return std::move(finished.samples);
}

// ---- Idle close -----------------------------------------------------------------------------

void AudioRecordingManager::schedule_idle_close() {
  // g is the counter's new value. If it was 4, this job holds 5; a recording started meanwhile
  // raises it to 6, and the job finds 6 instead of 5 and leaves the stream open.
  const std::uint64_t g = idle_close_generation_.fetch_add(1) + 1;
  // A waiting job must not keep the manager alive, so it holds a weak pointer and does nothing
  // once the manager is gone.
  std::weak_ptr<AudioRecordingManager> weak = weak_from_this();
  // Only the newest close can act, so an older one that must make room is
  // dropped (it would have found itself outdated).
  idle_closer_->post_after(kIdleCloseDelay, [weak, g] {
    auto self = weak.lock();
    if (!self) return;
    // Kept through the close, so that a recording cannot start on a stream that is being shut
    // down.
    std::lock_guard lk(self->recording_state_mu_);
    if (self->idle_close_generation_.load() == g && self->recording_state_.kind == RecordingState::Kind::Idle) {
      log::info(kLogTarget, "Closing idle microphone stream after {}",
                format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleCloseDelay)));
      self->stop_microphone_stream();
    }
  });
}

void AudioRecordingManager::close_after_recording(bool lazy_close) {
  // An always-on stream stays open between recordings. The mode is read now, so a switch made
  // during the recording already counts.
  if (mode() != MicrophoneMode::OnDemand) return;
  if (lazy_close)
    schedule_idle_close();
  else
    stop_microphone_stream();
}

// ---- Recordings -----------------------------------------------------------------------------

std::expected<RecordingStart, AudioError> AudioRecordingManager::try_start_recording(std::string_view binding_id,
                                                                                    VadMode mode) {
  // Held until the recording runs or has failed. A second start waits here and then finds the
  // state no longer Idle.
  std::lock_guard state_lock(recording_state_mu_);
  if (recording_state_.kind != RecordingState::Kind::Idle)
    return std::unexpected(AudioError{"Already recording", std::nullopt});
  // Outdates a pending idle close, which would otherwise shut the stream once its delay ends and
  // the state is Idle again.
  idle_close_generation_.fetch_add(1);

  // At most two passes: a healthy-looking stream may turn out dead only when the recorder starts,
  // and the second pass tries again on a reopened one.
  for (int attempt = 1;; ++attempt) {
    if (auto r = start_microphone_stream(); !r) {
      log::error(kLogTarget, "Failed to open microphone stream: {}", r.error().to_string());
      return std::unexpected(std::move(r.error()));
    }
    // Made anew in each pass, because the sink takes the sender with it.
    auto [tx, rx] = make_first_audio_channel();
    {
      std::lock_guard vl(vad_mu_);
      // No recording is running here, so a detector still marked Lent is lost; emptying the slot
      // lets preload_vad load another.
      if (vad_.kind == VadSlot::Kind::Lent) {
        log::warn(kLogTarget, "The last recording did not return its VAD detector; reloading it");
        vad_ = VadSlot{};
      }
    }
    if (auto r = preload_vad(); !r) return std::unexpected(std::move(r.error()));
    std::optional<RecordingVad> lent;
    {
      std::lock_guard vl(vad_mu_);
      if (vad_.kind != VadSlot::Kind::Loaded || !vad_.vad)
        return std::unexpected(AudioError{"VAD is not available", std::nullopt});
      lent = std::move(vad_.vad);
      // Moving from an optional leaves it engaged with a moved-from value, so it is reset
      // explicitly.
      vad_.vad.reset();
      vad_.kind = VadSlot::Kind::Lent;
      // Kept so that a stream reopened while the detector is away can still be given the right
      // chunk size.
      vad_.lent_frame_size = lent->detector ? lent->detector->frame_size() : 0;
    }
    auto sink = std::make_unique<RecordingSink>(std::move(*lent), mode, level_callback_, sample_callback_,
                                                std::move(tx));
    // Fetched before the sink is moved into the recorder; samples_so_far reads through this
    // pointer later.
    std::shared_ptr<KeptSamples> kept = sink->kept();
    std::unique_lock sl(stream_mu_);
    // The stream may have been closed since start_microphone_stream released its lock. The unused
    // sink is then taken apart and the detector goes back to the slot.
    if (!stream_) {
      return_vad(std::move(*sink).drop_parts());
      return std::unexpected(AudioError{"Recorder not available", std::nullopt});
    }
    auto started = stream_->recorder->start(std::move(sink));
    if (started) {
      // The caller gets the new token; a later stop or cancel raises the counter, after which the
      // token no longer matches.
      const std::uint64_t token = recording_token_.fetch_add(1) + 1;
      {
        std::lock_guard el(engine_recording_mu_);
        engine_recording_ = true;
      }
      {
        std::lock_guard kl(kept_mu_);
        kept_ = std::move(kept);
      }
      recording_state_ = RecordingState{RecordingState::Kind::Recording, std::string(binding_id)};
      is_recording_.store(true);
      log::debug(kLogTarget, "Recording requested for binding {}", binding_id);
      return RecordingStart{std::move(rx), token};
    }
    auto& failure = started.error();
    // A failed start gives the sink back, and with it the detector, which the next pass needs in
    // the slot.
    if (auto* back = dynamic_cast<RecordingSink*>(failure.sink.get())) return_vad(std::move(*back).drop_parts());
    // Reopening would not help a recorder that is already recording, so that error ends the loop
    // at once.
    if (attempt >= 2 || failure.error.kind() == RecorderErrorKind::AlreadyRecording) {
      return std::unexpected(AudioError{"Failed to start recorder", std::move(failure.error)});
    }
    log::warn(kLogTarget, "Microphone failed before this recording ({}); reopening", failure.error.to_string());
    // This mark is what makes start_microphone_stream reopen in the next pass; without it the open
    // stream would be taken as working.
    stream_->failed->store(true);
  }
}

std::optional<std::vector<float>> AudioRecordingManager::stop_recording(std::string_view binding_id,
                                                                       std::uint64_t cancel_key) {
  // Raised before the checks, so even a refused stop outdates the token.
  recording_token_.fetch_add(1);
  {
    std::lock_guard lk(recording_state_mu_);
    // Only the binding that started the recording may stop it; another binding, or a stop when
    // nothing is recording, changes no recording state.
    if (recording_state_.kind != RecordingState::Kind::Recording || recording_state_.binding_id != binding_id)
      return std::nullopt;
    // Stopping keeps new recordings and setting changes out while the slow steps below run without
    // this lock. It is also the one state in which samples_so_far answers.
    recording_state_.kind = RecordingState::Kind::Stopping;
    is_recording_.store(true);
  }
  const auto s = settings::get_settings();
  if (s.extra_recording_buffer_ms > 0) {
    log::debug(kLogTarget, "Extra recording buffer: sleeping {}ms before stopping", s.extra_recording_buffer_ms);
    const auto total = std::chrono::milliseconds(s.extra_recording_buffer_ms);
    const auto t0 = env_.clock->now();
    for (;;) {
      const auto elapsed = env_.clock->now() - t0;
      if (elapsed >= total) break;
      // Cancelling raises the generation without needing a lock held here, and sleeping in slices
      // lets it be noticed before the whole buffer has passed.
      if (cancel_generation_.load() != cancel_key) {
        log::debug(kLogTarget, "Recording stop cancelled during extra buffer");
        break;
      }
      // The last sleep is cut to the time left, so the buffer is not stretched to a full slice.
      env_.clock->sleep_for(std::min<std::chrono::nanoseconds>(total - elapsed, kExtraBufferSlice));
    }
  }
  std::vector<float> samples;
  {
    // Held for the whole stop, so that no other thread can take the stream out of stream_ while
    // its recorder is in use.
    std::lock_guard sl(stream_mu_);
    if (stream_) {
      samples = collect_recording(*stream_);
    } else {
      log::error(kLogTarget, "Recorder not available");
      last_recording_silent_.store(false);
    }
  }
  {
    // Cleared before close_after_recording, since close_recorder would otherwise collect the
    // finished recording a second time.
    std::lock_guard el(engine_recording_mu_);
    engine_recording_ = false;
  }
  {
    // Returning to Idle and closing happen under one lock, so a new recording cannot slip in
    // between and lose its stream.
    std::lock_guard lk(recording_state_mu_);
    recording_state_ = RecordingState{};
    is_recording_.store(false);
    close_after_recording(s.lazy_stream_close);
  }
  // Checked after collecting, so a cancel that arrives during the recorder's stop discards the
  // samples too. The detector is back in either case.
  if (cancel_generation_.load() == cancel_key) {
    pad_short_recording(samples);
    return samples;
  }
  log::debug(kLogTarget, "Recording stop cancelled; discarding captured samples");
  return std::nullopt;
}

std::optional<std::vector<float>> AudioRecordingManager::samples_so_far(std::string_view binding_id) const {
  {
    std::lock_guard lk(recording_state_mu_);
    // Answers only between the start of a stop and its end, and only for the binding being
    // stopped.
    if (recording_state_.kind != RecordingState::Kind::Stopping || recording_state_.binding_id != binding_id)
      return std::nullopt;
  }
  std::shared_ptr<KeptSamples> kept;
  {
    std::lock_guard kl(kept_mu_);
    // Copying the pointer keeps the samples alive even if collect_recording resets kept_
    // meanwhile, and kept_mu_ is not held during the larger copy.
    kept = kept_;
  }
  if (!kept) return std::nullopt;
  std::vector<float> samples = kept->copy();
  pad_short_recording(samples);
  return samples;
}

bool AudioRecordingManager::cancel_recording() {
  // Read before anything changes, so the result tells whether a recording was active when the
  // cancel arrived.
  const bool was_recording = is_recording_.load();
  recording_token_.fetch_add(1);
  // Raised before the state is looked at, so a stop_recording already under way sees the change
  // and returns no samples.
  cancel_generation_.fetch_add(1);
  {
    std::lock_guard lk(recording_state_mu_);
    switch (recording_state_.kind) {
      case RecordingState::Kind::Idle:
        return was_recording;
      // stop_recording is already collecting and will reset the state and close the stream itself;
      // doing it here as well would stop the recorder twice.
      case RecordingState::Kind::Stopping:
        log::debug(kLogTarget, "Cancellation requested while recording is stopping");
        return was_recording;
      case RecordingState::Kind::Recording:
        // The recording is over for everyone at once; the state stays
        // "stopping" only until the recorder has let go of the stream below,
        // so that a start in between waits its turn instead of recording on
        // a stream this cancel is about to close.
        recording_state_.kind = RecordingState::Kind::Stopping;
        is_recording_.store(false);
        break;
    }
  }
  // The engine's stop may take seconds: no recording-state lock meanwhile.
  {
    std::lock_guard sl(stream_mu_);
    // Collected although the samples are discarded, because this is how the detector gets back to
    // its slot.
    if (stream_) (void)collect_recording(*stream_);
  }
  {
    std::lock_guard el(engine_recording_mu_);
    // As in stop_recording, this must precede the close below, or close_recorder would collect
    // again.
    engine_recording_ = false;
  }
  std::lock_guard lk(recording_state_mu_);
  recording_state_ = RecordingState{};
  if (mode() == MicrophoneMode::OnDemand) close_after_recording(settings::get_settings().lazy_stream_close);
  return was_recording;
}

// ---- Setting changes --------------------------------------------------------------------------

std::expected<void, AudioError> AudioRecordingManager::update_mode(MicrophoneMode new_mode) {
  const MicrophoneMode current = mode();
  if (current == MicrophoneMode::OnDemand && new_mode == MicrophoneMode::AlwaysOn) {
    // A close scheduled in on-demand mode must not shut the stream that is now meant to stay open.
    idle_close_generation_.fetch_add(1);
    // On failure mode_ keeps its old value, because it is written only at the end.
    if (auto r = start_microphone_stream(); !r) return r;
  } else if (current == MicrophoneMode::AlwaysOn && new_mode == MicrophoneMode::OnDemand) {
    std::lock_guard lk(recording_state_mu_);
    // During a recording the stream is left alone. Once mode_ is changed below, the end of that
    // recording closes it through close_after_recording.
    if (recording_state_.kind == RecordingState::Kind::Idle) {
      idle_close_generation_.fetch_add(1);
      stop_microphone_stream();
    }
  }
  std::lock_guard ml(mode_mu_);
  mode_ = new_mode;
  return {};
}

std::expected<void, AudioError> AudioRecordingManager::set_airpods_mode(bool enabled) {
  std::lock_guard lk(recording_state_mu_);
  if (recording_state_.kind != RecordingState::Kind::Idle)
    return std::unexpected(AudioError{"Cannot change AirPods mode while recording", std::nullopt});
  if (stream_open()) {
    idle_close_generation_.fetch_add(1);
    stop_microphone_stream();
    // The mode takes effect only when a stream is opened, so the new value is stored between the
    // stop and the start; after a failure the old one is put back.
    const bool old = airpods_mode_.exchange(enabled);
    if (auto r = start_microphone_stream(); !r) {
      airpods_mode_.store(old);
      return r;
    }
    return {};
  }
  airpods_mode_.store(enabled);
  return {};
}

std::expected<void, AudioError> AudioRecordingManager::set_selected_channel(std::optional<std::uint16_t> channel) {
  std::lock_guard lk(recording_state_mu_);
  if (recording_state_.kind != RecordingState::Kind::Idle)
    return std::unexpected(AudioError{"Cannot change the input channel while recording", std::nullopt});
  const bool was_open = stream_open();
  if (was_open) {
    idle_close_generation_.fetch_add(1);
    stop_microphone_stream();
  }
  // The old channel is kept so that a channel the microphone cannot be reopened with does not
  // remain selected. With no stream open, the new one simply applies at the next opening.
  std::optional<std::uint16_t> old;
  {
    std::lock_guard cl(channel_mu_);
    old = selected_channel_;
    selected_channel_ = channel;
  }
  if (was_open) {
    if (auto r = start_microphone_stream(); !r) {
      std::lock_guard cl(channel_mu_);
      selected_channel_ = old;
      return r;
    }
  }
  return {};
}

std::expected<void, AudioError> AudioRecordingManager::change_vad_backend(VadBackend backend) {
  std::lock_guard lk(recording_state_mu_);
  if (recording_state_.kind != RecordingState::Kind::Idle)
    return std::unexpected(AudioError{"Cannot change the VAD backend while recording", std::nullopt});
  // Created before the stream or the slot is touched, so a backend that fails to load leaves
  // everything as it was.
  auto fresh = create_vad(backend, env_.vad);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  const bool was_open = stream_open();
  idle_close_generation_.fetch_add(1);
  // The chunk size was fixed from the old detector's frame size when the stream opened, so an open
  // stream has to be closed and reopened for the new one.
  if (was_open) stop_microphone_stream();
  VadSlot previous;
  {
    std::lock_guard vl(vad_mu_);
    // The old slot is set aside whole, so that a failed reopening can put it back without loading
    // that detector again.
    previous = std::move(vad_);
    vad_ = VadSlot{};
    vad_.kind = VadSlot::Kind::Loaded;
    vad_.vad = std::move(*fresh);
  }
  if (was_open) {
    if (auto r = start_microphone_stream(); !r) {
      {
        std::lock_guard vl(vad_mu_);
        vad_ = std::move(previous);
      }
      // Tries to give back the stream that was open before, now with the old detector. The caller
      // gets the first error even if this succeeds, since the change itself failed.
      if (auto again = start_microphone_stream(); !again)
        log::error(kLogTarget, "Failed to restore microphone stream after VAD backend change failed: {}",
                   again.error().to_string());
      return std::unexpected(AudioError{
          fmt::format("Failed to reopen microphone with {} VAD: {}", vad_display_name(backend), r.error().to_string()),
          r.error().cause});
    }
  }
  log::info(kLogTarget, "VAD backend changed to {}", vad_display_name(backend));
  return {};
}

std::expected<void, AudioError> AudioRecordingManager::reselect_device(const std::function<void()>& write_setting) {
  std::lock_guard lk(recording_state_mu_);
  if (recording_state_.kind != RecordingState::Kind::Idle)
    return std::unexpected(AudioError{"Cannot change the microphone while recording", std::nullopt});
  // Runs after the Idle check and under the lock, so a refused change writes nothing and no
  // recording can start between the write and the reopening.
  if (write_setting) write_setting();
  {
    std::lock_guard cl(device_cache_mu_);
    device_cache_.reset();
  }
  // With no stream open, the next opening reads the new setting by itself.
  if (!stream_open()) return {};
  idle_close_generation_.fetch_add(1);
  stop_microphone_stream();
  return start_microphone_stream();
}

}  // namespace velto::managers::audio
