// Frame codec throughput, the worker's overhead against decoding in process
// (measured side by side in one run), and the English model's load time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "engine_supervisor/binding/binding.hpp"
#include "engine_supervisor/protocol/protocol.hpp"
#include "engine_supervisor/supervisor/worker_handle.hpp"
#include "tests/engine_supervisor/coprocess.hpp"
#include "tests/engine_supervisor/fixtures.hpp"
#include "utils/env.hpp"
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

// The English model's load in a fresh worker, from the Load request to the
// Loaded reply (median per variant, the variants alternating): the bundled
// file, which carries the dictionary entries of the language model's words,
// against an older file naming only the whole dictionary, each with the heap
// the supervisor gives its workers (huge pages allowed) and without.
// ENGINE_BENCH_WORKER names another worker executable (another build's
// `velto`, beside its engine library) to compare builds.
void BM_EnglishModelLoad(benchmark::State& state) {
  const std::string worker_exe = utils::env_raw("ENGINE_BENCH_WORKER").value_or(testing::worker_exe());
  testing::TempDir dir;
  const std::string bundled = std::string(VELTO_BINARY_DIR) + "/resources/models/velto-en-us.gguf";
  const std::string older = (dir.path() / "older.gguf").string();
  if (!make_model::pocketsphinx_model("/usr/share/pocketsphinx/model/en-us").write_file(older)) {
    state.SkipWithError("cannot write the older model file");
    return;
  }
  const std::string huge = engine_supervisor::worker_allocator_tunables(utils::env_raw("GLIBC_TUNABLES"));
  const std::string plain = utils::env_raw("GLIBC_TUNABLES").value_or("");
  struct Variant {
    const char* name;
    std::string model, tunables;
    std::vector<double> ms;
  } variants[] = {
      {"bundled_ms", bundled, huge, {}},
      {"bundled_small_pages_ms", bundled, plain, {}},
      {"whole_dictionary_ms", older, huge, {}},
      {"whole_dictionary_small_pages_ms", older, plain, {}},
  };
  for (auto _ : state) {
    for (auto& v : variants) {
      testing::Coprocess worker(worker_exe, {"--transcribe-worker"}, {{"GLIBC_TUNABLES", v.tunables}});
      worker.send(protocol::req::Hello{false});
      if (!worker.next()) {  // the worker is up
        state.SkipWithError("the worker did not start");
        return;
      }
      auto t0 = std::chrono::steady_clock::now();
      worker.send(protocol::req::Load{v.model, engine::Backend::Auto, protocol::DeviceSelection::automatic()});
      auto reply = worker.next();
      v.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!reply || !std::holds_alternative<protocol::resp::Loaded>(*reply)) {
        state.SkipWithError("the model did not load");
        return;
      }
    }
  }
  for (auto& v : variants) {
    std::sort(v.ms.begin(), v.ms.end());
    state.counters[v.name] = v.ms[v.ms.size() / 2];
  }
  state.counters["load_average"] = [] {
    double avg[1] = {0};
    return getloadavg(avg, 1) == 1 ? avg[0] : -1.0;
  }();
}
BENCHMARK(BM_EnglishModelLoad)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace

BENCHMARK_MAIN();
