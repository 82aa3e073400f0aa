// Costs of the settings paths that run on every read and change: a load of
// an unchanged store (copy, decode, migration checks, default merge), a full
// read-modify-write, and the reply encoding. The reference is one decode of
// the stored value alone, measured in the same run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "platform/dpapi/dpapi.hpp"
#include "platform/shell/store/store.hpp"
#include "settings/settings.hpp"

namespace fs = std::filesystem;
using namespace velto;

namespace {

struct Setup {
  Setup() {
    dir = fs::temp_directory_path() / ("velto-settings-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    settings::set_store_path(dir / "settings_store.json");
    dpapi::Key key{};
    settings::set_protector(std::make_shared<dpapi::AesGcmProtector>(
        std::make_unique<dpapi::FixedKeySource>(key)));
    settings::update([](settings::AppSettings& s) {
      s.post_process_api_keys["openai"] = "sk-bench-key-0123456789";
      s.custom_words = {"alpha", "beta", "gamma", "delta"};
    });
  }
  ~Setup() { fs::remove_all(dir); }
  fs::path dir;
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_DecodeStoredValue(benchmark::State& state) {
  setup();
  json::Value stored = settings::get_settings().to_json();
  for (auto _ : state) {
    auto r = settings::AppSettings::from_json_value(stored);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeStoredValue);

void BM_GetSettingsUnchanged(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    auto s = settings::get_settings();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_GetSettingsUnchanged);

void BM_UpdateWritesThrough(benchmark::State& state) {
  setup();
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    settings::update([&](settings::AppSettings& s) { s.debug_mode = flip; });
  }
}
BENCHMARK(BM_UpdateWritesThrough);

void BM_ReplyJson(benchmark::State& state) {
  auto s = settings::get_default_settings();
  for (auto _ : state) {
    auto text = s.to_reply_json();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReplyJson);

}  // namespace

BENCHMARK_MAIN();
