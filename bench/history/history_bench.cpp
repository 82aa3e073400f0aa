// Costs of the history paths the user waits for: the start over 100,000
// entries (with the check that reads every page), saving a dictation's entry
// (its own connection, one prepared insert, the added event; with and
// without the count rule that runs after it), a page of 50 from 100,000
// entries, retention over 100,000 entries, and the import of a 10-minute
// MP3 (decoding to 16 kHz, and the whole import with recording and entry).
// Each save is timed alone and the median is reported as "median_us".
//
// The folder is under $VELTO_BENCH_DIR (default: the system's temporary
// folder), so the figures are those of that file system.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "audio_toolkit/audio/decode.hpp"
#include "bench/history/history_fill.hpp"
#include "managers/history/manager.hpp"
#include "managers/transcription_jobs/jobs.hpp"

namespace fs = std::filesystem;
using namespace velto;

namespace {

fs::path bench_root() {
  const char* d = std::getenv("VELTO_BENCH_DIR");
  return fs::path(d ? d : fs::temp_directory_path().c_str()) / ("velto-history-bench-" + std::to_string(::getpid()));
}

struct Folder {
  fs::path path;
  explicit Folder(const std::string& name) : path(bench_root() / name) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::shared_ptr<history::HistoryManager> open(const fs::path& dir, settings::AppSettings s) {
  auto m = history::HistoryManager::create({.data_dir = dir,
                                            .events = ipc::callback_emitter(nullptr),
                                            .settings = [s] { return s; }});
  if (!m) std::abort();
  return *m;
}

settings::AppSettings rule(RecordingRetentionPeriod p, std::uint64_t limit = 5) {
  settings::AppSettings s;
  s.recording_retention_period = p;
  s.history_limit = limit;
  return s;
}

void save_entries(benchmark::State& state, RecordingRetentionPeriod period) {
  Folder f("save");
  auto m = open(f.path, rule(period));
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto e = m->save_dictation("velto-" + std::to_string(i++) + ".wav", "a dictated sentence of ordinary length",
                               false, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!e) state.SkipWithError(e.error().c_str());
  }
  std::nth_element(us.begin(), us.begin() + static_cast<long>(us.size() / 2), us.end());
  state.counters["median_us"] = us[us.size() / 2];
}

void BM_SaveDictation(benchmark::State& state) { save_entries(state, RecordingRetentionPeriod::Never); }
BENCHMARK(BM_SaveDictation)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_SaveDictationWithCountRule(benchmark::State& state) {
  save_entries(state, RecordingRetentionPeriod::PreserveLimit);
}
BENCHMARK(BM_SaveDictationWithCountRule)->Iterations(500)->Unit(benchmark::kMicrosecond);

// The reference: opening and closing one connection, the fixed part of
// every history operation.
void BM_OpenConnection(benchmark::State& state) {
  Folder f("open");
  auto m = open(f.path, rule(RecordingRetentionPeriod::Never));
  for (auto _ : state) {
    auto c = history::open_connection(m->database_path());
    auto st = c->prepare("SELECT 1 FROM transcription_history LIMIT 1");
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_OpenConnection)->Unit(benchmark::kMicrosecond);

// A history of 100,000 dictations kept by the rule "never".
std::shared_ptr<history::HistoryManager> hundred_thousand(const Folder& f) {
  auto m = open(f.path, rule(RecordingRetentionPeriod::Never));
  bench::fill_history(m->database_path(), 100000);
  return m;
}

// The start over a history of 100,000 dictations (about 12 MB): creating the
// manager, whose check of the existing file reads every page, and that
// check alone.
void BM_StartOver100000(benchmark::State& state) {
  Folder f("start");
  hundred_thousand(f);
  for (auto _ : state) benchmark::DoNotOptimize(open(f.path, rule(RecordingRetentionPeriod::Never)));
  state.counters["file_mb"] = static_cast<double>(fs::file_size(f.path / "history.db")) / 1e6;
}
BENCHMARK(BM_StartOver100000)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_CheckFileOf100000(benchmark::State& state) {
  Folder f("check");
  const fs::path db = hundred_thousand(f)->database_path();
  for (auto _ : state)
    if (!history::check_database_file(db)) state.SkipWithError("refused");
}
BENCHMARK(BM_CheckFileOf100000)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ListPageOf50From100000(benchmark::State& state) {
  Folder f("list");
  auto m = hundred_thousand(f);
  std::int64_t cursor = 100000;
  for (auto _ : state) {
    auto page = m->get_history_entries(cursor, 50);
    if (!page || page->entries.size() != 50) state.SkipWithError("page");
    // Walks down the whole history page by page, then starts again.
    cursor = page->entries.back().id > 51 ? page->entries.back().id : 100000;
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListPageOf50From100000)->Unit(benchmark::kMillisecond);

void BM_FirstPageOf50From100000(benchmark::State& state) {
  Folder f("first");
  auto m = hundred_thousand(f);
  for (auto _ : state) benchmark::DoNotOptimize(m->get_history_entries(std::nullopt, 50));
}
BENCHMARK(BM_FirstPageOf50From100000)->Unit(benchmark::kMillisecond);

// The count rule keeping 5 of 100,000 unsaved dictations (recordings absent:
// the row work alone), and the age rule removing all of them.
void retention(benchmark::State& state, RecordingRetentionPeriod period) {
  Folder f("retention");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.path);
    fs::create_directories(f.path);
    auto m = open(f.path, rule(period));
    bench::fill_history(m->database_path(), 100000);
    state.ResumeTiming();
    if (auto r = m->cleanup_old_entries(); !r) state.SkipWithError(r.error().c_str());
  }
}
void BM_RetentionByCountOver100000(benchmark::State& state) { retention(state, RecordingRetentionPeriod::PreserveLimit); }
BENCHMARK(BM_RetentionByCountOver100000)->Iterations(3)->Unit(benchmark::kMillisecond);
void BM_RetentionByAgeOver100000(benchmark::State& state) { retention(state, RecordingRetentionPeriod::Days3); }
BENCHMARK(BM_RetentionByAgeOver100000)->Iterations(3)->Unit(benchmark::kMillisecond);

// A 10-minute MP3 of a tone with pauses, 44.1 kHz stereo, 128 kb/s.
const fs::path& ten_minute_mp3() {
  static Folder f("media");
  static fs::path p = [] {
    auto out = f.path / "ten-minutes.mp3";
    const std::string cmd = "ffmpeg -y -f lavfi -i 'sine=frequency=300:sample_rate=44100:duration=600' -ac 2 -b:a 128k " +
                            out.string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return out;
  }();
  return p;
}

void BM_DecodeTenMinuteMp3(benchmark::State& state) {
  const auto& p = ten_minute_mp3();
  for (auto _ : state) {
    auto s = audio_toolkit::decode::decode_audio_file(p.string());
    if (!s || s->size() < 600u * 16000u - 16000u) state.SkipWithError("decode");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DecodeTenMinuteMp3)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ImportTenMinuteMp3(benchmark::State& state) {
  const auto& p = ten_minute_mp3();
  Folder f("import");
  namespace tj = transcription_jobs;
  // Only the import is measured: every job is cancelled at once.
  auto jobs = tj::TranscriptionJobManager::start(tj::JobDeps{
      .history = open(f.path, rule(RecordingRetentionPeriod::Never)),
      .transcribe = [](const std::vector<float>&, tj::JobProgress&) -> tj::TranscribeOutcome {
        return std::unexpected(tj::JobCancelled{});
      },
      .post_process = [](const std::string&, bool, const history::CapturedApp&) { return tj::PostProcessed{}; },
      .set_file_job_active = [](bool) {},
      .maybe_unload_immediately = [](std::string_view) {},
      .dictation_active = [] { return false; },
      .tray_sync = [] {},
      .raise_notice = [](std::string_view, tj::NoticeLevel, std::optional<std::string>) {},
      .dismiss_file_notices = [] {},
      .events = ipc::callback_emitter(
          [](std::string_view, const std::string&) -> std::expected<void, std::string> { return {}; }),
  });
  for (auto _ : state) {
    auto e = jobs->queue_file(p.string());
    if (!e) state.SkipWithError(e.error().c_str());
  }
  jobs->shutdown(std::chrono::seconds(30));
}
BENCHMARK(BM_ImportTenMinuteMp3)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
