// What the dictation path adds to the engine's own time, from the stop input
// to the text handed to delivery, with a real worker process running the
// scripted zero-cost engine; and the CPU the idle pipeline uses.
//
// Counters: overhead_ms (stop to delivery minus the engine's own time, the
// target is at most 50 ms), engine_ms (the engine request as the transcriber
// saw it), idle_cpu_ms (process CPU time over one second of idle pipeline)
// and idle_wakeups (thread wake-ups in that second).
#include <sys/resource.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include "live_streaming/live.hpp"
#include "tests/dictation/fakes.hpp"
#include "tools/make_model/gguf_writer.hpp"

namespace es = velto::engine_supervisor;
using namespace velto::actions;
using namespace velto::actions::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Batch transcription through the real engine thread, timing the engine.
struct EngineTranscriber final : Transcriber {
  explicit EngineTranscriber(std::shared_ptr<es::EngineSupervisor> s) : sup(std::move(s)) {}
  std::shared_ptr<es::EngineSupervisor> sup;
  std::atomic<long long> engine_ns{0};
  bool initiate_model_load(bool) override { return false; }
  bool model_loaded() override { return sup->loaded_info().has_value(); }
  std::expected<fs::path, std::string> model_path(const std::string&) override { return fs::path("m"); }
  std::string describe_load_failure(const std::string&, const std::string& e) override { return e; }
  bool model_supports_streaming(const std::string&) override { return false; }
  void start_stream() override {}
  void cancel_stream() override {}
  bool stream_active() override { return false; }
  std::expected<TranscribedText, TranscribeError> transcribe_recording(std::vector<float> samples) override {
    auto t0 = Clock::now();
    auto t = sup->request_transcribe(sup->cancel_epoch(), std::move(samples), {});
    engine_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    if (!t) return std::unexpected(TranscribeError{t.error().cancelled, t.error().text});
    return TranscribedText{t->text.empty() ? "x" : t->text, std::nullopt, std::nullopt};
  }
  void maybe_unload_immediately(std::string_view) override {}
  void cancel_running() override { sup->cancel_running(); }
};

// Voluntary context switches of every thread of this process: a thread that
// polls wakes up and adds to it.
long long wakeups() {
  long long total = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoll(line.substr(24));
  }
  return total;
}

double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void BM_StopToDelivery(benchmark::State& state) {
  TempDir dir("bench");
  auto model = dir.path() / "zero.gguf";
  if (!velto::make_model::scripted_model("Zero-cost engine", "{}").write_file(model.string())) {
    state.SkipWithError("model file");
    return;
  }
  es::SupervisorConfig cfg;
  cfg.worker.executable = std::string(VELTO_BINARY_DIR) + "/dictation-worker";
  std::shared_ptr<es::EngineSupervisor> sup(es::EngineSupervisor::spawn_engine_thread(cfg).release());
  es::ModelRequest req;
  req.path = model.string();
  if (!sup->request_load(req)) {
    state.SkipWithError("model load");
    return;
  }
  auto journal = std::make_shared<Journal>();
  auto rec = std::make_shared<FakeRecorder>(journal);
  rec->samples = std::vector<float>(16000 * 5, 0.05f);  // five seconds
  auto tx = std::make_shared<EngineTranscriber>(sup);
  auto out = std::make_shared<FakeOutlets>(journal, dir.path());
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> delivered;
  out->on_paste = [&](const std::string&) {
    std::lock_guard<std::mutex> g(mu);
    delivered = Clock::now();
    cv.notify_all();
  };
  auto d = Dictation::create({
      .settings =
          [] {
            DictationSettings s;
            s.selected_model = "zero";
            s.overlay_style = OverlayStyle::Minimal;
            return s;
          },
      .recorder = rec,
      .transcriber = tx,
      .surface = std::make_shared<FakeSurface>(journal),
      .outlets = out,
      .data_dir = [] { return std::optional<std::filesystem::path>(); },
  });
  auto coord = start_dictation(d);
  using velto::transcription_coordinator::Activation;

  double overhead_total = 0, engine_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    coord.send_input("transcribe", "CLI", true, Activation::Toggle, {}, true);
    eventually([&] { return rec->is_recording(); });
    {
      std::lock_guard<std::mutex> g(mu);
      delivered.reset();
    }
    state.ResumeTiming();
    auto t0 = Clock::now();
    coord.send_input("transcribe", "CLI", true, Activation::Toggle, {}, true);
    std::unique_lock<std::mutex> g(mu);
    cv.wait_for(g, std::chrono::seconds(30), [&] { return delivered.has_value(); });
    auto total = std::chrono::duration<double, std::milli>(*delivered - t0).count();
    g.unlock();
    double engine = tx->engine_ns.load() / 1e6;
    overhead_total += total - engine;
    engine_total += engine;
    state.PauseTiming();
    d->wait_quiet(std::chrono::seconds(10));
    state.ResumeTiming();
  }
  state.counters["overhead_ms"] = overhead_total / static_cast<double>(state.iterations());
  state.counters["engine_ms"] = engine_total / static_cast<double>(state.iterations());

  // One second of an idle pipeline (coordinator, engine thread and worker
  // waiting): the CPU time this process used meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long long w0 = wakeups();
  const double c0 = cpu_ms();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double c1 = cpu_ms();
  // The measuring thread's own sleep counts once.
  state.counters["idle_wakeups"] = static_cast<double>(wakeups() - w0 - 1);
  state.counters["idle_cpu_ms"] = c1 - c0;
}
BENCHMARK(BM_StopToDelivery)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
