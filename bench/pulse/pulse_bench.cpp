// Timing and memory of the capture engine on the PulseAudio backing, against
// a private daemon that this program starts (and ends) with the test
// fixture's script.
//
//   BM_OpenRecording      Recorder open + close of the default source on an
//                         already-running daemon (report the median).
//   BM_LongRecording      a recording of VELTO_BENCH_AUDIO_MINUTES (default
//                         60) minutes of audio written into the pipe source
//                         at ten times real time, into a counting sink;
//                         counters give the resident memory at the start,
//                         after a sixth of the audio and at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/registry/registry.hpp"
#include "platform/wasapi/linux/pulse_backing.hpp"
#include "velto-recorder/backend/wasapi_backend.hpp"
#include "velto-recorder/capture/engine.hpp"

namespace {

using namespace velto::recorder;
namespace pp = velto::platform::wasapi::pulse;

const std::string kDir = std::string(VELTO_BINARY_DIR) + "/bench/pulse/daemon";

// Returns the resident size in kB, or -1 when no such line exists. The offset 6 skips "VmRSS:";
// strtol then passes over the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

struct Daemon {
  Daemon() {
    const std::string cmd = std::string("sh ") + VELTO_SOURCE_DIR + "/tests/pulse/pulse_fixture.sh start " + kDir;
    ok = std::system(cmd.c_str()) == 0;
    ::setenv("PULSE_SERVER", ("unix:" + kDir + "/native").c_str(), 1);
  }
  ~Daemon() {
    const std::string cmd = std::string("sh ") + VELTO_SOURCE_DIR + "/tests/pulse/pulse_fixture.sh stop " + kDir;
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
  bool ok = false;
};

Daemon& daemon_once() {
  // The daemon starts with the first benchmark that asks for it, serves the later ones, and is
  // stopped when statics are destroyed after main returns.
  static Daemon d;
  return d;
}

std::shared_ptr<WasapiBackend> backend() {
  pp::PulseOptions o;
  o.server = "unix:" + kDir + "/native";
  auto e = pp::PulseEnumerator::connect(o);
  if (!e) return nullptr;
  return std::make_shared<WasapiBackend>(*e, velto::platform::registry::system());
}

class CountingSink final : public RecordingSink {
 public:
  explicit CountingSink(std::atomic<std::uint64_t>& frames) : frames_(frames) {}
  // Relaxed order is enough because the counter publishes no other data. The sink only refers to
  // it, so the counter has to outlive the recording.
  void on_chunk(const AudioChunk& c) override { frames_.fetch_add(c.frames, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t>& frames_;
};

// Writes silence-free noise-like audio into the pipe at `speed` x real time
// until told to stop.
class Feeder {
 public:
  // seconds is the length of the audio, not of the run: 3630 s at speed 10 is 363000 pieces of 10
  // ms, one sent each millisecond, so about 363 s of real time.
  Feeder(double speed, double seconds) {
    thread_ = std::thread([this, speed, seconds] {
      const int fd = ::open((kDir + "/run/pipe").c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      // One piece is 480 frames of two channels, 1920 bytes; at 100 pieces per second of audio
      // that makes 48000 frames per second.
      std::vector<std::int16_t> piece(480 * 2);
      std::uint32_t x = 12345;
      auto next = std::chrono::steady_clock::now();
      const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(0.010 / speed));
      const auto pieces = static_cast<std::uint64_t>(seconds * 100);
      for (std::uint64_t i = 0; i < pieces && !stop_.load(); ++i) {
        for (auto& s : piece) {
          x = x * 1664525u + 1013904223u;
          // The low bits of such a generator repeat after short cycles, so bits 16 to 28 are
          // taken. The result lies between 0 and 8191 and fits the signed sample.
          s = static_cast<std::int16_t>((x >> 16) & 0x1FFF);
        }
        if (::write(fd, piece.data(), piece.size() * 2) <= 0) break;
        written_.fetch_add(480);
        // The next deadline is counted from the last one, not from the present time, so a late
        // wake-up is made good and the average speed holds.
        next += step;
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
  }
  ~Feeder() {
    // The loop looks at the flag once per piece. Joining without setting it would wait until all
    // the audio had been written.
    stop_.store(true);
    thread_.join();
  }
  std::uint64_t written() const { return written_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> written_{0};
  std::thread thread_;
};

void BM_OpenRecording(benchmark::State& state) {
  if (!daemon_once().ok) {
    state.SkipWithError("no PulseAudio daemon");
    return;
  }
  auto b = backend();
  if (!b) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    CaptureConfig c;
    c.sample_rate = 16000;
    auto rec = Recorder::open_with(b, c, {}, CaptureTimings{}, EngineClocks::real());
    if (!rec) {
      state.SkipWithError(rec.error().to_string().c_str());
      return;
    }
    // Only opening is timed. The recorder is closed and destroyed while the clock is paused, so
    // neither step enters the figure and the next open starts without it.
    state.PauseTiming();
    (void)(*rec)->close();
    rec->reset();
    state.ResumeTiming();
  }
}
// Each repetition is a single open, so the median is taken over 30 separate opens and not over
// averages.
BENCHMARK(BM_OpenRecording)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(30)->ReportAggregatesOnly(true)->UseRealTime();

void BM_LongRecording(benchmark::State& state) {
  if (!daemon_once().ok) {
    state.SkipWithError("no PulseAudio daemon");
    return;
  }
  const char* env = std::getenv("VELTO_BENCH_AUDIO_MINUTES");
  const double minutes = env ? std::atof(env) : 60.0;
  auto b = backend();
  for (auto _ : state) {
    // Declared before the feeder and the recorder, so it is destroyed after both, as the sink's
    // reference needs.
    std::atomic<std::uint64_t> frames{0};
    // The extra 30 s make up for audio that passes before capture starts: the 100 ms sleep below
    // alone lets about 1 s of it go by.
    Feeder feeder(10.0, minutes * 60 + 30);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CaptureConfig c;
    c.device = "wasapi:velto_pipe";
    c.sample_rate = 16000;
    auto rec = Recorder::open_with(b, c, {}, CaptureTimings{}, EngineClocks::real());
    if (!rec) {
      state.SkipWithError(rec.error().to_string().c_str());
      return;
    }
    if (!(*rec)->start(std::make_unique<CountingSink>(frames))) {
      state.SkipWithError("start failed");
      return;
    }
    // Frames are counted at the 16000 per second asked for in c, so the two must change together;
    // 60 minutes make 57600000.
    const std::uint64_t total = static_cast<std::uint64_t>(minutes * 60 * 16000);
    long rss_start = -1, rss_sixth = -1, rss_peak = 0;
    while (frames.load() < total) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const long r = rss_kb();
      rss_peak = std::max(rss_peak, r);
      if (rss_start < 0 && frames.load() > 16000 * 10) rss_start = r;  // after 10 s of audio
      // A sixth of the default hour is 10 minutes, past the start-up allocations, so growth from
      // here to the end points to memory that rises with length. Polling every 200 ms places the
      // reading within about 2 s of audio.
      if (rss_sixth < 0 && frames.load() > total / 6) rss_sixth = r;
    }
    auto report = (*rec)->stop();
    state.counters["audio_minutes"] = static_cast<double>(frames.load()) / 16000 / 60;
    state.counters["rss_start_kb"] = static_cast<double>(rss_start);
    state.counters["rss_sixth_kb"] = static_cast<double>(rss_sixth);
    state.counters["rss_end_kb"] = static_cast<double>(rss_kb());
    state.counters["rss_peak_kb"] = static_cast<double>(rss_peak);
    state.counters["completed"] = report && report->outcome.completed() ? 1 : 0;
    state.counters["dropped_frames"] = report ? static_cast<double>(report->dropped_frames) : -1;
    (void)(*rec)->close();
  }
}
BENCHMARK(BM_LongRecording)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Without this, a write to the pipe after its reader has gone would kill the process. Ignored,
  // the signal lets write() return -1, and the feeder leaves its loop.
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
