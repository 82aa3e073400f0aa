#pragma once
// A scripted microphone for the recording manager: fake endpoints behind the
// real capture backend and engine (engine on the real clock, so its own
// bounds never fire in a short test), a virtual clock for the manager (idle
// close, extra buffer), a settings store in a temporary folder, a recording
// shell, and a scripted Silero-style detector session.
//
// The device side acts like a microphone when the engine stops a recording:
// a thread watches the current recorder and, once the engine asks the audio
// callback to pause, delivers `tail` as the last packet of the recording.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "managers/audio/manager.hpp"
#include "platform/registry/fake/fake_registry.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "platform/shell/store/store.hpp"
#include "platform/wasapi/fake/fake_wasapi.hpp"
#include "settings/settings.hpp"
#include "utils/clock.hpp"
#include "velto-recorder/backend/wasapi_backend.hpp"

namespace velto::recording_testing {

namespace pw = velto::platform::wasapi;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Probability of a frame = |first sample|; a NaN first sample fails the feed.
class ScriptedSession final : public audio_toolkit::vad::VadSession {
 public:
  std::size_t frame_size() const override { return 256; }
  std::expected<std::vector<float>, std::string> feed(std::span<const float> samples) override {
    std::vector<float> out;
    for (std::size_t i = 0; i + 256 <= samples.size(); i += 256) {
      if (std::isnan(samples[i])) return std::unexpected(std::string("scripted detector failure"));
      out.push_back(std::min(1.0f, std::fabs(samples[i])));
    }
    return out;
  }
  std::expected<void, std::string> reset() override { return {}; }
};

inline audio_toolkit::vad::VadEnvironment scripted_vad_env() {
  audio_toolkit::vad::VadEnvironment env;
  env.resolve_resource = [](const std::string& rel) -> std::expected<std::string, std::string> {
    return "/scripted/" + rel;
  };
  env.open_session = [](const std::string&, float) -> std::expected<std::unique_ptr<audio_toolkit::vad::VadSession>,
                                                                   std::string> {
    return std::make_unique<ScriptedSession>();
  };
  return env;
}

// A settings store in a fresh folder for the life of the object.
class TempSettings {
 public:
  TempSettings() {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("velto-recording-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    shell::Store::forget_all();
    settings::set_store_path(dir_ / "settings_store.json");
  }
  ~TempSettings() {
    shell::Store::forget_all();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

class Rig {
 public:
  std::shared_ptr<utils::VirtualClock> clock = std::make_shared<utils::VirtualClock>();
  std::shared_ptr<pw::fake::FakeEnumerator> enumerator = std::make_shared<pw::fake::FakeEnumerator>();
  std::shared_ptr<platform::registry::fake::FakeRegistry> registry =
      std::make_shared<platform::registry::fake::FakeRegistry>();
  std::shared_ptr<recorder::WasapiBackend> backend = std::make_shared<recorder::WasapiBackend>(enumerator, registry);
  std::shared_ptr<pw::fake::FakeEndpoint> mic;
  std::shared_ptr<pw::fake::FakeEndpoint> usb;
  std::shared_ptr<platform::shell::FakeShell> shell = std::make_shared<platform::shell::FakeShell>();
  platform::shell::AppHandle app{shell};

  Rig() {
    mic = enumerator->add(pw::fake::EndpointScript{"{0.0.1}.mic", "Fake Mic", pw::DataFlow::Capture,
                                                    pw::fake::float_format(16000, 1)});
    usb = enumerator->add(pw::fake::EndpointScript{"{0.0.1}.usb", "USB Mic", pw::DataFlow::Capture,
                                                    pw::fake::float_format(16000, 2)});
    enumerator->set_default(pw::DataFlow::Capture, mic);
    device_thread_ = std::thread([this] { device_loop(); });
  }
  ~Rig() {
    stop_.store(true);
    device_thread_.join();
  }

  managers::audio::AudioEnvironment env() {
    return managers::audio::AudioEnvironment{
        .open_recorder = [this](recorder::CaptureConfig config, recorder::FailureHandler handler)
            -> std::expected<managers::audio::SharedRecorder, recorder::RecorderError> {
          {
            std::lock_guard lk(mu_);
            configs.push_back(config);
          }
          auto r = recorder::Recorder::open_with(backend, config, std::move(handler), recorder::CaptureTimings{},
                                                 recorder::EngineClocks::real());
          if (!r) return std::unexpected(std::move(r.error()));
          managers::audio::SharedRecorder rec(std::move(*r));
          endpoint_for(config)->wait_started();
          std::lock_guard lk(mu_);
          current_ = rec;
          ++current_gen_;
          return rec;
        },
        .list_input_devices =
            [this] {
              ++listings;
              auto r = backend->list_input_devices();
              if (!r)
                return std::expected<std::vector<recorder::InputDevice>, recorder::RecorderError>(
                    std::unexpected(recorder::RecorderError::from_backend(r.error(), std::nullopt)));
              return std::expected<std::vector<recorder::InputDevice>, recorder::RecorderError>(std::move(*r));
            },
        .vad = scripted_vad_env(),
        .live_feed = [this](std::span<const float> run) { fed_samples += run.size(); },
        .level_sink = [this](std::vector<float>) { ++level_lists; },
        .raise_notice =
            [this](std::string_view code, std::string_view detail) {
              std::lock_guard lk(mu_);
              notices.emplace_back(std::string(code), std::string(detail));
            },
        .clock = clock,
    };
  }

  std::shared_ptr<managers::audio::AudioRecordingManager> make_manager() {
    return managers::audio::AudioRecordingManager::create(app, env());
  }

  std::shared_ptr<pw::fake::FakeEndpoint> endpoint_for(const recorder::CaptureConfig& c) {
    if (c.device && c.device->find(".usb") != std::string::npos) return usb;
    return mic;
  }

  // While held, the microphone does not answer the engine's pause (its stop
  // waits, as on a slow device) until released.
  void hold_tail(bool held) { tail_held_.store(held); }
  // Whether the current recorder has been asked to pause (a stop is under way).
  bool pausing() {
    std::lock_guard lk(mu_);
    auto rec = current_.lock();
    return rec && rec->shared_state().pause_requested.load();
  }

  // The last packet of each recording (pushed once the engine asks to pause).
  void set_tail(std::vector<float> tail) {
    std::lock_guard lk(mu_);
    tail_ = std::move(tail);
  }

  // Starts a recording and waits (real time) until the engine's delivery
  // thread has taken the sink, so every packet pushed afterwards belongs to it.
  auto start(managers::audio::AudioRecordingManager& m, std::string_view binding, managers::audio::VadMode mode) {
    const auto before = starts_processed();
    auto r = m.try_start_recording(binding, mode);
    if (r) {
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (starts_processed() == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(200us);
    }
    return r;
  }

  // Pushes samples on the default microphone in 256-sample packets and waits
  // until the engine has read them.
  void push(std::span<const float> samples, std::shared_ptr<pw::fake::FakeEndpoint> ep = nullptr) {
    if (!ep) ep = mic;
    for (std::size_t i = 0; i < samples.size(); i += 256) {
      const auto n = std::min<std::size_t>(256, samples.size() - i);
      ep->push_samples<float>(samples.subspan(i, n));
    }
    ep->wait_consumed();
  }

  std::size_t starts_processed() const {
    std::size_t n = 0;
    for (auto& r : log.records())
      if (r.message.rfind("start processed", 0) == 0) ++n;
    return n;
  }

  std::size_t count_log(std::string_view text) const {
    std::size_t n = 0;
    for (auto& r : log.records())
      if (r.message.find(text) != std::string::npos) ++n;
    return n;
  }

  bool wait_log(std::string_view text, std::chrono::milliseconds bound = 5s) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (log.contains(text)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Recorders opened so far.
  std::size_t opens() {
    std::lock_guard lk(mu_);
    return configs.size();
  }

  std::vector<std::string> settings_events() const {
    std::vector<std::string> out;
    for (auto& e : shell->events())
      if (e.name == "settings-changed") out.push_back(e.payload);
    return out;
  }

  log::Capture log;
  std::mutex mu_;
  std::vector<recorder::CaptureConfig> configs;
  std::vector<std::pair<std::string, std::string>> notices;
  std::atomic<int> listings{0};
  std::atomic<int> level_lists{0};
  std::atomic<std::size_t> fed_samples{0};

 private:
  void device_loop() {
    bool pushed = false;
    std::uint64_t seen = 0;
    while (!stop_.load()) {
      std::shared_ptr<recorder::Recorder> rec;
      std::vector<float> tail;
      std::uint64_t gen = 0;
      {
        std::lock_guard lk(mu_);
        rec = current_.lock();
        tail = tail_;
        gen = current_gen_;
      }
      if (gen != seen) {  // a new recorder: its first pause is still to come
        seen = gen;
        pushed = false;
      }
      if (rec) {
        const bool pausing = rec->shared_state().pause_requested.load();
        if (pausing && !pushed && !tail_held_.load()) {
          pushed = true;
          for (auto* ep : {mic.get(), usb.get()}) {
            if (!ep->started()) continue;
            const auto ch = ep->script().format.channels;
            std::vector<float> packet;
            for (float x : tail)
              for (int c = 0; c < ch; ++c) packet.push_back(x);
            ep->push_samples<float>(packet);
          }
        } else if (!pausing) {
          pushed = false;
        }
      }
      rec.reset();
      std::this_thread::sleep_for(200us);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> tail_held_{false};
  std::weak_ptr<recorder::Recorder> current_;
  std::uint64_t current_gen_ = 0;
  std::vector<float> tail_ = std::vector<float>(256, 0.0f);
  std::thread device_thread_;
};

}  // namespace velto::recording_testing
