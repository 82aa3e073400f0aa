// Run: build/bench/dictation/velto_kill_after_stop_bench [--benchmark_filter=...]
// KILL_BENCH_RUNS=N sets the number of dictations of each part (10 by
// default); KILL_BENCH_VELTO=/other/build/velto measures another build of
// the program (an earlier one, say) with this build's fixtures.
//
// What of a dictation survives when the program is killed (SIGKILL) right
// after the user stopped it. The built `velto` runs on a private desktop and
// PulseAudio daemon of its own, whose pipe source is a live microphone fed
// flite speech at real-time pace. A dictation is started and stopped with
// `velto --toggle-transcription` (the second launch that hands the toggle to
// the running program, as a desktop shortcut or a script does); "the stop"
// is the moment that command has returned.
//
// BM_RecordingOnDiskAfterStop (no kill): from the stop to the recording's
// WAV file whole on the disk (inotify sees it closed, and its header states
// the size it has). That is the window in which a kill loses the
// dictation. Counters: window_median_ms, window_max_ms, and parts of it as
// the program logs their durations (medians): stop_step_ms (the stop's own
// step: tray, overlay, output mute, stop sound), samples_ms (stopping the
// recorder and taking its samples) and write_ms (writing and checking the
// WAV; a build that writes it beside the transcription logs none). The rest
// is the hand-over from the second launch through the program's socket,
// main thread and coordinator to the dictation's task.
//
// BM_KillAfterStop: each dictation is killed d ms after the stop, d = 0, 5,
// 10, 15, 20, 30, 50, 100, 200, 300 in turn (each run is printed); a
// dictation is lost when no whole recording of it is on the disk afterwards
// (the next start has nothing to make an entry of). Counters: lost, runs,
// lost_under_25ms (of the kills 0-20 ms after the stop), lost_from_25ms
// (30-300 ms) and latest_lost_ms (the longest delay at which one was lost,
// -1 when none was).
#include <sys/inotify.h>
#include <poll.h>
#include <signal.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "pulse/pulse_helpers.hpp"
#include "settings/settings.hpp"
#include "shell/dictation_home.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kReady = "Microphone is receiving samples; recording is ready";
constexpr const char* kShortcuts = "Shortcuts initialized successfully";
// The dictation's own line (the transcription manager writes a coarser one
// that begins alike).
constexpr const char* kEngine = "[velto_app_lib::actions][DEBUG] Transcription completed in ";
const std::vector<std::string> kPhrases = {"open the window", "turn off the light", "call me when you get home",
                                           "the lazy dog sleeps", "we meet at nine"};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using test::eventually;

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int runs() {
  const char* n = std::getenv("KILL_BENCH_RUNS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 10;
}

fs::path program() {
  const char* other = std::getenv("KILL_BENCH_VELTO");
  return other != nullptr && *other != '\0' ? fs::path(other) : fs::path(VELTO_BINARY_DIR) / "velto";
}

// Whether the WAV at `p` is whole: the data size its header states is all
// there, and there is some.
bool whole_wav(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char h[44] = {};
  if (!in.read(h, sizeof h)) return false;
  const auto u32 = [&](int at) {
    return std::uint32_t(static_cast<unsigned char>(h[at])) | std::uint32_t(static_cast<unsigned char>(h[at + 1])) << 8 |
           std::uint32_t(static_cast<unsigned char>(h[at + 2])) << 16 |
           std::uint32_t(static_cast<unsigned char>(h[at + 3])) << 24;
  };
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return !ec && std::string_view(h, 4) == "RIFF" && u32(40) > 0 && size == 44 + std::uintmax_t{u32(40)};
}

// A duration as the program logs it ("812.345678ms", "1.203456789s",
// "950.1µs") in milliseconds; negative when it cannot be read.
double log_duration_ms(const std::string& text) {
  static const std::regex kDuration(R"(^([0-9.]+)(ns|µs|us|ms|s))");
  std::smatch m;
  if (!std::regex_search(text, m, kDuration)) return -1;
  const double v = std::stod(m[1]);
  const std::string unit = m[2];
  if (unit == "s") return v * 1000;
  if (unit == "ms") return v;
  if (unit == "ns") return v / 1e6;
  return v / 1000;
}

// The duration that follows `what` in the `index`th line that holds it.
double logged_ms(const std::string& log, const std::string& what, std::size_t index) {
  std::size_t at = std::string::npos;
  for (std::size_t i = 0; i <= index; ++i) {
    at = log.find(what, at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos) return -1;
  }
  return log_duration_ms(log.substr(at + what.size(), 32));
}

struct Rig {
  std::unique_ptr<test::DesktopSession> desktop;
  test::TempDir home{"kill-after-stop-bench"};
  test::TempDir pulse{"kill-after-stop-pulse"};
  std::unique_ptr<pt::LiveMicrophone> mic;
  int velto = -1;

  std::string log() const { return test::program_log(home.path()); }
  fs::path recordings() const { return test::program_data_dir(home.path()) / "recordings"; }

  std::expected<void, std::string> start() {
    auto d = test::DesktopSession::start();
    if (!d) return std::unexpected(d.error());
    desktop = std::move(*d);
    desktop->apply_to_environment();
    const std::string script = std::string(VELTO_SOURCE_DIR) + "/tests/pulse/pulse_fixture.sh";
    int status = 0;
    pt::run("sh '" + script + "' start '" + pulse.path().string() + "'", &status);
    if (status != 0) return std::unexpected(std::string("the PulseAudio daemon did not start"));
    ::setenv("PULSE_SERVER", ("unix:" + (pulse.path() / "native").string()).c_str(), 1);
    test::use_dictation_home(home.path());
    mic = std::make_unique<pt::LiveMicrophone>((pulse.path() / "run" / "pipe").string());
    return launch();
  }

  // Starts the program and waits until it is ready for a dictation. The
  // logs of the run before go first (the program moves a full log aside
  // and drops the oldest, which would make lines seem to disappear).
  std::expected<void, std::string> launch() {
    std::error_code ec;
    for (fs::directory_iterator it(test::program_data_dir(home.path()) / "logs", ec), end; !ec && it != end;
         it.increment(ec))
      fs::remove(it->path(), ec);
    const std::size_t before = count(log(), kShortcuts);
    velto = desktop->spawn({program().string()});
    if (velto <= 0) return std::unexpected(std::string("velto did not start"));
    if (!eventually([&] { return count(log(), kShortcuts) > before; }, 90s))
      return std::unexpected(std::string("velto did not register its shortcuts"));
    return {};
  }

  bool toggle() { return desktop->run({program().string(), "--toggle-transcription"}, 20s).exit_code == 0; }

  // Records `phrase` up to the point where the stop is to be sent.
  std::expected<void, std::string> record(const std::string& phrase) {
    const std::size_t ready = count(log(), kReady);
    if (!toggle()) return std::unexpected(std::string("the start was not handed on"));
    if (!eventually([&] { return count(log(), kReady) > ready; }, 30s))
      return std::unexpected(std::string("the recording did not start"));
    auto speech = pt::make_speech(home.path().string(), phrase, 16000).pipe_48k_stereo;
    mic->say(pt::in_silence(speech, 0.3, 0.5));
    if (!mic->wait_said(60s)) return std::unexpected(std::string("the microphone was not fed"));
    return {};
  }

  std::vector<fs::path> whole_recordings() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(recordings(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".wav" && whole_wav(it->path())) out.push_back(it->path());
    return out;
  }

  ~Rig() {
    if (desktop && velto > 0) desktop->stop(velto, 10s);
    mic.reset();
    desktop.reset();
    pt::run("sh '" + std::string(VELTO_SOURCE_DIR) + "/tests/pulse/pulse_fixture.sh' stop '" + pulse.path().string() +
            "'");
  }
};

void BM_RecordingOnDiskAfterStop(benchmark::State& state) {
  Rig rig;
  if (auto r = rig.start(); !r) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  std::vector<double> window, stop_step, to_samples, write;
  for (auto _ : state) {
    for (int i = 0; i < runs(); ++i) {
      if (auto r = rig.record(kPhrases[static_cast<std::size_t>(i) % kPhrases.size()]); !r) {
        state.SkipWithError(r.error().c_str());
        return;
      }
      const std::string before = rig.log();
      const std::size_t stops = count(before, "TranscribeAction::stop completed in ");
      const std::size_t samples = count(before, "Recording stopped and samples retrieved");
      const std::size_t files = count(before, "Recording written to");
      const std::size_t wholes = rig.whole_recordings().size();
      ::inotify_add_watch(inotify, rig.recordings().c_str(), IN_CLOSE_WRITE);
      char drain[4096];
      while (::read(inotify, drain, sizeof drain) > 0) {
      }
      if (!rig.toggle()) {
        state.SkipWithError("the stop was not handed on");
        return;
      }
      const auto stopped = Clock::now();
      std::optional<Clock::time_point> on_disk;
      const auto deadline = stopped + 30s;
      while (!on_disk && Clock::now() < deadline) {
        pollfd p{inotify, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const auto seen = Clock::now();
        while (::read(inotify, drain, sizeof drain) > 0) {
        }
        if (rig.whole_recordings().size() > wholes) on_disk = seen;
      }
      if (!on_disk) {
        state.SkipWithError("the recording did not reach the disk");
        return;
      }
      window.push_back(std::chrono::duration<double, std::milli>(*on_disk - stopped).count());
      // Where the time went, from the durations the program logs.
      eventually([&] { return count(rig.log(), kEngine) > count(before, kEngine); }, 60s);
      const std::string log = rig.log();
      if (const double ms = logged_ms(log, "TranscribeAction::stop completed in ", stops); ms >= 0)
        stop_step.push_back(ms);
      if (const double ms = logged_ms(log, "Recording stopped and samples retrieved in ", samples); ms >= 0)
        to_samples.push_back(ms);
      if (auto at = log.find("Recording written to ", 0); at != std::string::npos) {
        std::size_t n = 0;
        for (; at != std::string::npos && n < files; ++n) at = log.find("Recording written to ", at + 1);
        if (at != std::string::npos) {
          const auto in = log.find(" in ", at);
          if (in != std::string::npos) write.push_back(log_duration_ms(log.substr(in + 4, 32)));
        }
      }
    }
  }
  ::close(inotify);
  state.counters["window_median_ms"] = median(window);
  state.counters["window_max_ms"] = window.empty() ? -1 : *std::max_element(window.begin(), window.end());
  state.counters["stop_step_ms"] = median(stop_step);
  state.counters["samples_ms"] = median(to_samples);
  state.counters["write_ms"] = median(write);
  state.counters["runs"] = static_cast<double>(window.size());
}
BENCHMARK(BM_RecordingOnDiskAfterStop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KillAfterStop(benchmark::State& state) {
  Rig rig;
  if (auto r = rig.start(); !r) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  constexpr int kDelaysMs[] = {0, 5, 10, 15, 20, 30, 50, 100, 200, 300};
  int lost = 0, done = 0, lost_early = 0, lost_late = 0, latest_lost = -1;
  for (auto _ : state) {
    for (int i = 0; i < runs(); ++i) {
      if (auto r = rig.record(kPhrases[static_cast<std::size_t>(i) % kPhrases.size()]); !r) {
        const std::string log = rig.log();
        std::fprintf(stderr, "%s\n", log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
        state.SkipWithError(r.error().c_str());
        return;
      }
      const std::size_t wholes = rig.whole_recordings().size();
      if (!rig.toggle()) {
        state.SkipWithError("the stop was not handed on");
        return;
      }
      const int delay = kDelaysMs[static_cast<std::size_t>(i) % std::size(kDelaysMs)];
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      ::kill(rig.velto, SIGKILL);
      rig.desktop->stop(rig.velto);
      rig.velto = -1;
      ++done;
      const bool gone = rig.whole_recordings().size() == wholes;
      lost += gone;
      (delay < 25 ? lost_early : lost_late) += gone;
      if (gone) latest_lost = std::max(latest_lost, delay);
      std::fprintf(stderr, "-- kill %d ms after the stop: %s\n", delay, gone ? "lost" : "on the disk");
      if (gone) {
        // What there was: the recordings, and the program's last lines.
        std::error_code ec;
        for (fs::directory_iterator it(rig.recordings(), ec), end; !ec && it != end; it.increment(ec))
          std::fprintf(stderr, "   %s %ju bytes\n", it->path().filename().c_str(),
                       static_cast<std::uintmax_t>(fs::file_size(it->path(), ec)));
        const std::string log = rig.log();
        std::fprintf(stderr, "%s\n", log.substr(log.size() > 1500 ? log.size() - 1500 : 0).c_str());
      }
      if (auto r = rig.launch(); !r) {
        state.SkipWithError(r.error().c_str());
        return;
      }
    }
  }
  state.counters["lost"] = lost;
  state.counters["lost_under_25ms"] = lost_early;
  state.counters["lost_from_25ms"] = lost_late;
  state.counters["latest_lost_ms"] = latest_lost;
  state.counters["runs"] = done;
}
BENCHMARK(BM_KillAfterStop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
