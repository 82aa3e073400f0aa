// Costs the supervisor adds around the engine, with real worker processes
// running a scripted engine whose runs cost nothing:
//   BM_FrameReference       - encoding and decoding the run's frame in memory
//                             (the reference for the round trip below);
//   BM_TranscribeRoundTrip  - one request to an idle, loaded worker;
//   BM_PushSamplesWhileBusy - queueing a stream feed while the engine is busy
//                             with earlier feeds (max_us is the worst push).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "engine_supervisor/supervisor/supervisor.hpp"
#include "tools/make_model/gguf_writer.hpp"

namespace {

using namespace velto::engine_supervisor;
namespace fs = std::filesystem;

struct Worker {
  fs::path dir;
  std::unique_ptr<EngineSupervisor> sup;

  explicit Worker(const std::string& script) {
    dir = fs::temp_directory_path() / ("velto-supervisor-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto model = (dir / "model.gguf").string();
    velto::make_model::scripted_model("Scripted bench engine", script).write_file(model);
    SupervisorConfig c;
    c.worker.executable = std::string(VELTO_BINARY_DIR) + "/velto-worker-test";
    c.worker.max_log_level = [] { return std::optional<velto::log::Level>(velto::log::Level::Error); };
    sup = EngineSupervisor::spawn_engine_thread(c);
    ModelRequest r;
    r.path = model;
    if (!sup->request_load(r)) std::abort();
  }
  ~Worker() {
    sup.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_FrameReference(benchmark::State& state) {
  std::vector<float> samples(static_cast<std::size_t>(state.range(0)), 0.25f);
  for (auto _ : state) {
    auto frame = velto::protocol::write_request(velto::protocol::req::Run{}, samples);
    velto::protocol::FrameReader reader(std::span<const uint8_t>(frame->data(), frame->size()));
    auto back = velto::protocol::read_request(reader);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_FrameReference)->Arg(1600)->Arg(16000)->Arg(160000)->Unit(benchmark::kMicrosecond);

void BM_TranscribeRoundTrip(benchmark::State& state) {
  Worker w(R"({"runs":[{"text":"zero cost"}]})");
  std::vector<float> samples(static_cast<std::size_t>(state.range(0)), 0.25f);
  for (auto _ : state) {
    auto t = w.sup->request_transcribe(w.sup->cancel_epoch(), samples, {});
    if (!t) state.SkipWithError(t.error().text.c_str());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_TranscribeRoundTrip)->Arg(1600)->Arg(16000)->Arg(160000)->Unit(benchmark::kMicrosecond);

void BM_PushSamplesWhileBusy(benchmark::State& state) {
  Worker w(R"({"capabilities":{"supports_streaming":true},
               "stream":{"feeds":[{"delay_ms":20,"update":{"revision":1}}]}})");
  auto h = w.sup->begin_stream(w.sup->cancel_epoch(), {}, {}, [](const StreamFed&) {});
  if (!h) {
    state.SkipWithError("stream did not begin");
    return;
  }
  double worst_us = 0;
  for (auto _ : state) {
    std::vector<float> block(1600, 0.1f);  // 100 ms of audio
    auto t0 = std::chrono::steady_clock::now();
    h->push_samples(std::move(block));
    auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    worst_us = std::max(worst_us, us);
  }
  state.counters["max_us"] = worst_us;
  w.sup->cancel_running();  // drops the queued feeds
}
BENCHMARK(BM_PushSamplesWhileBusy)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
