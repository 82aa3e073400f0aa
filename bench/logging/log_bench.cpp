// Cost of a log call: a record written to velto.log, a record dropped by the
// level filters, and fmt::format of the same message as the reference.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "logging/log.hpp"

namespace {

void BM_FormatReference(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(fmt::format("chunk {} of {} delivered", ++i, 400));
}
BENCHMARK(BM_FormatReference);

void BM_RecordToFile(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("velto-log-bench-" + std::to_string(::getpid()));
  velto::log::Config c;
  c.console = false;
  c.log_dir = dir.string();
  velto::log::init(std::move(c));
  velto::log::set_file_log_level(4);
  int i = 0;
  for (auto _ : state) velto::log::info("velto_app_lib::bench", "chunk {} of {} delivered", ++i, 400);
  velto::log::shutdown();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordToFile);

void BM_RecordFilteredOut(benchmark::State& state) {
  velto::log::Config c;
  c.console = false;
  velto::log::init(std::move(c));
  velto::log::set_file_log_level(3);
  int i = 0;
  for (auto _ : state) velto::log::trace("velto_app_lib::bench", "chunk {} of {} delivered", ++i, 400);
  velto::log::shutdown();
  velto::log::set_file_log_level(4);
}
BENCHMARK(BM_RecordFilteredOut);

}  // namespace

BENCHMARK_MAIN();
