// Cost of a repeated batch transcription against the worker's own decoding
// time: the bundled English model, a WAV file given on the command line
// (VELTO_BENCH_WAV), the built `velto` as the worker (VELTO_BENCH_VELTO).
// Each iteration runs TranscriptionManager::transcribe (timed), then the same
// samples once more through run_once to read the worker's decode time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "audio_toolkit/audio/wav.hpp"
#include "managers/transcription/manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velto;

// Compares the wall time of a whole transcription with the decode time the worker reports for the
// same samples. Setup reads the WAV file, creates a model manager on a temporary directory and a
// transcription manager on top of it, then loads the model; a failure it detects leaves a message
// in error. The benchmark builds one Setup on first use, skips itself if that message is set, and
// otherwise follows each timed call with an untimed one.
struct Setup {
  fs::path tmp;
  std::shared_ptr<transcription::TranscriptionManager> tm;
  std::vector<float> samples;
  std::string error;

  Setup() {
    const char* wav = std::getenv("VELTO_BENCH_WAV");
    const char* velto = std::getenv("VELTO_BENCH_VELTO");
    if (!wav || !velto) {
      error = "set VELTO_BENCH_WAV and VELTO_BENCH_VELTO";
      return;
    }
    auto reader = audio_toolkit::wav::WavReader::open(wav);
    if (!reader) {
      error = reader.error().message;
      return;
    }
    for (;;) {
      // The first test catches a read error, the second the end of the data; either ends the loop
      // and keeps the samples read so far.
      auto s = reader->read_sample_i16();
      if (!s || !*s) break;
      // Full scale 32767 maps to 1.0, while -32768 lands just below -1.0.
      samples.push_back(static_cast<float>(**s) / 32767.0f);
    }
    // mkdtemp writes the final name over the X characters, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "velto-bench-XXXXXX").string();
    tmp = ::mkdtemp(tmpl.data());
    model::ModelManagerConfig c{.host = {.get_selected_model = [] { return std::string(); },
                 .set_selected_model = [](const std::string&) -> std::expected<void, std::string> { return {}; },
                 .onboarding_completed = [] { return true; },
                 .emit = [](std::string_view, const std::string&) {}}};
    c.app_data_dir = tmp / "data";
    c.hub_cache.home = tmp;
    c.bundled_models_dir = fs::path(velto).parent_path() / "resources" / "models";
    auto models = model::ModelManager::create(std::move(c));
    if (!models) {
      error = models.error();
      return;
    }
    engine_supervisor::SupervisorConfig sc;
    sc.worker.executable = velto;
    tm = transcription::TranscriptionManager::create({
        .engine = transcription::supervisor_engine(engine_supervisor::EngineSupervisor::spawn_engine_thread(sc)),
        .models = *models,
        .emit = [](std::string_view, const std::string&) {},
        .recording_active = [] { return false; },
        .raise_load_notice = [](const std::string&) {},
        .dismiss_model_notices = [] {},
        .is_arm64_host = [] { return false; },
        .settings =
            [] {
              auto s = settings::get_default_settings();
              // A timed unload between iterations would put a model load into the measured time.
              s.model_unload_timeout = ModelUnloadTimeout::Never;
              return s;
            },
    });
    if (auto r = tm->load_model("velto-en-us"); !r) error = r.error();
  }
  ~Setup() {
    // Members are destroyed after this body, so the manager is released by hand before the
    // directory it was set up on is deleted. The error_code overload keeps a failed removal from
    // throwing out of the destructor.
    tm.reset();
    std::error_code ec;
    if (!tmp.empty()) fs::remove_all(tmp, ec);
  }
};

void BM_RepeatedTranscriptionVsWorkerDecode(benchmark::State& state) {
  static Setup setup;
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  double total_ms = 0, decode_ms = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = setup.tm->transcribe(setup.tm->clock().now(), setup.samples);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(r->text);
    // UseManualTime makes this value, in seconds, the reported time, so the second run below does
    // not count towards it.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    total_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.PauseTiming();
    auto prepared = setup.tm->prepare_transcription(setup.samples);
    auto t = setup.tm->run_once(setup.tm->engine().cancel_epoch(), setup.samples, prepared->plan, "velto-en-us");
    if (t) decode_ms += t->timings.decode_ms;
    state.ResumeTiming();
  }
  state.counters["transcribe_ms"] = total_ms / static_cast<double>(state.iterations());
  state.counters["worker_decode_ms"] = decode_ms / static_cast<double>(state.iterations());
  // Both totals cover the same iterations, so their ratio equals that of the averages: 500 ms
  // against 400 ms gives 1.25. A zero decode total yields 0 instead of a division by zero.
  state.counters["ratio"] = decode_ms > 0 ? total_ms / decode_ms : 0.0;
}
BENCHMARK(BM_RepeatedTranscriptionVsWorkerDecode)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
