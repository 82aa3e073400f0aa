// Model lifecycle of the transcription manager over a scripted engine:
// "model-state-changed" payloads, the idle watcher on a virtual clock, the
// immediate unload and the model-lost rule.
#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "transcription/support.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

TEST(TranscriptionManagerLifecycle, StateEventsForLoadFailedLoadAndUnloadInOrder) {
  Harness h;
  ASSERT_TRUE(h.tm->load_model("test-model"));
  // An unknown id still announces loading_started before the lookup fails, so listeners see a
  // start and an end for each attempt.
  auto failed = h.tm->load_model("nope");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Model not found: nope");
  h.tm->unload_model();
  EXPECT_EQ(h.events.payloads("model-state-changed"),
            (std::vector<std::string>{
                R"j({"event_type":"loading_started","model_id":"test-model","model_name":null,"error":null})j",
                R"j({"event_type":"loading_completed","model_id":"test-model","model_name":"Test model","error":null})j",
                R"j({"event_type":"loading_started","model_id":"nope","model_name":null,"error":null})j",
                R"j({"event_type":"loading_failed","model_id":"nope","model_name":null,"error":"Model not found: nope"})j",
                R"j({"event_type":"unloaded","model_id":null,"model_name":null,"error":null})j",
            }));
  // One unload in total: the failed lookup of "nope" did not touch the model that was loaded.
  EXPECT_EQ(h.engine->unload_count(), 1);
  EXPECT_FALSE(h.tm->current_model_id());
}

TEST(TranscriptionManagerLifecycle, EngineLoadFailureLeavesNoModelAndReportsTheEngineText) {
  Harness h;
  ASSERT_TRUE(h.tm->load_model("test-model"));
  // The model is already loaded when its second load fails. Nothing is restored afterwards, so the
  // manager ends with no model.
  h.engine->load_failure = transcription::EngineFailure::failed("transcription worker crashed (boom)");
  auto r = h.tm->load_model("test-model");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "transcription worker crashed (boom)");
  EXPECT_FALSE(h.tm->current_model_id());
  // The name is filled in here because the model was found and the engine failed later; for an
  // unknown id it stays null.
  EXPECT_EQ(h.events.payloads("model-state-changed").back(),
            R"j({"event_type":"loading_failed","model_id":"test-model","model_name":"Test model","error":"transcription worker crashed (boom)"})j");
  h.engine->load_failure = transcription::EngineFailure::cancel();
  EXPECT_EQ(h.tm->load_model("test-model").error(), "transcription was cancelled");
}

TEST(TranscriptionManagerLifecycle, DeviceChoiceFollowsTheExplicitIndexOrTheSettings) {
  Harness h;
  // An explicit index of 3 is passed on as a device index, with the backend left on Auto.
  ASSERT_TRUE(h.tm->load_model("test-model", 3));
  h.set([](auto& s) {
    s.transcribe_accelerator = TranscribeAcceleratorSetting::Gpu;
    s.transcribe_gpu_device = "gpu-key";
  });
  ASSERT_TRUE(h.tm->load_model("test-model"));
  // The key "gpu-key" is still in the settings, but the Cpu choice ignores it: the device is
  // automatic and the backend is Cpu.
  h.set([](auto& s) { s.transcribe_accelerator = TranscribeAcceleratorSetting::Cpu; });
  ASSERT_TRUE(h.tm->load_model("test-model"));
  ASSERT_EQ(h.engine->loads.size(), 3u);
  EXPECT_EQ(h.engine->loads[0].device, protocol::DeviceSelection::by_index(3));
  EXPECT_EQ(h.engine->loads[0].backend, engine::Backend::Auto);
  EXPECT_EQ(h.engine->loads[1].device, protocol::DeviceSelection::by_key("gpu-key"));
  EXPECT_EQ(h.engine->loads[1].backend, engine::Backend::Auto);
  EXPECT_EQ(h.engine->loads[2].device, protocol::DeviceSelection::automatic());
  EXPECT_EQ(h.engine->loads[2].backend, engine::Backend::Cpu);
}

// Each tick moves the virtual clock by 10 s and lets the watcher check. Against a limit of 15 s
// the first tick is too early and the second, at 20 s, unloads.
TEST(TranscriptionManagerLifecycle, IdleWatcherUnloadsAfterTheTimeoutOnTheVirtualClock) {
  Harness h;
  h.set([](auto& s) { s.model_unload_timeout = ModelUnloadTimeout::Sec15; });
  log::Capture cap;
  ASSERT_TRUE(h.tm->load_model("test-model"));
  h.tick();  // idle 10 s: kept
  EXPECT_EQ(h.engine->unload_count(), 0);
  h.tick();  // idle 20 s > 15 s: unloaded
  EXPECT_EQ(h.engine->unload_count(), 1);
  EXPECT_TRUE(cap.contains("Model idle for 20s (limit: 15s), unloading"));
  EXPECT_TRUE(cap.contains("Model unloaded due to inactivity (took 0ms)"));
  EXPECT_EQ(h.events.payloads("model-state-changed").back(),
            R"j({"event_type":"unloaded","model_id":null,"model_name":null,"error":null})j");
  // With no model left, a further idle check must not unload again or send another event.
  h.tick();  // nothing loaded any more
  EXPECT_EQ(h.engine->unload_count(), 1);
}

TEST(TranscriptionManagerLifecycle, RecordingOrFileJobsKeepTheModelAndNeverKeepsItForever) {
  Harness h;
  h.set([](auto& s) { s.model_unload_timeout = ModelUnloadTimeout::Sec15; });
  ASSERT_TRUE(h.tm->load_model("test-model"));
  h.recording = true;
  // Four ticks are 40 s, well past the 15 s limit, so only the recording holds the model.
  for (int i = 0; i < 4; ++i) h.tick();
  EXPECT_EQ(h.engine->unload_count(), 0);
  h.recording = false;
  h.tm->set_file_jobs_active(true);
  for (int i = 0; i < 4; ++i) h.tick();
  EXPECT_EQ(h.engine->unload_count(), 0);
  h.tm->set_file_jobs_active(false);
  // Set before the next tick, because clearing the file jobs puts the model back under the 15 s
  // rule.
  h.set([](auto& s) { s.model_unload_timeout = ModelUnloadTimeout::Never; });
  for (int i = 0; i < 4; ++i) h.tick();
  EXPECT_EQ(h.engine->unload_count(), 0);
}

TEST(TranscriptionManagerLifecycle, ImmediatelyUnloadsAfterEachTranscriptionButNotFromTheWatcher) {
  Harness h;
  h.set([](auto& s) { s.model_unload_timeout = ModelUnloadTimeout::Immediately; });
  log::Capture cap;
  ASSERT_TRUE(h.tm->load_model("test-model"));
  // Immediately is not a timeout of zero: 30 s of idling leaves the model loaded, since this
  // setting acts only at the end of a transcription.
  for (int i = 0; i < 3; ++i) h.tick();
  EXPECT_EQ(h.engine->unload_count(), 0);
  auto r = h.tm->transcribe(h.clock->now(), std::vector<float>(16000, 0.1f));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(h.engine->unload_count(), 1);
  EXPECT_TRUE(cap.contains("Immediately unloading model after transcription"));
  // Pending file jobs keep the model.
  ASSERT_TRUE(h.tm->load_model("test-model"));
  h.tm->set_file_jobs_active(true);
  ASSERT_TRUE(h.tm->transcribe(h.clock->now(), std::vector<float>(16000, 0.1f)));
  EXPECT_EQ(h.engine->unload_count(), 1);
  // Clearing the flag does not unload by itself. The unload comes with the next transcription,
  // here one with empty audio.
  h.tm->set_file_jobs_active(false);
  // Empty audio unloads with its own reason.
  ASSERT_TRUE(h.tm->transcribe(h.clock->now(), {}));
  EXPECT_TRUE(cap.contains("Immediately unloading model after empty audio"));
  EXPECT_EQ(h.engine->unload_count(), 2);
}

// The manager forgets a model only if two conditions hold: the engine publishes none, and the id
// is the one the manager has. This keeps a late report about an old model from discarding a newer
// one.
TEST(TranscriptionManagerLifecycle, ModelLostOnlyForgetsTheSameModelWhenTheEngineHoldsNone) {
  Harness h;
  ASSERT_TRUE(h.tm->load_model("test-model"));
  h.tm->model_lost("test-model", "gone");
  EXPECT_EQ(h.tm->current_model_id(), "test-model");  // the engine still holds it
  // Makes the engine look as if it holds nothing, so from here on only the id decides.
  h.engine->published.reset();
  h.tm->model_lost("other", "gone");
  EXPECT_EQ(h.tm->current_model_id(), "test-model");
  h.tm->model_lost("test-model", "worker crashed");
  EXPECT_FALSE(h.tm->current_model_id());
  EXPECT_EQ(h.events.payloads("model-state-changed").back(),
            R"j({"event_type":"unloaded","model_id":null,"model_name":null,"error":"worker crashed"})j");
}

TEST(TranscriptionManagerLifecycle, BackgroundLoadIsSingleFlightAndSkippedWhenLoaded) {
  Harness h;
  // While the guard lives, a load counts as running, so both a background load and a second guard
  // are refused.
  auto guard = h.tm->try_start_loading();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(h.tm->initiate_model_load(false));
  EXPECT_FALSE(h.tm->try_start_loading());
  // Dropping the guard is what frees the slot. If it were kept, the background load below would be
  // refused too.
  guard.reset();
  ASSERT_TRUE(h.tm->initiate_model_load(false));
  // The load runs in the background, so the model id can be read only after this wait.
  h.tm->wait_while_loading();
  EXPECT_EQ(h.tm->current_model_id(), "test-model");
  EXPECT_FALSE(h.tm->initiate_model_load(false));
  // A loaded model normally makes initiate_model_load return false. The request overrides that,
  // which gives the second of the two loads counted below.
  h.tm->request_reload();
  ASSERT_TRUE(h.tm->initiate_model_load(false));
  h.tm->wait_while_loading();
  EXPECT_EQ(h.engine->loads.size(), 2u);
}

TEST(TranscriptionManagerLifecycle, AcceleratorsAndLoadStatus) {
  Harness h;
  engine::DeviceInfo gpu;
  gpu.name = "gpu0";
  // With an empty description, the list below shows the device's name, "gpu0".
  gpu.description = "";
  gpu.kind = "Vulkan";
  gpu.device_type = DeviceType::Gpu;
  gpu.memory_total = 1610612736;
  gpu.key = "k1";
  engine::DeviceInfo cpu;
  cpu.name = "cpu";
  cpu.device_type = DeviceType::Cpu;
  h.engine->devices = std::vector<engine::DeviceInfo>{cpu, gpu};
  auto acc = h.tm->available_accelerators();
  EXPECT_EQ(acc.transcribe, (std::vector<std::string>{"auto", "cpu", "gpu"}));
  // Both devices are offered by the engine, but the CPU is not listed among the GPU devices.
  ASSERT_EQ(acc.gpu_devices.size(), 1u);
  EXPECT_EQ(acc.gpu_devices[0].id, "k1");
  EXPECT_EQ(acc.gpu_devices[0].name, "gpu0");
  // 1610612736 bytes divided by 1048576 are 1536 MB.
  EXPECT_EQ(acc.gpu_devices[0].total_vram_mb, 1536u);
  EXPECT_EQ(h.tm->model_load_status().to_json(), R"j({"is_loaded":false,"current_model":null})j");
  ASSERT_TRUE(h.tm->load_model("test-model"));
  EXPECT_EQ(h.tm->model_load_status().to_json(), R"j({"is_loaded":true,"current_model":"test-model"})j");
}

}  // namespace
}  // namespace velto::test

#include "managers/transcription/language_status.hpp"

namespace velto::test {
namespace {

TEST(LanguageStatusCommand, ReadsTheRegistryRecordAndTheSettings) {
  // The models are addressed by file name without the extension, so "multi.gguf" becomes "multi".
  Registry r({{"multi.gguf", scripted("{}", {"de", "en"})}, {"one.gguf", scripted("{}", {"en"})}});
  auto s = settings::get_default_settings();
  s.selected_language = "auto";
  s.spoken_languages = {"de", "en"};
  // The catalog's detector knows both languages; its file is not downloaded.
  EXPECT_EQ(language_detection::get_language_status(*r.models, "multi", s).to_json(),
            R"j({"kind":"detector_missing","fallback":"de"})j");
  // A model with one language leaves nothing to detect, so its "en" is reported together with the
  // reason, whatever the spoken languages say.
  EXPECT_EQ(language_detection::get_language_status(*r.models, "one", s).to_json(),
            R"j({"kind":"auto_unavailable","language":"en","reason":{"kind":"one_language"}})j");
  // An id the registry doesn't know is no error here; the status is plain "auto".
  EXPECT_EQ(language_detection::get_language_status(*r.models, "unknown", s).to_json(), R"j({"kind":"auto"})j");
  // An explicit choice ends the need for a detector, so the same model no longer reports it as
  // missing.
  s.selected_language = "de";
  EXPECT_EQ(language_detection::get_language_status(*r.models, "multi", s).to_json(),
            R"j({"kind":"selected","language":"de"})j");
}

}  // namespace
}  // namespace velto::test
