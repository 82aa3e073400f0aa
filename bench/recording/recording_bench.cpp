// Recording manager timings:
//  - starting a recording on an open (always-on) stream, against the
//    scripted microphone behind the real capture engine;
//  - the sink's per-chunk work (level meter + voice activity detection with
//    the frame-predictor detector) as CPU time per second of audio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>

#include "managers/audio/manager.hpp"
#include "managers/audio/recording_sink.hpp"
#include "tests/recording/rig.hpp"

namespace {

using namespace velto;
using managers::audio::VadMode;

void BM_StartRecordingOnOpenStream(benchmark::State& state) {
  recording_testing::TempSettings store;
  settings::update([](auto& s) {
    s.always_on_microphone = true;
    s.vad_backend = VadBackend::FramePredictor;
  });
  recording_testing::Rig rig;
  auto m = rig.make_manager();
  if (!m->stream_open()) {
    state.SkipWithError("stream did not open");
    return;
  }
  for (auto _ : state) {
    auto r = m->try_start_recording("transcribe", VadMode::Normal);
    state.PauseTiming();
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(m->stop_recording("transcribe", m->cancel_generation()));
    rig.log.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartRecordingOnOpenStream)->Iterations(200)->Unit(benchmark::kMicrosecond);

// Speech-like input: 1 s of a voiced-ish tone with noise, 1 s of quiet noise.
std::vector<float> test_signal() {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> s(32000);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool loud = i < 16000;
    const float t = static_cast<float>(i) / 16000.0f;
    s[i] = loud ? 0.3f * std::sin(2.0f * 3.14159265f * 180.0f * t) * (0.6f + 0.4f * std::sin(2.0f * 3.14159265f * 4.0f * t)) +
                      0.02f * noise(rng)
                : 0.002f * noise(rng);
  }
  return s;
}

void BM_SinkMeterAndVadPerChunk(benchmark::State& state) {
  auto vad = managers::audio::AudioRecordingManager::create_vad(VadBackend::FramePredictor, {});
  if (!vad) {
    state.SkipWithError(vad.error().message.c_str());
    return;
  }
  auto [tx, rx] = managers::audio::make_first_audio_channel();
  std::size_t levels = 0;
  managers::audio::RecordingSink sink(
      std::move(*vad), VadMode::Normal,
      std::make_shared<const managers::audio::LevelCallback>([&](std::vector<float>) { ++levels; }),
      std::make_shared<const managers::audio::SampleCallback>([](std::span<const float>) {}), std::move(tx));
  const auto signal = test_signal();
  std::size_t at = 0;
  std::uint64_t chunks = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sink.on_chunk(recorder::AudioChunk{std::span<const float>(signal).subspan(at, 256), 256, 16000, 1});
    at = (at + 256) % (signal.size() - 256 + 1);
    ++chunks;
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - t0;
  benchmark::DoNotOptimize(levels);
  // Time spent per second of audio, in percent: the share of one core that
  // the meter and the detector take while a recording runs.
  const double audio_seconds = static_cast<double>(chunks) * 256.0 / 16000.0;
  state.counters["core_share_pct"] = audio_seconds > 0 ? spent.count() / audio_seconds * 100.0 : 0.0;
}
BENCHMARK(BM_SinkMeterAndVadPerChunk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
