// Frame codec throughput, and the worker's overhead against decoding in
// process, measured side by side in one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "engine_supervisor/binding/binding.hpp"
#include "engine_supervisor/protocol/protocol.hpp"
#include "tests/engine_supervisor/coprocess.hpp"
#include "tests/engine_supervisor/fixtures.hpp"
#include "utils/memory.hpp"

namespace {

using namespace velto;

// The allocator set-up the program makes at start.
const bool kAllocatorTuned = (utils::tune_allocator_for_sample_blocks(), true);

// 60 s of 16 kHz samples through encode and decode.
void BM_FrameCodec60s(benchmark::State& state) {
  std::vector<float> samples(60 * 16000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(float(i) * 0.01f);
  size_t bytes = 0;
  for (auto _ : state) {
    auto frame = protocol::write_request(protocol::req::Run{}, samples);
    protocol::FrameReader in(*frame);
    auto decoded = protocol::read_request(in);
    benchmark::DoNotOptimize(decoded);
    bytes += frame->size();
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_FrameCodec60s)->Unit(benchmark::kMillisecond);

// Reference on the same machine: the two copies any encode plus decode of
// the block must make (into a new frame, out of it into new samples).
void BM_CopyReference60s(benchmark::State& state) {
  constexpr size_t kSamples = 60 * 16000;
  std::vector<float> samples(kSamples, 0.25f);
  size_t bytes = 0;
  for (auto _ : state) {
    protocol::Frame frame(kSamples * 4 + 8);
    float* pcm = reinterpret_cast<float*>(frame.data() + 8);
    std::copy_n(samples.data(), kSamples, pcm);
    protocol::Samples back(pcm, pcm + kSamples);
    benchmark::DoNotOptimize(back.data());
    bytes += frame.size();
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_CopyReference60s)->Unit(benchmark::kMillisecond);

// About 10 s of flite speech at 16 kHz.
std::vector<float> ten_seconds_of_speech(const testing::TempDir& dir) {
  const char* text =
      "open the window and turn off the light. we will meet at the station at nine. "
      "it is a nice day for a walk in the park. please call me when you get home.";
  std::string wav = (dir.path() / "s.wav").string(), raw = (dir.path() / "s.f32").string();
  std::string cmd = std::string("flite -voice rms -t '") + text + "' -o '" + wav + "' && sox '" + wav +
                    "' -r 16000 -c 1 -e floating-point -b 32 -L -t raw '" + raw + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> s(bytes.size() / 4);
  std::memcpy(s.data(), bytes.data(), s.size() * 4);
  s.resize(160000, 0.0f);  // exactly 10 s
  return s;
}

void BM_WorkerOverhead10s(benchmark::State& state) {
  testing::TempDir dir;
  auto audio = ten_seconds_of_speech(dir);
  if (audio.empty()) {
    state.SkipWithError("flite or sox failed");
    return;
  }
  const std::string model = std::string(VELTO_BINARY_DIR) + "/resources/models/velto-en-us.gguf";
  auto m = engine::EngineModel::load(model, {});
  auto session = engine::EngineSession::create(*m);
  testing::Coprocess worker(testing::worker_exe(), {"--transcribe-worker"});
  worker.send(protocol::req::Load{model, engine::Backend::Auto, protocol::DeviceSelection::automatic()});
  worker.next();
  double in_process = 0, through_worker = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto local = session->run(audio, {});
    auto t1 = std::chrono::steady_clock::now();
    worker.send(protocol::req::Run{}, audio);
    auto remote = worker.next();
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(local);
    benchmark::DoNotOptimize(remote);
    in_process += std::chrono::duration<double, std::milli>(t1 - t0).count();
    through_worker += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  double n = double(state.iterations());
  state.counters["in_process_ms"] = in_process / n;
  state.counters["worker_ms"] = through_worker / n;
  state.counters["worker_ratio"] = through_worker / in_process;
}
BENCHMARK(BM_WorkerOverhead10s)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
