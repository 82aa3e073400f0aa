// Capture engine benchmarks on the scripted device with the real clocks.
//
//  BM_DeliveryCpu48kStereoFullSpeed: 60 s of 48 kHz stereo audio, averaged
//    and resampled to 16 kHz, pushed as fast as the engine takes it; the
//    delivery thread's CPU time (CLOCK_THREAD_CPUTIME_ID, read inside the
//    sink, which runs on that thread) per second of audio, in percent of one
//    core.
//  BM_DeliveryCpu48kStereoRealTime: the same stream paced like a device
//    (10 ms packets every 10 ms) for 3 s: the delivery thread's share of one
//    core including its idle polls.
//  BM_PacketToSinkLatency: 16 kHz mono, 10 ms packets paced in real time;
//    time from handing a packet to the device until the sink holds the chunk
//    carrying it (p50, p99).

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/registry/fake/fake_registry.hpp"
#include "platform/wasapi/fake/fake_wasapi.hpp"
#include "velto-recorder/backend/wasapi_backend.hpp"
#include "velto-recorder/capture/engine.hpp"

namespace {

using namespace velto;
using namespace std::chrono_literals;
namespace pw = velto::platform::wasapi;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Device {
  std::shared_ptr<pw::fake::FakeEnumerator> enumerator = std::make_shared<pw::fake::FakeEnumerator>();
  std::shared_ptr<pw::fake::FakeEndpoint> mic;
  std::shared_ptr<recorder::WasapiBackend> backend;
  Device(std::uint32_t rate, std::uint16_t channels) {
    mic = enumerator->add(pw::fake::EndpointScript{"{bench}", "Bench Mic", pw::DataFlow::Capture,
                                                   pw::fake::float_format(rate, channels)});
    enumerator->set_default(pw::DataFlow::Capture, mic);
    backend = std::make_shared<recorder::WasapiBackend>(enumerator,
                                                        std::make_shared<platform::registry::fake::FakeRegistry>());
  }
  std::unique_ptr<recorder::Recorder> open() {
    recorder::CaptureConfig c;
    c.sample_rate = 16000;
    c.channels = recorder::ChannelMode::average();
    auto r = recorder::Recorder::open_with(backend, c, {}, recorder::CaptureTimings{}, recorder::EngineClocks::real());
    if (!r) return nullptr;
    mic->wait_started();
    return std::move(*r);
  }
};

// Notes the delivery thread's CPU clock at the first and the latest chunk.
class CpuSink : public recorder::RecordingSink {
 public:
  void on_chunk(const recorder::AudioChunk& c) override {
    const double now = thread_cpu_seconds();
    if (chunks == 0) first_cpu = now;
    last_cpu = now;
    ++chunks;
    frames += c.frames;
  }
  double first_cpu = 0, last_cpu = 0;
  std::size_t chunks = 0;
  std::atomic<std::size_t> frames{0};
};

void stop_recording(Device& d, recorder::Recorder& rec, const std::vector<float>& packet) {
  std::thread t([&] {
    while (!rec.shared_state().pause_requested.load()) std::this_thread::sleep_for(100us);
    d.mic->push_samples<float>(packet);
  });
  auto r = rec.stop();
  t.join();
}

void BM_DeliveryCpu48kStereoFullSpeed(benchmark::State& state) {
  for (auto _ : state) {
    Device d(48000, 2);
    auto rec = d.open();
    if (!rec) {
      state.SkipWithError("open failed");
      return;
    }
    auto sink = std::make_unique<CpuSink>();
    auto* s = sink.get();
    (void)rec->start(std::move(sink));
    std::vector<float> packet(2 * 480);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = 0.1f * static_cast<float>((i % 97)) / 97.0f;
    constexpr int kSeconds = 60;
    for (int i = 0; i < kSeconds * 100; ++i) {
      d.mic->push_samples<float>(packet);
      if (i % 50 == 49) {  // half a second at a time, inside the ring's two seconds
        d.mic->wait_consumed();
        const std::size_t want = static_cast<std::size_t>(i + 1) * 160 - 1200;
        while (s->frames.load() < want) std::this_thread::sleep_for(100us);
      }
    }
    d.mic->wait_consumed();
    std::this_thread::sleep_for(50ms);
    const double cpu = s->last_cpu - s->first_cpu;
    state.counters["delivery_cpu_pct_of_core"] = 100.0 * cpu / kSeconds;
    state.counters["frames_out"] = static_cast<double>(s->frames.load());
    state.counters["dropped"] = static_cast<double>(rec->shared_state().dropped_frames.load());
    stop_recording(d, *rec, packet);
  }
}
BENCHMARK(BM_DeliveryCpu48kStereoFullSpeed)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeliveryCpu48kStereoRealTime(benchmark::State& state) {
  for (auto _ : state) {
    Device d(48000, 2);
    auto rec = d.open();
    if (!rec) {
      state.SkipWithError("open failed");
      return;
    }
    auto sink = std::make_unique<CpuSink>();
    auto* s = sink.get();
    (void)rec->start(std::move(sink));
    std::vector<float> packet(2 * 480, 0.05f);
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int kPackets = 300;
    for (int i = 0; i < kPackets; ++i) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10 * (i + 1)));
      d.mic->push_samples<float>(packet);
    }
    std::this_thread::sleep_for(30ms);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["delivery_cpu_pct_of_core"] = 100.0 * (s->last_cpu - s->first_cpu) / wall;
    stop_recording(d, *rec, packet);
  }
}
BENCHMARK(BM_DeliveryCpu48kStereoRealTime)->Iterations(1)->Unit(benchmark::kMillisecond);

class LatencySink : public recorder::RecordingSink {
 public:
  explicit LatencySink(std::vector<std::chrono::steady_clock::time_point>* arrivals) : arrivals_(arrivals) {}
  void on_chunk(const recorder::AudioChunk&) override {
    std::lock_guard lk(mu);
    arrivals_->push_back(std::chrono::steady_clock::now());
  }
  std::mutex mu;

 private:
  std::vector<std::chrono::steady_clock::time_point>* arrivals_;
};

void BM_PacketToSinkLatency(benchmark::State& state) {
  for (auto _ : state) {
    Device d(16000, 1);
    auto rec = d.open();
    if (!rec) {
      state.SkipWithError("open failed");
      return;
    }
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    arrivals.reserve(1000);
    auto sink = std::make_unique<LatencySink>(&arrivals);
    auto* s = sink.get();
    (void)rec->start(std::move(sink));
    std::this_thread::sleep_for(50ms);
    std::vector<float> packet(160, 0.05f);  // one chunk per packet
    std::vector<std::chrono::steady_clock::time_point> pushed;
    const auto t0 = std::chrono::steady_clock::now();
    constexpr int kPackets = 500;
    for (int i = 0; i < kPackets; ++i) {
      // Jitter the phase against the delivery thread's 10 ms poll.
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(10000 * i + (i * 3137) % 10000));
      pushed.push_back(std::chrono::steady_clock::now());
      d.mic->push_samples<float>(packet);
    }
    std::this_thread::sleep_for(50ms);
    std::vector<double> ms;
    {
      std::lock_guard lk(s->mu);
      for (std::size_t i = 0; i < std::min(arrivals.size(), pushed.size()); ++i)
        ms.push_back(std::chrono::duration<double, std::milli>(arrivals[i] - pushed[i]).count());
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
      state.counters["p50_ms"] = ms[ms.size() / 2];
      state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
      state.counters["max_ms"] = ms.back();
    }
    state.counters["chunks"] = static_cast<double>(ms.size());
    stop_recording(d, *rec, packet);
  }
}
BENCHMARK(BM_PacketToSinkLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
