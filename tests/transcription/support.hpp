// Test support for the transcription manager: a scriptable engine, a model
// registry in a temporary folder, recorded events and injected settings.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "managers/model/model_manager.hpp"
#include "managers/transcription/manager.hpp"
#include "tools/make_model/gguf_writer.hpp"
#include "utils/clock.hpp"
#include "support/temp_dir.hpp"

namespace velto::test {

namespace fs = std::filesystem;


// An engine whose answers the test scripts; records what it was asked.
class FakeEngine final : public transcription::EnginePort {
 public:
  using RunFn = std::function<std::expected<engine::Transcript, transcription::EngineFailure>(
      std::uint64_t cancel, const std::vector<float>& samples, const engine::RunOptions& options)>;

  // What the next successful load returns and publishes. A change made after a load shows in
  // loaded_info only once another load has run.
  engine::LoadedInfo info;
  // Stays in force until the test clears it, so each load fails while it is set.
  std::optional<transcription::EngineFailure> load_failure;
  RunFn run;  // default: text "ok"

  FakeEngine() {
    info.arch = "scripted";
    info.backend = "CPU";
    info.device = "test CPU";
    info.capabilities.languages = {"en"};
    info.capabilities.supports_streaming = true;
  }

  // The request is recorded before the outcome is decided, so failed loads appear in loads too. A
  // failure also clears published: after it, loaded_info reports no model even if one was loaded
  // before.
  std::expected<engine::LoadedInfo, transcription::EngineFailure> request_load(
      engine_supervisor::ModelRequest request) override {
    std::lock_guard<std::mutex> g(mu);
    loads.push_back(request);
    if (load_failure) {
      published.reset();
      return std::unexpected(*load_failure);
    }
    published = info;
    return info;
  }
  std::optional<std::future<void>> request_unload() override {
    std::lock_guard<std::mutex> g(mu);
    ++unloads;
    published.reset();
    // The promise is fulfilled before its future is handed out, so a caller that waits for the
    // unload returns at once. The future keeps the shared state alive after the local promise is
    // gone.
    std::promise<void> p;
    p.set_value();
    return p.get_future();
  }
  std::expected<engine::Transcript, transcription::EngineFailure> request_transcribe(
      std::uint64_t cancel, std::vector<float> samples, engine::RunOptions options) override {
    {
      // The lock covers the recording only. run is called after it is released, so a script may
      // block, or call sizes() or unload_count(), without deadlocking on the non-recursive mutex.
      std::lock_guard<std::mutex> g(mu);
      run_sizes.push_back(samples.size());
      run_options.push_back(options);
    }
    if (run) return run(cancel, samples, options);
    engine::Transcript t;
    t.text = "ok";
    return t;
  }
  // The fake never changes the epoch itself; a test stores a new value to stand for a
  // cancellation.
  std::uint64_t cancel_epoch() const override { return epoch.load(); }
  std::optional<engine::LoadedInfo> loaded_info() const override {
    std::lock_guard<std::mutex> g(mu);
    return published;
  }
  std::optional<std::vector<engine::DeviceInfo>> list_devices() override {
    // Counted before the hook runs, so a test can see that a probe has begun while the hook still
    // holds it up.
    ++list_devices_calls;
    if (during_list_devices) during_list_devices();
    return devices;
  }
  std::atomic<int> list_devices_calls{0};
  std::function<void()> during_list_devices;  // a slow or stuck device probe

  int unload_count() const {
    std::lock_guard<std::mutex> g(mu);
    return unloads;
  }
  std::vector<std::size_t> sizes() const {
    std::lock_guard<std::mutex> g(mu);
    return run_sizes;
  }

  // Guards the recorded requests and published; mutable so that the const readers can lock it.
  // info, load_failure, run and devices are also used by the methods, so set them before another
  // thread calls the engine.
  mutable std::mutex mu;
  std::optional<engine::LoadedInfo> published;
  std::vector<engine_supervisor::ModelRequest> loads;
  std::vector<std::size_t> run_sizes;
  std::vector<engine::RunOptions> run_options;
  int unloads = 0;
  std::atomic<std::uint64_t> epoch{0};
  // By default the answer is a present but empty list, which differs from nullopt, the other
  // answer list_devices can give.
  std::optional<std::vector<engine::DeviceInfo>> devices = std::vector<engine::DeviceInfo>{};
};

// Keeps events in the order they arrive, from whichever thread emits them. payloads() picks out
// one event name and keeps that order.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> list;
  void add(std::string_view e, const std::string& p) {
    std::lock_guard<std::mutex> g(mu);
    list.emplace_back(std::string(e), p);
  }
  std::vector<std::string> payloads(std::string_view name) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const auto& [e, p] : list)
      if (e == name) out.push_back(p);
    return out;
  }
};

// A registry over a temporary data folder whose models folder holds the
// given model files (file name -> writer).
struct Registry {
  // Declared before models, so the folder is removed only after this reference to the manager has
  // been dropped.
  TempDir tmp;
  std::shared_ptr<model::ModelManager> models;

  explicit Registry(const std::vector<std::pair<std::string, make_model::GgufWriter>>& files) {
    const fs::path dir = tmp.path() / "data" / "models";
    fs::create_directories(dir);
    // The files are in place before the manager is created, so it finds them from its first look
    // at the folder.
    for (const auto& [name, w] : files) w.write_file((dir / name).string());
    model::ModelManagerConfig c{.host = {.get_selected_model = [] { return std::string(); },
                 .set_selected_model = [](const std::string&) -> std::expected<void, std::string> { return {}; },
                 .onboarding_completed = [] { return false; },
                 .emit = [](std::string_view, const std::string&) {}}};
    c.app_data_dir = tmp.path() / "data";
    // Both cache roots point into the temporary folder, which keeps the models of the user running
    // the tests out of the registry.
    c.hub_cache.hf_home = tmp.path() / "hf";
    c.hub_cache.home = tmp.path() / "home";
    auto mm = model::ModelManager::create(std::move(c));
    // A constructor cannot use ASSERT_TRUE, which returns a value-less result from the function. A
    // failed creation is therefore recorded here and leaves models null.
    EXPECT_TRUE(mm) << (mm ? "" : mm.error());
    if (mm) models = *mm;
  }
};

inline make_model::GgufWriter scripted(std::string_view script = "{}", std::vector<std::string> langs = {"en"},
                                       bool streaming = true) {
  return make_model::scripted_model("Test model", script, langs, streaming);
}

// A manager over a fake engine with injected settings and a virtual clock.
struct Harness {
  // Most callbacks given to the manager capture this, so tm is the last member and is released
  // before the state they read.
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<utils::VirtualClock> clock = std::make_shared<utils::VirtualClock>();
  Events events;
  std::mutex settings_mu;
  settings::AppSettings current = settings::get_default_settings();
  std::atomic<bool> recording{false};
  // Raised by each settings read; tick() watches it to learn that the idle watcher's body has run.
  std::atomic<int> settings_reads{0};
  std::optional<fs::path> detector_file;
  std::shared_ptr<language_detection::LangIdEngine> langid;
  Registry registry;
  std::shared_ptr<transcription::TranscriptionManager> tm;

  explicit Harness(const std::vector<std::pair<std::string, make_model::GgufWriter>>& files =
                       {{"test-model.gguf", scripted()}},
                   std::shared_ptr<language_detection::LangIdEngine> langid_engine = nullptr)
      : langid(std::move(langid_engine)), registry(files) {
    // Matches the default file test-model.gguf without its extension. A harness built with other
    // files needs its test to select one of them through set().
    current.selected_model = "test-model";
    current.model_unload_timeout = ModelUnloadTimeout::Never;
    tm = transcription::TranscriptionManager::create({
        .engine = engine,
        .models = registry.models,
        .emit = [this](std::string_view e, const std::string& p) { events.add(e, p); },
        .recording_active = [this] { return recording.load(); },
        .raise_load_notice = [](const std::string&) {},
        .dismiss_model_notices = [] {},
        .is_arm64_host = [] { return false; },
        .settings =
            [this] {
              settings_reads.fetch_add(1);
              std::lock_guard<std::mutex> g(settings_mu);
              return current;
            },
        .clock = clock,
        .langid = langid,
        .find_detector_file = [this] { return detector_file; },
    });
  }
  // One 10-second tick of the idle watcher, waiting until its body has run.
  void tick() {
    // Time may move only once the watcher is waiting on the virtual clock; otherwise the advance
    // could pass before it has begun its wait, and the tick would be missed.
    ASSERT_TRUE(clock->wait_for_waiters(1));
    // Read before the clock advances, since the watcher may read the settings before advance()
    // returns.
    const int before = settings_reads.load();
    clock->advance(std::chrono::seconds(10));
    // Waits in real time for the woken thread, with at most 10000 sleeps of 1 ms. The check after
    // it then requires the watcher to be waiting again, so that the next tick starts from the same
    // state.
    for (int i = 0; i < 10000 && settings_reads.load() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(clock->wait_for_waiters(1));
  }
  void set(const std::function<void(settings::AppSettings&)>& f) {
    std::lock_guard<std::mutex> g(settings_mu);
    f(current);
  }
};

}  // namespace velto::test
