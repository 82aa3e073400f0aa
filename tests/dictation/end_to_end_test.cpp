// A whole dictation with the program's real parts: two forwarded
// "--toggle-transcription" launches through the start-up module's handler,
// the coordinator, the recording manager on a private PulseAudio daemon
// whose pipe source plays flite speech, the live stream and the
// transcription manager over a worker process running PocketSphinx with the
// bundled English model. Only the neighbours that do not exist yet (the
// overlay, delivery into the focused application, history) are fakes.
#include <gtest/gtest.h>

#include "actions/wiring/audio_adapter.hpp"
#include "actions/wiring/forwarding.hpp"
#include "actions/wiring/manager_adapter.hpp"
#include "fakes.hpp"
#include "logging/log.hpp"
#include "managers/model/model_manager.hpp"
#include "platform/registry/fake/fake_registry.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "platform/shell/store/store.hpp"
#include "platform/wasapi/linux/pulse_backing.hpp"
#include "pulse/pulse_helpers.hpp"
#include "signal_handle/signal_handle.hpp"
#include "velto-recorder/backend/wasapi_backend.hpp"

namespace es = velto::engine_supervisor;
namespace ls = velto::live_streaming;
namespace pt = velto::pulse_testing;
namespace pp = velto::platform::wasapi::pulse;
namespace audio = velto::managers::audio;
namespace shell = velto::platform::shell;
using namespace velto::actions;
using namespace velto::actions::testing;
using namespace std::chrono_literals;

namespace {

// Builds the recording manager's surroundings from the real recorder backend over the test daemon,
// with sinks that discard levels and notices. The live_feed argument is what differs between the
// tests: one passes samples on, the other drops them.
audio::AudioEnvironment pulse_env(audio::LiveFeed live_feed) {
  pp::PulseOptions o;
  o.server = pt::server();
  auto enumerator = pp::PulseEnumerator::connect(o);
  EXPECT_TRUE(enumerator.has_value());
  // Shared by the two lambdas below, each of which keeps its own reference, so the backend lives
  // as long as the environment does.
  auto backend = std::make_shared<velto::recorder::WasapiBackend>(
      *enumerator, std::make_shared<velto::platform::registry::fake::FakeRegistry>());
  return audio::AudioEnvironment{
      .open_recorder = [backend](velto::recorder::CaptureConfig c, velto::recorder::FailureHandler h)
          -> std::expected<audio::SharedRecorder, velto::recorder::RecorderError> {
        auto r = velto::recorder::Recorder::open_with(backend, std::move(c), std::move(h),
                                                      velto::recorder::CaptureTimings{},
                                                      velto::recorder::EngineClocks::real());
        // The recorder's own error type passes through unchanged, whereas listing devices has to
        // convert a backend error first.
        if (!r) return std::unexpected(std::move(r.error()));
        return audio::SharedRecorder(std::move(*r));
      },
      .list_input_devices =
          [backend]() -> std::expected<std::vector<velto::recorder::InputDevice>, velto::recorder::RecorderError> {
        auto r = backend->list_input_devices();
        if (!r) return std::unexpected(velto::recorder::RecorderError::from_backend(r.error(), std::nullopt));
        return std::move(*r);
      },
      .live_feed = std::move(live_feed),
      .level_sink = [](std::vector<float>) {},
      .raise_notice = [](std::string_view, std::string_view) {},
      .clock = velto::utils::real_clock_ptr(),
  };
}

// Counts how many of the given words occur at least once, as substrings. Repeats in the text add
// nothing, so the result lies between 0 and the number of words.
int words_found(const std::string& text, const std::vector<std::string>& words) {
  int n = 0;
  for (const auto& w : words) n += text.find(w) != std::string::npos;
  return n;
}

}  // namespace

TEST(DictationEndToEnd, TwoForwardedTogglesTranscribeSpeechFromTheMicrophone) {
  TempDir dir("e2e");
  velto::shell::Store::forget_all();
  // Settings are reached through free functions and so are shared by the whole process. The path
  // must point into this test's folder before update() writes and before the parts built below
  // read their settings.
  velto::settings::set_store_path(dir.path() / "settings_store.json");
  velto::settings::update([](velto::settings::AppSettings& s) {
    s.selected_model = "velto-en-us";
    s.selected_microphone = "Pipe_Microphone";
    s.vad_backend = velto::VadBackend::FramePredictor;
    // Keeps the model loaded before the first toggle from being unloaded on a timeout in the
    // middle of the test.
    s.model_unload_timeout = velto::ModelUnloadTimeout::Never;
    s.overlay_style = velto::OverlayStyle::Live;
  });

  // The bundled English model in the models folder.
  const auto data = dir.path() / "data";
  fs::create_directories(data / "models");
  // The manager gets the temporary data folder as its app_data_dir, so the model has to be copied
  // there rather than used from the build tree.
  fs::copy_file(fs::path(VELTO_BINARY_DIR) / "resources" / "models" / "velto-en-us.gguf",
                data / "models" / "velto-en-us.gguf");
  velto::model::ModelManagerConfig mc{.host = {.get_selected_model = [] { return velto::settings::get_settings().selected_model; },
               .set_selected_model = [](const std::string&) -> std::expected<void, std::string> { return {}; },
               .onboarding_completed = [] { return true; },
               .emit = [](std::string_view, const std::string&) {}}};
  mc.app_data_dir = data;
  // Both cache locations point into the temporary folder, which keeps models in the user's own
  // cache from affecting the run.
  mc.hub_cache.hf_home = dir.path() / "hf";
  mc.hub_cache.home = dir.path() / "home";
  auto models = velto::model::ModelManager::create(std::move(mc));
  ASSERT_TRUE(models) << models.error();

  es::SupervisorConfig cfg;
  cfg.worker.executable = std::string(VELTO_BINARY_DIR) + "/dictation-worker";
  // Ownership moves from the unique pointer to a shared one because the transcription manager's
  // engine, the live stream's engine and the dictation's transcriber all use this one supervisor.
  std::shared_ptr<es::EngineSupervisor> supervisor(es::EngineSupervisor::spawn_engine_thread(cfg).release());

  auto journal = std::make_shared<Journal>();
  // Writes each event as "event:<name> <payload>". The waits and checks below match these lines
  // literally, so the spacing and the payload text are part of the test.
  auto emit = [journal](std::string_view e, const std::string& p) { journal->add("event:" + std::string(e) + " " + p); };
  auto manager = velto::transcription::TranscriptionManager::create({
      .engine = wiring::shared_supervisor_engine(supervisor),
      .models = *models,
      .emit = emit,
      .recording_active = [] { return false; },
      .raise_load_notice = [](const std::string&) {},
      .dismiss_model_notices = [] {},
      .is_arm64_host = [] { return false; },
  });
  // Live stream and manager share the supervisor and report through the same emit, so their events
  // land in one journal in the order they were added.
  auto live = ls::LiveStreamer::create(
      ls::supervisor_stream_engine(supervisor),
      wiring::make_live_hooks(manager, velto::ipc::callback_emitter(
                                           [emit](std::string_view e, const std::string& p) -> std::expected<void, std::string> {
                                             emit(e, p);
                                             return {};
                                           })));

  auto app = shell::AppHandle(std::make_shared<shell::FakeShell>());
  // The recorder passes the captured samples straight to the live stream's feed, so the streamer
  // has to exist before it. The lambda holds a reference that keeps the streamer alive.
  auto recorder = audio::AudioRecordingManager::create(
      app, pulse_env([live](std::span<const float> s) { live->feed().push_samples(s.data(), s.size()); }));

  auto out = std::make_shared<FakeOutlets>(journal, dir.path());
  auto d = Dictation::create({
      .settings = [] { return wiring::dictation_settings(velto::settings::get_settings()); },
      .recorder = std::make_shared<wiring::ManagerRecorder>(recorder),
      .transcriber = std::make_shared<wiring::ManagerTranscriber>(manager, supervisor, live),
      .surface = std::make_shared<FakeSurface>(journal),
      .outlets = out,
      .data_dir = [] { return std::optional<std::filesystem::path>(); },
  });
  auto coordinator = start_dictation(d);
  // A separate type from the coordinator that start_dictation returned. The launch handler
  // receives only the app and the arguments, so this object is placed in the app's state and
  // connect_forwarding ties it to the dictation.
  auto seam = std::make_shared<velto::coordinator::TranscriptionCoordinator>();
  app.state().manage(seam);
  wiring::connect_forwarding(seam, d, coordinator);

  // The bundled model is loaded before the first toggle, as at start-up.
  ASSERT_TRUE(manager->load_model("velto-en-us")) << "bundled model";

  const auto speech = pt::make_speech(dir.path().string(), "the quick brown fox jumps over the lazy dog", 16000);
  auto samples = speech.pipe_48k_stereo;
  // The samples are interleaved stereo, two per frame. It is taken before the silence is added, so
  // it marks where the speech ends.
  const std::uint64_t speech_frames = samples.size() / 2;
  // 48000 frames × 2 channels × 3 is 288000 zero samples, or three seconds.
  samples.resize(samples.size() + 48000 * 2 * 3, 0);  // silence keeps the source running
  pt::PipeFeeder feeder(pt::fixture_dir() + "/run/pipe", 1.0);

  velto::signal_handle::handle_second_instance_args(app, {"velto", "--toggle-transcription"}, "/");
  // Speech is fed only once the recording is reported as locked; fed earlier, its first words
  // could be lost before the microphone is open.
  ASSERT_TRUE(eventually([&] { return journal->has("event:recording-state-event {\"phase\":\"locked\"}"); }, 20s));
  feeder.feed(samples);
  // Waits for half a second (24000 frames) beyond the speech, so that its last word is through
  // before the stop. That is well within the three seconds of silence, so the source still has
  // audio when the second toggle arrives.
  ASSERT_TRUE(eventually([&] { return feeder.frames_written() >= speech_frames + 48000 / 2; }, 30s));
  velto::signal_handle::handle_second_instance_args(app, {"velto", "--toggle-transcription"}, "/");
  // Covers the stop, the final transcription in the worker and the delivery, all of which run
  // after the toggle.
  ASSERT_TRUE(
      eventually([&] { return journal->count_prefix("event:transcription-complete-event") == 1; }, 60s));
  feeder.stop();

  const auto pasted = out->pasted_texts();
  // The lambda collects the whole journal, but only if the assertion fails, since the message is
  // not evaluated otherwise.
  ASSERT_EQ(pasted.size(), 1u) << [&] {
    std::string all;
    for (const auto& l : journal->lines()) all += l + "\n";
    return all;
  }();
  // Recognition need not be exact: three of the six words are enough to show that the spoken
  // sentence came through.
  EXPECT_GE(words_found(pasted[0], {"quick", "brown", "fox", "jumps", "lazy", "dog"}), 3) << pasted[0];
  EXPECT_GE(journal->count_prefix("event:stream-text-event"), 1) << "text grew while recording";
  EXPECT_TRUE(journal->has(R"(event:stream-phase-event {"phase":"working","kind":"transcribing"})"));
  EXPECT_NE(journal->with_prefix("event:transcription-complete-event")[0].find(R"("outcome":"typed")"),
            std::string::npos);
  // Dictation and live stream must both have finished before the settings are dropped and the
  // temporary folder goes away, or work still running could reach for them.
  ASSERT_TRUE(d->wait_quiet(10s));
  ASSERT_TRUE(live->wait_idle(10s));
  velto::shell::Store::forget_all();
}

// A cancel that comes while the press before it is still starting its
// recording: the start is held at its first tray change (before the
// microphone opens) while the cancel arrives, then let go. The recording
// that start begins is the one the cancel ends: the recording manager is
// idle again, the coordinator reports "cancelled", the tray and the overlay
// are idle. One row per way a cancel comes in; the tray's Cancel calls what
// the overlay's cancel button calls.
TEST(DictationEndToEnd, ACancelDuringAStartEndsTheRecordingThatStartBegins) {
  // The first two ways go through the app handle; the shortcut finds its action in the global
  // action map and ignores the handle.
  struct Entry {
    const char* name;
    std::function<void(const shell::AppHandle&)> cancel;
  };
  const Entry entries[] = {
      {"the overlay's cancel button (cancel_operation)",
       [](const shell::AppHandle& app) { velto::signal_handle::cancel_current_operation(app); }},
      {"a forwarded --cancel",
       [](const shell::AppHandle& app) { velto::signal_handle::handle_second_instance_args(app, {"velto", "--cancel"}, "/"); }},
      {"the cancel shortcut", [](const shell::AppHandle&) { action_map()->find("cancel")->start("cancel", "Escape"); }},
  };
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    // Folder, journal, recorder and dictation are new for each row, so the phase counts below
    // start from zero.
    TempDir dir("held-start");
    velto::shell::Store::forget_all();
    velto::settings::set_store_path(dir.path() / "settings_store.json");
    velto::settings::update([](velto::settings::AppSettings& s) {
      s.selected_model = "velto-en-us";
      s.selected_microphone = "Pipe_Microphone";
      s.vad_backend = velto::VadBackend::FramePredictor;
    });
    auto app = shell::AppHandle(std::make_shared<shell::FakeShell>());
    // The live samples are dropped here, because the transcriber is a fake and the test is about
    // the order of start and cancel, not about speech.
    auto recorder = audio::AudioRecordingManager::create(app, pulse_env([](std::span<const float>) {}));

    // The first tray change to "recording" waits until the test lets it go.
    std::mutex mu;
    std::condition_variable cv;
    // Both are guarded by mu: held tells the test that the start has reached the tray, released
    // tells the start to go on.
    bool held = false, released = false;
    auto journal = std::make_shared<Journal>();
    auto surface = std::make_shared<FakeSurface>(journal);
    surface->on_tray_sync = [&](TrayState s) {
      std::unique_lock<std::mutex> g(mu);
      // Once held is set, later changes to Recording pass straight through; otherwise the second
      // recording at the end of the row would be stopped here too.
      if (s != TrayState::Recording || held) return;
      held = true;
      cv.notify_all();
      // Waiting gives up mu, so the test can set released meanwhile. The time limit lets the start
      // go on by itself if the test never gets that far.
      cv.wait_for(g, 20s, [&] { return released; });
    };
    auto d = Dictation::create({
        .settings = [] { return wiring::dictation_settings(velto::settings::get_settings()); },
        .recorder = std::make_shared<wiring::ManagerRecorder>(recorder),
        .transcriber = std::make_shared<FakeTranscriber>(journal),
        .surface = surface,
        .outlets = std::make_shared<FakeOutlets>(journal, dir.path()),
        .data_dir = [] { return std::optional<std::filesystem::path>(); },
    });
    auto coordinator = start_dictation(d);
    auto seam = std::make_shared<velto::coordinator::TranscriptionCoordinator>();
    app.state().manage(seam);
    wiring::connect_forwarding(seam, d, coordinator);

    velto::signal_handle::handle_second_instance_args(app, {"velto", "--toggle-transcription"}, "/");
    {
      std::unique_lock<std::mutex> g(mu);
      // From here on the start is known to be inside its tray change, which makes the overlap
      // certain instead of a matter of timing.
      ASSERT_TRUE(cv.wait_for(g, 20s, [&] { return held; })) << "the start never reached the tray";
    }
    // Has to return while the start is still blocked, because this same thread lets the start go
    // only afterwards.
    entry.cancel(app);
    {
      std::lock_guard<std::mutex> g(mu);
      // Set under the lock before the notify, so the waiting start cannot miss the change between
      // testing its predicate and going to sleep.
      released = true;
    }
    cv.notify_all();

    // Counts whole journal lines, so a phase matches only with exactly this payload.
    auto phases = [&](const std::string& phase) {
      const auto l = journal->lines();
      return std::count(l.begin(), l.end(), "event:recording-state-event {\"phase\":\"" + phase + "\"}");
    };
    ASSERT_TRUE(eventually([&] { return phases("cancelled") == 1; }, 20s))
        << "no cancelled phase; recording: " << recorder->is_recording();
    // Shows that the cancel ended a real recording: had the start simply been dropped, there would
    // be no "started" at all.
    EXPECT_EQ(phases("started"), 1) << "the held start did begin its recording";
    EXPECT_FALSE(recorder->is_recording()) << "the recording runs on";
    // Only the last entries count, since the start itself also changed the tray on its way.
    EXPECT_EQ(journal->with_prefix("tray:").back(), "tray:idle");
    EXPECT_EQ(journal->with_prefix("overlay").back(), "overlay-hide");
    // Idle for good: the next press starts a new recording, which a stop ends.
    velto::signal_handle::handle_second_instance_args(app, {"velto", "--toggle-transcription"}, "/");
    // The counts run over the whole row: the held start gave the first "started", this press gives
    // the second.
    ASSERT_TRUE(eventually([&] { return phases("started") == 2; }, 20s));
    velto::signal_handle::handle_second_instance_args(app, {"velto", "--toggle-transcription"}, "/");
    // Exactly one "stopped", from the second recording; the first ended with "cancelled" and must
    // not report a stop as well.
    ASSERT_TRUE(eventually([&] { return phases("stopped") == 1; }, 20s));
    ASSERT_TRUE(d->wait_quiet(20s));
    EXPECT_FALSE(recorder->is_recording());
    velto::shell::Store::forget_all();
  }
}
