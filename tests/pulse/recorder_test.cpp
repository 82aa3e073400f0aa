// The capture engine on the PulseAudio backing against a real daemon: device
// lists, speech through a pipe source, losing the device, a default change,
// and output muting during a recording.
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>

#include "commands/audio_devices/audio_devices.hpp"
#include "managers/audio/mute/output_mute.hpp"
#include "platform/audio_out/audio_out.hpp"
#include "platform/registry/registry.hpp"
#include "platform/wasapi/linux/pulse_backing.hpp"
#include "pulse/pulse_helpers.hpp"
#include "velto-recorder/backend/wasapi_backend.hpp"
#include "velto-recorder/capture/engine.hpp"

namespace {

namespace pp = velto::platform::wasapi::pulse;
namespace pt = velto::pulse_testing;
using namespace velto::recorder;

// A pipe source loaded for one test and unloaded at its end (unless the test
// unloads it first).
class ExtraPipeSource {
 public:
  // The fifo_ initialiser reads name_, which works because name_ is declared before fifo_. The
  // FIFO lies in the fixture's run folder under the source's own name, so two sources with
  // different names do not share a pipe.
  ExtraPipeSource(std::string name, std::string description, int channels, int rate)
      : name_(std::move(name)), fifo_(pt::fixture_dir() + "/run/" + name_) {
    // pactl prints the index of the new module, which unload() needs later. When loading fails
    // nothing is printed, module_ stays empty and loaded() is false. The description goes in
    // without quotes, so callers pass names with underscores such as Mono_Pipe.
    module_ = pt::pactl("load-module module-pipe-source source_name=" + name_ + " file=" + fifo_ +
                        " format=s16le rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
                        " source_properties=device.description=" + description);
  }
  ~ExtraPipeSource() { unload(); }
  // Clearing module_ makes a second call do nothing, so a test can unload early and the destructor
  // will not unload the same index again.
  void unload() {
    if (!module_.empty()) pt::pactl("unload-module " + module_);
    module_.clear();
  }
  bool loaded() const { return !module_.empty(); }
  const std::string& fifo() const { return fifo_; }

 private:
  std::string name_;
  std::string fifo_;
  std::string module_;
};

// Keeps every chunk's real frames (mono or interleaved) and counts them.
class KeepingSink final : public RecordingSink {
 public:
  // Copies only the first frames * channels values of the chunk; anything beyond them in c.samples
  // is left out. With two channels and 160 frames, 320 values are kept and frames grows by 160.
  void on_chunk(const AudioChunk& c) override {
    std::lock_guard lk(mu);
    samples.insert(samples.end(), c.samples.begin(), c.samples.begin() + c.frames * c.channels);
    frames += c.frames;
  }
  // Takes the lock so that a test can poll the count while chunks are still arriving.
  std::size_t frame_count() {
    std::lock_guard lk(mu);
    return frames;
  }
  std::mutex mu;
  std::vector<float> samples;
  std::size_t frames = 0;
};

// Collects the errors the recorder reports. The handler captures this, so the object has to
// outlive the recorder; the tests declare it before the recorder, which is therefore destroyed
// first.
struct Failures {
  std::mutex mu;
  std::vector<RecorderError> list;
  FailureHandler handler() {
    return [this](RecorderError e) {
      std::lock_guard lk(mu);
      list.push_back(std::move(e));
    };
  }
  // Polls every 10 ms and returns a copy of the earliest error, or nothing once the bound has
  // passed. The lock is released before each sleep, otherwise the handler could not add the error
  // being waited for.
  std::optional<RecorderError> wait_first(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lk(mu);
        if (!list.empty()) return list.front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
};

// Polls a condition every 10 ms. It is tested once more after the deadline, so a condition that
// came true during the last sleep still counts, and a bound of zero still tests it once.
template <class P>
bool wait_until(P done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class PulseRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a FIFO that has no reader raises SIGPIPE, which by default ends the whole test
    // process. Ignored, the write fails with EPIPE instead and the feeder thread handles it as an
    // ordinary error.
    std::signal(SIGPIPE, SIG_IGN);  // a feeder whose source was unloaded
    pp::PulseOptions o;
    o.server = pt::server();
    auto e = pp::PulseEnumerator::connect(o);
    ASSERT_TRUE(e.has_value());
    enumerator = *e;
    backend = std::make_shared<WasapiBackend>(enumerator, velto::platform::registry::system());
    // The tests expect velto_pipe as the default at their start. A fatal failure here keeps the
    // test body from running.
    ASSERT_EQ(pt::pactl("get-default-source"), "velto_pipe");
  }
  // Runs after a failed assertion in the body too, so a test that moves the default source needs
  // no clean-up of its own for it.
  void TearDown() override { pt::pactl("set-default-source velto_pipe"); }

  // The returned function holds its own shared pointer to the backend and asks it for a new list
  // on each call, so changes made with pactl between two calls are seen.
  velto::commands::InputDeviceList inputs() {
    return [b = backend]() -> std::expected<std::vector<InputDevice>, RecorderError> {
      auto l = b->list_input_devices();
      if (!l) return std::unexpected(RecorderError::from_backend(l.error(), std::nullopt));
      return *l;
    };
  }

  // Opens a 16 kHz mono recording on the fixture's backend. Without a device name the recording is
  // on the default source.
  std::expected<std::unique_ptr<Recorder>, RecorderError> open(std::optional<std::string> device,
                                                               Failures& failures) {
    CaptureConfig c;
    c.device = std::move(device);
    c.sample_rate = 16000;
    c.channels = ChannelMode::average();
    return Recorder::open_with(backend, c, failures.handler(), CaptureTimings{}, EngineClocks::real());
  }

  std::shared_ptr<pp::PulseEnumerator> enumerator;
  std::shared_ptr<WasapiBackend> backend;
};

// Zero samples in the pipe's format, 48 kHz stereo: 0.5 s gives 24000 frames, so 48000 values.
std::vector<std::int16_t> silence(double seconds) {
  return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * 48000) * 2, 0);
}

TEST_F(PulseRecorder, DeviceListFromTheDaemon) {
  ExtraPipeSource mono("velto_pipe_mono", "Mono_Pipe", 1, 16000);
  ASSERT_TRUE(mono.loaded());
  auto mics = velto::commands::get_available_microphones::run_blocking(inputs());
  ASSERT_TRUE(mics.has_value()) << mics.error();
  using velto::commands::AudioDevice;
  EXPECT_EQ(*mics, (std::vector<AudioDevice>{{"default", "Default", true},
                                             {"wasapi:velto_pipe", "Pipe_Microphone", false},
                                             {"wasapi:velto_pipe_mono", "Mono_Pipe", false}}));

  auto records = backend->list_input_devices();
  ASSERT_TRUE(records.has_value());
  // Two records here against three entries above: the "default" entry is added by the command and
  // is not a device of the backend.
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].channels, std::optional<std::uint16_t>(2));
  EXPECT_EQ((*records)[1].channels, std::optional<std::uint16_t>(1));
  EXPECT_TRUE((*records)[0].is_default);
  EXPECT_FALSE((*records)[1].is_default);
  EXPECT_EQ(*velto::commands::get_microphone_channels::run_blocking("default", inputs()), 2);

  pt::pactl("set-default-source velto_pipe_mono");
  records = backend->list_input_devices();
  ASSERT_TRUE(records.has_value());
  EXPECT_FALSE((*records)[0].is_default);
  EXPECT_TRUE((*records)[1].is_default);
  // The default is resolved at the time of the call, so the answer is now the mono source's one
  // channel. The upper-case spelling checks that the name is matched without regard to case.
  EXPECT_EQ(*velto::commands::get_microphone_channels::run_blocking("DEFAULT", inputs()), 1);
  EXPECT_EQ(*velto::commands::get_microphone_channels::run_blocking("Pipe_Microphone", inputs()), 2);

  auto outputs = velto::commands::get_available_output_devices::run_blocking();
  ASSERT_TRUE(outputs.has_value()) << outputs.error();
  EXPECT_EQ(*outputs, (std::vector<AudioDevice>{{"default", "Default", true}, {"0", "Null_Output", false}}));
}

TEST_F(PulseRecorder, TheSystemBackingIsTheDaemon) {
  // The process-wide lists and recorder reach the server named by
  // PULSE_SERVER.
  auto mics = velto::commands::get_available_microphones::run_blocking();
  ASSERT_TRUE(mics.has_value()) << mics.error();
  using velto::commands::AudioDevice;
  EXPECT_EQ(*mics, (std::vector<AudioDevice>{{"default", "Default", true},
                                             {"wasapi:velto_pipe", "Pipe_Microphone", false}}));
  EXPECT_EQ(*velto::commands::get_microphone_channels::run_blocking("Default"), 2);
  CaptureConfig c;
  c.sample_rate = 16000;
  auto rec = Recorder::open(c);
  ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
  EXPECT_EQ((*rec)->stream().device.id, "wasapi:velto_pipe");
  EXPECT_TRUE((*rec)->stream().device.is_default);
  EXPECT_TRUE((*rec)->close().has_value());
}

TEST_F(PulseRecorder, SpeechThroughThePipeComesBackAs16kMono) {
  const std::string dir = pt::fixture_dir();
  auto speech = pt::make_speech(dir, "The quick brown fox jumps over the lazy dog.", 16000);
  // At 16 kHz this is more than one second of speech. It stops the test here if flite or sox
  // produced nothing, rather than at a correlation of zero later.
  ASSERT_GT(speech.reference.size(), 16000u);

  // Silence before and after, so that the whole sentence lies inside the
  // recording.
  std::vector<std::int16_t> feed = silence(0.5);
  feed.insert(feed.end(), speech.pipe_48k_stereo.begin(), speech.pipe_48k_stereo.end());
  // Must be computed before the tail is added, or the wait would include the 20 s of silence. With
  // a sentence of 3 s, feed holds 3.5 s or 168000 frames, which become 56000 at 16 kHz, and the
  // extra 8000 make 64000.
  const std::size_t want = feed.size() / 2 / 3 + 16000 / 2;  // 48 kHz frames at 16 kHz, and 0.5 s more
  // The stream keeps delivering until the recording has stopped, as a
  // microphone does.
  auto tail = silence(20.0);
  feed.insert(feed.end(), tail.begin(), tail.end());

  pt::PipeFeeder keepalive(dir + "/run/pipe", 1.0);
  keepalive.feed(silence(0.3));  // audio before the stream opens
  Failures failures;
  auto rec = open("wasapi:velto_pipe", failures);
  ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
  // Both feeders write to the same FIFO, so the first has to finish before the second starts or
  // their pieces would mix.
  keepalive.join();
  EXPECT_EQ((*rec)->stream().output_rate, 16000u);
  EXPECT_EQ((*rec)->stream().output_channels, 1);
  EXPECT_EQ((*rec)->stream().device_rate, 48000u);

  auto sink = std::make_unique<KeepingSink>();
  // start() takes ownership of the sink; this plain pointer is kept only to watch the frame count
  // while the recording runs.
  auto* kept = sink.get();
  ASSERT_TRUE((*rec)->start(std::move(sink)).has_value());
  pt::PipeFeeder feeder(dir + "/run/pipe", 2.0);
  feeder.feed(feed);
  ASSERT_TRUE(wait_until([&] { return kept->frame_count() >= want; }, std::chrono::seconds(15)));
  auto report = (*rec)->stop();
  feeder.stop();
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  if (auto* f = std::get_if<RecordingOutcome::FailedMidway>(&report->outcome.value))
    ADD_FAILURE() << f->error.to_string();
  EXPECT_TRUE(report->outcome.completed());
  auto* back = dynamic_cast<KeepingSink*>(report->sink.get());
  ASSERT_NE(back, nullptr);
  // The correlation is normalised, so a different volume does not lower it, and the search over
  // lags makes the leading silence irrelevant.
  const double c = pt::best_correlation(back->samples, speech.reference, 16000);
  EXPECT_GT(c, 0.9);
  std::printf("speech cross-correlation: %.4f\n", c);
  EXPECT_TRUE((*rec)->close().has_value());
}

TEST_F(PulseRecorder, UnloadingTheSourceEndsTheRecordingWithDeviceLost) {
  ExtraPipeSource lost("velto_lost", "Lost_Microphone", 2, 48000);
  ASSERT_TRUE(lost.loaded());
  pt::PipeFeeder feeder(lost.fifo(), 1.0);
  feeder.feed(silence(20));
  Failures failures;
  auto rec = open("wasapi:velto_lost", failures);
  ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
  auto sink = std::make_unique<KeepingSink>();
  auto* kept = sink.get();
  ASSERT_TRUE((*rec)->start(std::move(sink)).has_value());
  // More than 0.1 s of audio at 16 kHz shows that the stream is running, so the loss happens in
  // mid-recording and not while opening.
  ASSERT_TRUE(wait_until([&] { return kept->frame_count() > 1600; }, std::chrono::seconds(5)));

  lost.unload();
  auto failure = failures.wait_first(std::chrono::seconds(10));
  feeder.stop();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), RecorderErrorKind::DeviceLost);
  ASSERT_TRUE(failure->elapsed().has_value());
  // The elapsed time is in nanoseconds. It is formatted with one decimal, as in the message, so
  // the expected text can be compared exactly whatever time the loss took.
  const double secs = static_cast<double>(failure->elapsed()->count()) / 1e9;
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", secs);
  // The device layer may name the step that saw the loss in front of the
  // platform's words.
  const std::string head = std::string("Lost_Microphone (PulseAudio) disconnected ") + elapsed + " s into the stream: ";
  const std::string cause = "the device was removed or disabled (AUDCLNT_E_DEVICE_INVALIDATED, 0x88890004)";
  const std::string text = failure->to_string();
  EXPECT_EQ(text, head + cause);
  // After a loss, stop() may return an error or a report; both are accepted, but a report must not
  // claim a completed recording.
  auto report = (*rec)->stop();
  if (report) {
    EXPECT_FALSE(report->outcome.completed());
  }
  (void)(*rec)->close();
}

TEST_F(PulseRecorder, ChangingTheDefaultSourceInvalidatesADefaultRecording) {
  ExtraPipeSource other("velto_other", "Other_Microphone", 2, 48000);
  ASSERT_TRUE(other.loaded());
  pt::PipeFeeder feeder(pt::fixture_dir() + "/run/pipe", 1.0);
  feeder.feed(silence(6));
  Failures failures;
  auto rec = open(std::nullopt, failures);
  ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
  auto sink = std::make_unique<KeepingSink>();
  auto* kept = sink.get();
  ASSERT_TRUE((*rec)->start(std::move(sink)).has_value());
  ASSERT_TRUE(wait_until([&] { return kept->frame_count() > 1600; }, std::chrono::seconds(5)));

  pt::pactl("set-default-source velto_other");
  auto failure = failures.wait_first(std::chrono::seconds(10));
  feeder.stop();
  ASSERT_TRUE(failure.has_value());
  // The old source still exists, so the error kind differs from the one for an unloaded device.
  EXPECT_EQ(failure->kind(), RecorderErrorKind::StreamInvalidated);
  ASSERT_TRUE(failure->elapsed().has_value());
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.1f", static_cast<double>(failure->elapsed()->count()) / 1e9);
  EXPECT_EQ(failure->to_string(), std::string("Pipe_Microphone (PulseAudio) stream was invalidated ") + elapsed +
                                      " s into the stream: The stream configuration is no longer valid and must be "
                                      "rebuilt.");
  (void)(*rec)->stop();
  (void)(*rec)->close();
}

TEST_F(PulseRecorder, MutesTheDefaultSinkDuringARecording) {
  // Both starting states are needed: removing the mute has to bring back what was there before, so
  // a sink the user had already muted stays muted.
  for (bool muted_before : {false, true}) {
    SCOPED_TRACE(muted_before);
    pt::pactl(std::string("set-sink-mute @DEFAULT_SINK@ ") + (muted_before ? "1" : "0"));
    velto::managers::audio::MuteController mute(
        std::make_shared<velto::managers::audio::AudioOutputMute>(velto::platform::audio_out::system()));
    pt::PipeFeeder feeder(pt::fixture_dir() + "/run/pipe", 1.0);
    feeder.feed(silence(3));
    Failures failures;
    auto rec = open("wasapi:velto_pipe", failures);
    ASSERT_TRUE(rec.has_value()) << rec.error().to_string();
    ASSERT_TRUE((*rec)->start(std::make_unique<KeepingSink>()).has_value());
    mute.apply_mute(true, true);
    EXPECT_EQ(pt::pactl("get-sink-mute @DEFAULT_SINK@"), "Mute: yes");
    ASSERT_TRUE((*rec)->stop().has_value());
    mute.remove_mute();
    EXPECT_EQ(pt::pactl("get-sink-mute @DEFAULT_SINK@"), muted_before ? "Mute: yes" : "Mute: no");
    feeder.stop();
    (void)(*rec)->close();
  }
  // The last pass leaves the sink muted, as it found it, so it is unmuted here for the tests that
  // follow.
  pt::pactl("set-sink-mute @DEFAULT_SINK@ 0");
}

TEST_F(PulseRecorder, MuteIsRestoredOnTheSinkThatWasMuted) {
  const std::string module = pt::pactl("load-module module-null-sink sink_name=velto_null2");
  ASSERT_FALSE(module.empty());
  // Gives the sink a known state, so that the "Mute: yes" below can only come from apply_mute.
  pt::pactl("set-sink-mute velto_null 0");
  velto::managers::audio::MuteController mute(
      std::make_shared<velto::managers::audio::AudioOutputMute>(velto::platform::audio_out::system()));
  mute.apply_mute(true, true);
  EXPECT_EQ(pt::pactl("get-sink-mute velto_null"), "Mute: yes");
  pt::pactl("set-default-sink velto_null2");  // the default output moves meanwhile
  mute.remove_mute();
  EXPECT_EQ(pt::pactl("get-sink-mute velto_null"), "Mute: no");
  EXPECT_EQ(pt::pactl("get-sink-mute velto_null2"), "Mute: no");
  // The default goes back to velto_null before the second sink is unloaded.
  pt::pactl("set-default-sink velto_null");
  pt::pactl("unload-module " + module);
}

TEST_F(PulseRecorder, PlaysASoundOnTheNullSink) {
  // 4800 stereo frames, 0.1 s at 48 kHz, with the same 440 Hz sample in both channels.
  std::vector<float> beep(4800 * 2);
  for (std::size_t i = 0; i < beep.size() / 2; ++i)
    beep[2 * i] = beep[2 * i + 1] = 0.2f * static_cast<float>(std::sin(i * 2 * 3.14159265 * 440 / 48000));
  auto r = velto::platform::audio_out::system()->play(std::string("velto_null"), beep, 48000, 2);
  EXPECT_TRUE(r.has_value()) << r.error();
  // An unknown sink name has to give an error and not fall back to the default output.
  auto bad = velto::platform::audio_out::system()->play(std::string("no_such_sink"), beep, 48000, 2);
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
