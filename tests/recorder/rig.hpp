#pragma once
// A scripted microphone for engine tests: a fake endpoint behind the real
// backend and device layer, a virtual clock and a virtual boot clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "platform/registry/fake/fake_registry.hpp"
#include "platform/wasapi/fake/fake_wasapi.hpp"
#include "utils/clock.hpp"
#include "velto-recorder/backend/wasapi_backend.hpp"
#include "velto-recorder/capture/engine.hpp"

namespace velto::recorder::testing {

namespace pw = velto::platform::wasapi;

// Keeps every chunk it receives.
class CollectingSink : public RecordingSink {
 public:
  struct Chunk {
    std::vector<float> samples;
    std::size_t frames;
    std::uint32_t rate;
    std::uint16_t channels;
  };
  void on_chunk(const AudioChunk& c) override {
    chunks.push_back(Chunk{std::vector<float>(c.samples.begin(), c.samples.end()), c.frames, c.sample_rate, c.channels});
  }
  std::size_t real_frames() const {
    std::size_t n = 0;
    for (auto& c : chunks) n += c.frames;
    return n;
  }
  std::vector<Chunk> chunks;
};

struct Rig {
  std::shared_ptr<utils::VirtualClock> clock = std::make_shared<utils::VirtualClock>();
  std::shared_ptr<VirtualBootClock> boot = std::make_shared<VirtualBootClock>(clock);
  std::shared_ptr<pw::fake::FakeEnumerator> enumerator = std::make_shared<pw::fake::FakeEnumerator>();
  std::shared_ptr<platform::registry::fake::FakeRegistry> registry =
      std::make_shared<platform::registry::fake::FakeRegistry>();
  std::shared_ptr<pw::fake::FakeEndpoint> mic;
  std::shared_ptr<WasapiBackend> backend = std::make_shared<WasapiBackend>(enumerator, registry);

  log::Capture log_;
  // Failure reports: (text, OS thread name). Shared with the handler, which
  // runs on a detached thread that may outlive the rig.
  struct Reports {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> list;
  };
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
  Recorder* watched_ = nullptr;  // the recorder opened last; outlived by the rig's steps

  explicit Rig(pw::WaveFormat format, std::string name = "Fake Mic") {
    mic = enumerator->add(pw::fake::EndpointScript{"{0.0.1}.mic", name, pw::DataFlow::Capture, format});
    enumerator->set_default(pw::DataFlow::Capture, mic);
  }

  FailureHandler handler() {
    return [reports = reports_](RecorderError e) {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard lk(reports->mu);
      reports->list.emplace_back(e.to_string(), name);
    };
  }
  std::size_t report_count() {
    std::lock_guard lk(reports_->mu);
    return reports_->list.size();
  }
  std::pair<std::string, std::string> report(std::size_t i) {
    std::lock_guard lk(reports_->mu);
    return reports_->list.at(i);
  }
  // Waits (real time) for the n-th failure report.
  bool wait_reports(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (report_count() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::expected<std::unique_ptr<Recorder>, RecorderError> open(CaptureConfig config) {
    auto rec = Recorder::open_with(backend, std::move(config), handler(), CaptureTimings{}, EngineClocks{clock, boot});
    // The stream plays once its capture thread has run the play command.
    if (rec) {
      mic->wait_started();
      watched_ = rec->get();
    }
    return rec;
  }

  // Advances virtual time in steps, letting the `waiters` threads that wait
  // on the clock see each step; `each` runs before every step (for example
  // to keep the device delivering). After each step the watchdog of the open
  // recorder has looked at the stream at the new time: a watchdog that ran
  // late would see one long gap (a suspension) instead of many short ones.
  template <class F>
  void step(std::chrono::nanoseconds total, std::size_t waiters, F each,
            std::chrono::nanoseconds step = std::chrono::milliseconds(50)) {
    for (std::chrono::nanoseconds done{0}; done < total; done += step) {
      each();
      clock->wait_for_waiters(waiters, std::chrono::seconds(10));
      const auto beats = watched_ ? watched_->shared_state().delivery_heartbeat.load() : 0;
      clock->advance(step);
      watchdog_caught_up();
      delivery_beat_since(beats);
    }
  }
  void step(std::chrono::nanoseconds total, std::size_t waiters = 1) {
    step(total, waiters, [] {});
  }

  // Advances virtual time as step() does until `done()` holds (at most
  // `limit` of virtual time), each step once the `waiters` threads wait on
  // the clock: a thread that has yet to start its wait (say, a stop just
  // called) misses no time.
  template <class P>
  void step_until(P done, std::size_t waiters, std::chrono::nanoseconds limit = std::chrono::seconds(30),
                  std::chrono::nanoseconds step = std::chrono::milliseconds(50)) {
    for (std::chrono::nanoseconds t{0}; t < limit && !done(); t += step) {
      if (!waiting_or_done(waiters, done)) break;
      clock->advance(step);
      watchdog_caught_up();
    }
  }

  // Waits (real time, bounded) until `waiters` threads wait on the clock or
  // `done()` holds; false when done.
  template <class P>
  bool waiting_or_done(std::size_t waiters, P& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!clock->wait_for_waiters(waiters, std::chrono::milliseconds(5))) {
      if (done()) return false;
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << waiters << " threads did not wait on the clock within 10 s";
        return false;
      }
    }
    return !done();
  }

  // Waits (real time, bounded) until the open recorder's delivery thread has
  // gone round its loop since it had made `beats` rounds: however late it is
  // scheduled, it is never seen idle for many steps.
  void delivery_beat_since(std::uint64_t beats) {
    if (!watched_) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      const auto& shared = watched_->shared_state();
      if (shared.has_failure() || shared.delivery_heartbeat.load() != beats) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ADD_FAILURE() << "the delivery thread did not go round its loop within 5 s";
  }

  // Waits (real time, bounded) until the open recorder's watchdog has checked
  // the stream at the current time, or has stopped checking it (a failure is
  // recorded).
  void watchdog_caught_up() {
    if (!watched_) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      const auto& shared = watched_->shared_state();
      if (shared.has_failure() || shared.watchdog_tick() >= boot->now()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ADD_FAILURE() << "the watchdog did not look at the stream within 5 s";
  }

  // Starts a recording and waits (real time) until the delivery thread has
  // taken the sink, so that every packet pushed afterwards belongs to it.
  std::expected<void, Recorder::StartError> start(Recorder& rec, std::unique_ptr<RecordingSink> sink) {
    const auto before = starts_processed();
    auto r = rec.start(std::move(sink));
    if (!r) return r;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (starts_processed() == before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    return r;
  }
  std::size_t starts_processed() const {
    std::size_t n = 0;
    for (auto& r : log_.records())
      if (r.message.rfind("start processed", 0) == 0) ++n;
    return n;
  }

  template <class T>
  void push(const std::vector<T>& samples) {
    mic->push_samples<T>(std::span<const T>(samples));
  }
  // Pushes a packet and waits (real time, bounded) until the stream has taken
  // it: the engine has counted the callback before virtual time moves on, so
  // a capture thread starved by a busy machine never looks like a stalled
  // device to the watchdog.
  template <class T>
  void deliver(const std::vector<T>& samples) {
    push(samples);
    if (!mic->wait_consumed()) ADD_FAILURE() << "the stream did not take a packet within 5 s";
  }
};

// Stops a recording that must end without waiting on the virtual clock (it
// has already failed, or the stop itself finds the failure). Nothing else
// advances that clock, so a stop that does wait on it is released here by
// advancing it past every bound and fails the test instead of hanging it.
inline std::expected<StopReport, RecorderError> stop_at_once(Rig& rig, Recorder& rec) {
  auto fut = std::async(std::launch::async, [&] { return rec.stop(); });
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "stop waited on the virtual clock";
    rig.step_until([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 0,
                   std::chrono::seconds(60), std::chrono::seconds(1));
  }
  return fut.get();
}

// Advances the virtual clock (with the device delivering `packet` at every
// step) until the watchdog has looked at the stream since the recording
// began: from then on a suspension is measured from inside the recording.
template <class T>
bool watchdog_saw_the_recording(Rig& rig, Recorder& rec, const std::vector<T>& packet) {
  auto seen = [&] {
    const auto started = rec.shared_state().recording_started_at();
    return started && rec.shared_state().watchdog_tick() >= *started;
  };
  for (int i = 0; i < 200 && !seen(); ++i) rig.step(std::chrono::milliseconds(50), 1, [&] { rig.deliver(packet); });
  return seen();
}

// Stops the recording and, once the engine asks the callback to pause,
// delivers `last` as the packet that acknowledges it (a device keeps calling
// back; the packet in hand when the pause is seen still belongs to the
// recording).
template <class T>
std::expected<StopReport, RecorderError> stop_with_last_packet(Rig& rig, Recorder& rec, const std::vector<T>& last) {
  auto fut = std::async(std::launch::async, [&] { return rec.stop(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!rec.shared_state().pause_requested.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  rig.push(last);
  return fut.get();
}

}  // namespace velto::recorder::testing
