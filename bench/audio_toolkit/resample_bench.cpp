// Capture resampler throughput: 48 kHz stereo device audio mixed to mono (as
// the capture callback does) and resampled to 16 kHz in 10 ms device
// packets. The "x_realtime" counter is seconds of audio per second of work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "velto-recorder/resample/capture_resampler.hpp"

namespace {

struct Discard : velto::recorder::ChunkReceiver {
  double sum = 0;
  void hand_chunk(std::span<const float> s, std::size_t, std::uint32_t, std::uint16_t) override {
    sum += s[0];
  }
};

void BM_Capture48kStereoTo16kMono(benchmark::State& state) {
  constexpr std::size_t kRate = 48000;
  constexpr std::size_t kSeconds = 10;
  std::vector<float> stereo(2 * kRate * kSeconds);
  for (std::size_t i = 0; i < kRate * kSeconds; ++i) {
    stereo[2 * i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440.0 * i / kRate));
    stereo[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 660.0 * i / kRate));
  }
  auto r = velto::recorder::CaptureResampler::create(48000, 16000, 512, 1);
  if (!r) {
    state.SkipWithError(r.error().message.c_str());
    return;
  }
  std::vector<float> mono(480);
  Discard sink;
  for (auto _ : state) {
    r->reset();
    for (std::size_t off = 0; off < kRate * kSeconds; off += 480) {
      for (std::size_t i = 0; i < 480; ++i) {
        mono[i] = (stereo[2 * (off + i)] + stereo[2 * (off + i) + 1]) * 0.5f;
      }
      (void)r->push(mono, sink);
    }
    (void)r->finish(sink);
  }
  benchmark::DoNotOptimize(sink.sum);
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Capture48kStereoTo16kMono)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
