// The dictation over the real transcription manager, model registry, engine
// supervisor and a worker process running the scripted streaming engine:
// the live stream's text is finished by the manager and delivered.
#include <gtest/gtest.h>

#include "actions/wiring/manager_adapter.hpp"
#include "fakes.hpp"
#include "logging/log.hpp"
#include "managers/model/model_manager.hpp"
#include "tools/make_model/gguf_writer.hpp"

namespace es = velto::engine_supervisor;
namespace ls = velto::live_streaming;
using namespace velto::actions;
using namespace velto::actions::testing;

namespace {

// The batch run has its own text, so a dictation that fell back to batch would be noticed by what
// it pastes. The two feeds move "hello" from tentative to committed text, and `finalize` repeats
// the full result.
const char* kScript = R"({"capabilities":{"supports_streaming":true,"languages":["en"]},"runs":[{"text":"from the batch run"}],
 "stream":{"feeds":[
   {"update":{"result_changed":true,"revision":1,"tentative_changed":true},"text":{"full":"hello","committed":"","tentative":"hello"}},
   {"update":{"result_changed":true,"revision":2,"committed_changed":true,"tentative_changed":true},"text":{"full":"hello world","committed":"hello world","tentative":""}}],
  "finalize":{"update":{"is_final":true,"revision":3},"text":{"full":"hello world","committed":"hello world","tentative":""}}}})";

// Builds the real parts from the bottom up: model file, model manager, supervisor, transcription
// manager, live streamer. Several callbacks capture `this`, so a `Stack` must not be moved.
// Members are destroyed in reverse order, which makes the streamer and manager go before the
// journal they write to and the directory go last.
struct Stack {
  explicit Stack(const char* script) : dir("wiring") {
    const auto data = dir.path() / "data";
    fs::create_directories(data / "models");
    // The script is embedded in the model file, which is how it reaches the worker process. The
    // file's stem is the model id used throughout.
    EXPECT_TRUE(velto::make_model::scripted_model("Scripted streaming", script).write_file(
        (data / "models" / "test-model.gguf").string()));
    velto::model::ModelManagerConfig c{.host = {.get_selected_model = [] { return std::string("test-model"); },
                 .set_selected_model = [](const std::string&) -> std::expected<void, std::string> { return {}; },
                 .onboarding_completed = [] { return true; },
                 .emit = [](std::string_view, const std::string&) {}}};
    c.app_data_dir = data;
    // Both cache locations point into the temporary directory, keeping the test independent of
    // models on the machine.
    c.hub_cache.hf_home = dir.path() / "hf";
    c.hub_cache.home = dir.path() / "home";
    auto mm = velto::model::ModelManager::create(std::move(c));
    EXPECT_TRUE(mm) << (mm ? "" : mm.error());
    models = *mm;

    es::SupervisorConfig cfg;
    cfg.worker.executable = std::string(VELTO_BINARY_DIR) + "/dictation-worker";
    // Ownership passes to a `shared_ptr` because the manager's engine, the live streamer and the
    // transcriber all use this one supervisor.
    supervisor = std::shared_ptr<es::EngineSupervisor>(es::EngineSupervisor::spawn_engine_thread(cfg).release());

    settings = velto::settings::get_default_settings();
    settings.selected_model = "test-model";
    // Keeps the loaded model in place for the whole test, so that no idle unload can come between
    // loading and streaming.
    settings.model_unload_timeout = velto::ModelUnloadTimeout::Never;
    // The scripted words should reach the paste without this text filter acting on them.
    settings.filler_word_removal_enabled = false;
    manager = velto::transcription::TranscriptionManager::create({
        .engine = wiring::shared_supervisor_engine(supervisor),
        .models = models,
        .emit = [this](std::string_view e, const std::string& p) { journal->add("event:" + std::string(e) + " " + p); },
        .recording_active = [] { return false; },
        .raise_load_notice = [](const std::string&) {},
        .dismiss_model_notices = [] {},
        .is_arm64_host = [] { return false; },
        .settings = [this] { return settings; },
    });
    // Uses the same supervisor as the manager, so the stream runs on the model that the manager
    // loaded.
    live = ls::LiveStreamer::create(ls::supervisor_stream_engine(supervisor),
                                    wiring::make_live_hooks(manager, velto::ipc::callback_emitter(
                                                                         [this](std::string_view e, const std::string& p)
                                                                             -> std::expected<void, std::string> {
                                                                           journal->add("event:" + std::string(e) + " " + p);
                                                                           return {};
                                                                         })));
  }
  TempDir dir;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<velto::model::ModelManager> models;
  std::shared_ptr<es::EngineSupervisor> supervisor;
  velto::settings::AppSettings settings;
  std::shared_ptr<velto::transcription::TranscriptionManager> manager;
  std::shared_ptr<ls::LiveStreamer> live;
};

}  // namespace

TEST(DictationWiring, AStreamedDictationThroughTheRealManager) {
  velto::log::Capture cap;
  Stack s(kScript);
  // Loaded before the dictation starts, as the live stream needs a loaded model whose capabilities
  // allow streaming.
  ASSERT_TRUE(s.manager->load_model("test-model")) << "model load";
  auto rec = std::make_shared<FakeRecorder>(s.journal);
  auto out = std::make_shared<FakeOutlets>(s.journal, s.dir.path());
  // Only the recorder, surface and outlets are fakes; transcription goes through the real manager.
  // The settings callback holds a reference to `s`, so the dictation must not use it after `s` is
  // gone.
  auto d = Dictation::create({
      .settings = [&s] { return wiring::dictation_settings(s.settings); },
      .recorder = rec,
      .transcriber = std::make_shared<wiring::ManagerTranscriber>(s.manager, s.supervisor, s.live),
      .surface = std::make_shared<FakeSurface>(s.journal),
      .outlets = out,
      .data_dir = [] { return std::optional<std::filesystem::path>(); },
  });
  auto coord = start_dictation(d);
  using velto::transcription_coordinator::Activation;
  coord.send_input("transcribe", "CLI", true, Activation::Toggle, {}, true);
  ASSERT_TRUE(eventually([&] { return rec->is_recording(); }));
  // Recording and streaming start separately, so both are awaited before any audio is pushed.
  ASSERT_TRUE(eventually([&] { return s.live->stream_began(); }));
  EXPECT_TRUE(s.journal->has("overlay:streaming"));
  std::vector<float> block(1600, 0.01f);
  // One block for each scripted feed. Both feeds report a changed result, hence the two text
  // events awaited next.
  for (int i = 0; i < 2; ++i) s.live->feed().push_samples(block.data(), block.size());
  // The trailing lambda runs only if the wait fails; it then prints the log and journal to show
  // how far the stream got.
  ASSERT_TRUE(eventually([&] { return s.journal->count_prefix("event:stream-text-event") == 2; })) << [&] {
    std::string all;
    for (const auto& r : cap.records()) all += r.target + ": " + r.message + "\n";
    for (const auto& l : s.journal->lines()) all += l + "\n";
    return all;
  }();
  // The recording holds 3200 samples, the same as the two blocks of 1600 pushed to the stream. It
  // is set before the toggle that stops the recorder.
  rec->samples = std::vector<float>(3200, 0.01f);
  coord.send_input("transcribe", "CLI", true, Activation::Toggle, {}, true);
  ASSERT_TRUE(eventually([&] { return s.journal->count_prefix("event:transcription-complete-event") == 1; }));
  EXPECT_EQ(out->pasted_texts(), std::vector<std::string>{"hello world"});
  ASSERT_EQ(out->history.size(), 1u);
  EXPECT_EQ(out->history[0].language_source, std::optional<std::string>("model"));
  rec->first->close();
  // Lets background work finish while the stack it refers to still exists.
  ASSERT_TRUE(d->wait_quiet(std::chrono::seconds(10)));
  ASSERT_TRUE(s.live->wait_idle(std::chrono::seconds(10)));
}

TEST(DictationWiring, RecordingWavCopyIsWrittenAndChecked) {
  TempDir dir("wiring-wav");
  const auto path = dir.path() / "velto-1.wav";
  std::vector<float> samples(24000, 0.25f);
  ASSERT_TRUE(wiring::write_recording_wav(path, samples));
  EXPECT_TRUE(wiring::verify_recording_wav(path, 24000));
  // The file holds 24000 samples, so expecting 1000 must be refused. Only the start of the message
  // is compared, and the full text is printed on a mismatch.
  auto wrong = wiring::verify_recording_wav(path, 1000);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().rfind("WAV sample count mismatch: expected", 0), 0u) << wrong.error();
}

TEST(DictationWiring, SettingsADictationReads) {
  auto s = velto::settings::get_default_settings();
  s.selected_model = "m";
  s.vad_enabled = false;
  s.overlay_style = velto::OverlayStyle::Minimal;
  auto d = wiring::dictation_settings(s);
  EXPECT_EQ(d.selected_model, "m");
  EXPECT_FALSE(d.vad_enabled);
  EXPECT_EQ(d.overlay_style, OverlayStyle::Minimal);
  // Not set above, so this shows that a default is carried over along with the changed values.
  EXPECT_TRUE(d.long_form_chunking);
}
