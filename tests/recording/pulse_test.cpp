// The recording manager and the feedback sounds on a private PulseAudio
// daemon (the pulse fixture: a pipe source as the default microphone, a null
// sink as the default output), with speech made by flite at test time.

#include <gtest/gtest.h>

#include <filesystem>

#include "audio_feedback/audio_feedback.hpp"
#include "platform/wasapi/linux/pulse_backing.hpp"
#include "pulse/pulse_helpers.hpp"
#include "rig.hpp"

namespace velto::managers::audio {
namespace {

using namespace std::chrono_literals;
namespace pt = velto::pulse_testing;
namespace pp = velto::platform::wasapi::pulse;
using recording_testing::TempSettings;

// Runs the recording manager and the feedback player against a real PulseAudio server, then judges
// them by the samples, elapsed time and log. pulse_env connects one backend that the recorder
// opener and the device listing share, so names are looked up on the same server that captures.
// The engine and the manager both use the real clock, so the tests wait in real time. Each test
// makes its TempSettings before it updates a setting, because the store path is global.
AudioEnvironment pulse_env() {
  pp::PulseOptions o;
  o.server = pt::server();
  auto enumerator = pp::PulseEnumerator::connect(o);
  EXPECT_TRUE(enumerator.has_value());
  auto backend = std::make_shared<recorder::WasapiBackend>(
      *enumerator, std::make_shared<platform::registry::fake::FakeRegistry>());
  return AudioEnvironment{
      .open_recorder = [backend](recorder::CaptureConfig c, recorder::FailureHandler h)
          -> std::expected<SharedRecorder, recorder::RecorderError> {
        auto r = recorder::Recorder::open_with(backend, std::move(c), std::move(h), recorder::CaptureTimings{},
                                               recorder::EngineClocks::real());
        if (!r) return std::unexpected(std::move(r.error()));
        return SharedRecorder(std::move(*r));
      },
      .list_input_devices = [backend]() -> std::expected<std::vector<recorder::InputDevice>, recorder::RecorderError> {
        auto r = backend->list_input_devices();
        if (!r) return std::unexpected(recorder::RecorderError::from_backend(r.error(), std::nullopt));
        return std::move(*r);
      },
      .live_feed = [](std::span<const float>) {},
      .level_sink = [](std::vector<float>) {},
      .raise_notice = [](std::string_view, std::string_view) {},
      .clock = utils::real_clock_ptr(),
  };
}

TEST(RecordingOnPulse, RecordsSpokenWordsFromTheSelectedMicrophoneAt16kMono) {
  TempSettings store;
  settings::update([](auto& s) {
    s.selected_microphone = "Pipe_Microphone";
    // pulse_env sets no detector environment. FramePredictor can be created from an empty one,
    // while Silero has to resolve a model path first.
    s.vad_backend = VadBackend::FramePredictor;
  });
  const auto speech = pt::make_speech(store.dir().string(), "the quick brown fox jumps over the lazy dog", 16000);
  ASSERT_GT(speech.reference.size(), 16000u);
  auto shell = std::make_shared<platform::shell::FakeShell>();
  auto m = AudioRecordingManager::create(platform::shell::AppHandle(shell), pulse_env());

  auto start = m->try_start_recording("transcribe", VadMode::Off);
  ASSERT_TRUE(start) << start.error().alternate();
  ASSERT_TRUE(m->device_cache().has_value());  // found by its name
  // The speech, then silence that keeps the source running until the stop.
  auto samples = speech.pipe_48k_stereo;
  // Two interleaved samples make one frame. The count is taken before the resize, so it covers the
  // speech alone.
  const std::uint64_t speech_frames = samples.size() / 2;
  // 48000 frames x 2 channels x 4 s = 384000 zero samples.
  samples.resize(samples.size() + 48000 * 2 * 4, 0);
  pt::PipeFeeder feeder(pt::fixture_dir() + "/run/pipe", 1.0);
  feeder.feed(samples);
  EXPECT_EQ(start->ready.wait_for(utils::real_clock(), 10s), FirstAudioReceiver::Status::Received);
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Frames already written may still wait in the pipe, so the stop comes half a second (24000
  // frames) after the last speech frame. The 20 s limit ends the loop if the source stops reading.
  while (feeder.frames_written() < speech_frames + 48000 / 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  auto out = m->stop_recording("transcribe", m->cancel_generation());
  feeder.stop();
  ASSERT_TRUE(out);
  EXPECT_FALSE(m->last_recording_silent());
  // The samples were converted from 48 kHz stereo and start at an unknown offset, so likeness is
  // tested, not equality.
  EXPECT_GT(pt::best_correlation(*out, speech.reference, 16000), 0.9);
  EXPECT_FALSE(m->stream_open());  // on demand
  EXPECT_TRUE(settings::get_settings().selected_microphone.has_value());
}

TEST(FeedbackOnPulse, PlaysTheBuiltInSoundOnTheNamedOutputForItsWholeLength) {
  TempSettings store;
  log::Capture cap;
  settings::update([](auto& s) { s.selected_output_device = "Null_Output"; });
  audio_feedback::FeedbackEnvironment env;
  env.resolve_resource = [](const std::string& rel) -> std::expected<std::string, std::string> {
    return std::string(VELTO_BINARY_DIR) + "/" + rel;
  };
  audio_feedback::set_environment(env);
  auto shell = std::make_shared<platform::shell::FakeShell>();
  const auto t0 = std::chrono::steady_clock::now();
  audio_feedback::play_test_sound(platform::shell::AppHandle(shell), audio_feedback::SoundType::Start);
  // This relies on play_test_sound returning only after playback; a sound cut short would take
  // less than its 300 ms.
  const auto took = std::chrono::steady_clock::now() - t0;
  // The environment is global, so it is reset for later tests.
  audio_feedback::set_environment({});
  EXPECT_FALSE(cap.contains(log::Level::Error, "Failed to play sound"));
  // Null_Output is also the default output, so a failed name lookup would still play. Only the log
  // tells the two apart.
  EXPECT_FALSE(cap.contains("not found, using default device"));
  EXPECT_GE(took, 300ms);  // marimba_start.wav is 0.3 s long
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace velto::managers::audio
