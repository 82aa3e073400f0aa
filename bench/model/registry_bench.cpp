// Registry construction with a busy models folder and hub cache: 500 files in
// the models folder (small GGUF model files, other quantisations of catalog
// models and unrelated files) and a hub cache of 200 snapshots.
#include <benchmark/benchmark.h>

#include "managers/model/model_manager.hpp"
#include "model/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using velto::testing::TempDir;

struct World {
  TempDir tmp;
  World() {
    const fs::path models = tmp / "data" / "models";
    fs::create_directories(models);
    for (int i = 0; i < 400; ++i) {
      velto::testing::speech_model("whisper", "Model " + std::to_string(i))
          .write(models / ("custom-" + std::to_string(i) + ".gguf"));
    }
    for (int i = 0; i < 50; ++i) velto::testing::write_file(models / ("other-" + std::to_string(i) + ".bin"), "x");
    for (int i = 0; i < 50; ++i) velto::testing::write_file(models / ("notes-" + std::to_string(i) + ".txt"), "x");
    // 20 repositories with 10 snapshots each, every snapshot linking one blob.
    const fs::path hub = tmp / "hf" / "hub";
    for (int r = 0; r < 20; ++r) {
      const fs::path repo = hub / ("models--someone--repo" + std::to_string(r));
      velto::testing::speech_model("parakeet", "").write(repo / "blobs" / "b");
      velto::testing::write_file(repo / "refs" / "main", "s0");
      for (int s = 0; s < 10; ++s) {
        const fs::path snap = repo / "snapshots" / ("s" + std::to_string(s));
        fs::create_directories(snap);
        fs::create_symlink("../../blobs/b", snap / ("m" + std::to_string(s) + ".gguf"));
      }
    }
  }
};

void BM_RegistryConstruction(benchmark::State& state) {
  World world;
  // The catalog is parsed once per process; keep that out of the figure.
  (void)velto::catalog::embedded();
  for (auto _ : state) {
    std::string selected;
    velto::model::ModelManagerConfig c{.host = {.get_selected_model = [&] { return selected; },
                 .set_selected_model = [&](const std::string& s) -> std::expected<void, std::string> {
                   selected = s;
                   return {};
                 },
                 .onboarding_completed = [] { return true; },
                 .emit = [](std::string_view, const std::string&) {}}};
    c.app_data_dir = world.tmp / "data";
    c.hub_cache.hf_home = world.tmp / "hf";
    auto mm = velto::model::ModelManager::create(std::move(c));
    if (!mm) state.SkipWithError("construction failed");
    benchmark::DoNotOptimize(mm);
  }
}
BENCHMARK(BM_RegistryConstruction)->Unit(benchmark::kMillisecond);

void BM_CatalogParse(benchmark::State& state) {
  for (auto _ : state) {
    auto c = velto::catalog::parse_catalog(velto::catalog::embedded_text());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CatalogParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
