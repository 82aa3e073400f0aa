// Decoding a 10-minute AAC file (44.1 kHz stereo in MP4, made with the ffmpeg
// command when the benchmark starts) to 16 kHz mono.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "audio_toolkit/audio/decode.hpp"

namespace {

// Measures whole-file decodes of an AAC file that ffmpeg makes first. The static path is
// initialised once, so ffmpeg runs on the first call and later calls return the same name. An
// empty string means that ffmpeg failed; the benchmark turns it into a skip before any decode is
// timed.
std::string make_file() {
  static const std::string path = [] {
    // The process id in the name keeps two benchmark processes running at once from writing the
    // same file.
    const auto p = std::filesystem::temp_directory_path() /
                   ("velto-decode-bench-" + std::to_string(::getpid()) + ".m4a");
    const std::string cmd =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
        "\"sine=frequency=440:sample_rate=44100:duration=600\" -f lavfi -i "
        "\"anoisesrc=color=pink:sample_rate=44100:duration=600:amplitude=0.05\" "
        "-filter_complex amerge=inputs=2 -c:a aac -b:a 128k '" +
        p.string() + "'";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return p.string();
  }();
  return path;
}

void BM_DecodeTenMinuteAac(benchmark::State& state) {
  const std::string path = make_file();
  if (path.empty()) {
    state.SkipWithError("ffmpeg could not make the input file");
    return;
  }
  std::size_t samples = 0;
  for (auto _ : state) {
    auto out = velto::audio_toolkit::decode::decode_audio_file(path);
    if (!out) {
      state.SkipWithError(out.error().full().c_str());
      break;
    }
    samples = out->size();
  }
  // Holds the size of the last decode that succeeded, or 0 if the first one failed.
  state.counters["samples"] = static_cast<double>(samples);
  std::filesystem::remove(path);
}
BENCHMARK(BM_DecodeTenMinuteAac)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
