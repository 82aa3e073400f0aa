// The interface records: writing the largest reply (the model list with every
// catalog entry, each quantisation a model) and reading each type's example.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "catalog/catalog.hpp"
#include "catalog/listing.hpp"
#include "ipc/records/catalogue.hpp"
#include "managers/model/model_info.hpp"
#include "utils/memory.hpp"

namespace {

const bool kAllocatorTuned = (velto::utils::tune_allocator_for_sample_blocks(), true);

namespace ipc = velto::ipc;
namespace model = velto::model;

// The registry's list: the built-in models and one record per catalog model
// (its default file), as the model manager seeds them; with `every_file`,
// one record per file of every catalog model (a stress case).
std::vector<model::ModelInfo> model_list(bool every_file) {
  std::vector<model::ModelInfo> out = model::builtin_models();
  const auto& catalog = velto::catalog::get();
  for (const auto& m : catalog.models) {
    const auto listing = velto::catalog::model_info_from_catalog(m, catalog);
    if (!every_file) {
      out.push_back(model::scan_entry_to_model_info(listing, listing.default_file(), model::DownloadState{}));
      continue;
    }
    for (const auto& file : listing.files)
      out.push_back(model::scan_entry_to_model_info(listing, &file, model::DownloadState{}));
  }
  return out;
}

const std::vector<model::ModelInfo>& every_model() {
  static const std::vector<model::ModelInfo> models = model_list(false);
  return models;
}

void BM_WriteModelList(benchmark::State& state) {
  const auto& models = every_model();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = ipc::to_json(models);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["models"] = static_cast<double>(models.size());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteModelList);

void BM_WriteEveryCatalogFile(benchmark::State& state) {
  static const std::vector<model::ModelInfo> models = model_list(true);
  for (auto _ : state) {
    std::string text = ipc::to_json(models);
    benchmark::DoNotOptimize(text);
  }
  state.counters["models"] = static_cast<double>(models.size());
}
BENCHMARK(BM_WriteEveryCatalogFile);

// The owner's hand-written list writer, as a reference in the same run.
void BM_WriteModelListByHand(benchmark::State& state) {
  const auto& models = every_model();
  for (auto _ : state) {
    std::string text = model::model_list_to_json(models);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteModelListByHand);

// Reads the example of type number `range(0)`.
void BM_ReadExample(benchmark::State& state) {
  const auto index = static_cast<std::size_t>(state.range(0));
  std::size_t i = 0;
  ipc::for_each_interface_type([&]<class T>() {
    if (i++ != index) return;
    const std::string_view text = ipc::example_of(ipc::type_name<T>());
    state.SetLabel(std::string(ipc::type_name<T>()));
    for (auto _ : state) {
      auto v = ipc::from_json<T>(text);
      benchmark::DoNotOptimize(v);
    }
  });
}
BENCHMARK(BM_ReadExample)->DenseRange(0, static_cast<int>(ipc::examples().size()) - 1);

}  // namespace

BENCHMARK_MAIN();
