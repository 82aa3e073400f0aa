// Costs of the dictation's statistics and application capture.
//
//   BM_RecordDictation   - one dictation counted into a statistics file that
//                          already holds a year of days (load, change,
//                          compact write through the atomic writer).
//   BM_CountUnits        - the counting rule alone on a 60-word sentence,
//                          the in-memory reference of the above.
//   BM_CaptureFocusedApp - the focused application captured from the X
//                          display named by DISPLAY (active window, its
//                          process, /proc, the title, the category); skipped
//                          without a display.
//
// Figures to report: median(BM_RecordDictation), median(BM_CaptureFocusedApp).
#include <benchmark/benchmark.h>

#include "actions/focused_app.hpp"
#include "platform/input/focus/focus.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "quib_cloud/runtime.hpp"
#include "quib_sync/stats.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr const char* kSentence =
    "the quick brown fox jumps over the lazy dog while we dictate a longer sentence with several words "
    "so that the counting rule has something to do and the file write dominates the measured time as it "
    "would in a real dictation of sixty words or so today";

void BM_RecordDictation(benchmark::State& state) {
  velto::test::TempDir home("quib-sync-bench");
  auto shell = std::make_shared<velto::platform::shell::FakeShell>();
  shell->set_data_dir(home.path() / "data");
  velto::platform::shell::AppHandle app(shell);
  velto::quib_cloud::reset_app_for_tests();  // no upload is started
  velto::quib_stats::Stats year;
  auto day = std::chrono::sys_days(std::chrono::year(2025) / 12 / 14);
  for (int i = 0; i < 365; ++i, day += std::chrono::days(1)) {
    const std::chrono::year_month_day ymd(day);
    char key[16];
    std::snprintf(key, sizeof key, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    velto::ipc::DayStats d;
    d.ms = 600000;
    d.chars = 1200;
    d.count = 40;
    d.hours[10] = 1200;
    year.days[key] = d;
  }
  if (!velto::quib_stats::save(home.path() / "data" / "quib_stats.json", year)) state.SkipWithError("save failed");
  for (auto _ : state) velto::quib_stats::record_dictation(app, 160000, kSentence, false);
}
BENCHMARK(BM_RecordDictation)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CountUnits(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velto::quib_stats::count_units(kSentence));
}
BENCHMARK(BM_CountUnits)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CaptureFocusedApp(benchmark::State& state) {
  auto focus = velto::platform::input::open_x11_focus();
  if (!focus) {
    state.SkipWithError("no X display");
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) velto::actions::capture_focused_app(focus.get());
}
BENCHMARK(BM_CaptureFocusedApp)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
