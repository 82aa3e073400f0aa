// A long recording played from the history page, in WebKitGTK on a private
// desktop with the program's command router, history manager and asset
// scope: how long the page's commands take to be answered meanwhile.
//   idle     - a trivial command ("is_laptop") called from the page one
//              after the other, 20 ms apart, before anything plays;
//   loading  - the same calls from the press on Play until the recording
//              plays (its position slider passes one second);
//   playing  - the same calls over the first seconds of playing.
// Each call is timed inside the page, from the call to its answer; the
// figures are the median, the 95th percentile and the largest per phase.
// Also printed: the time from Play to playing and the largest resident
// memory of this process and of its web processes meanwhile.
// The recording is a 16 kHz mono 16-bit WAV of silence (a sparse file) of
// the given size; a private PulseAudio daemon with a null sink plays it.
// When it does not play within --play-bound seconds, "loading" runs to the
// bound and "playing" is empty.
// Usage: velto_ui_playback_bench [--megabytes N] [--idle-seconds S] [--play-seconds S] [--play-bound S]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "bench/history/history_fill.hpp"
#include "desktop/desktop_session.hpp"
#include "managers/history/manager.hpp"
#include "quib_cloud/runtime.hpp"
#include "shell/dictation_home.hpp"
#include "shell/page_calls.hpp"
#include "shell/page_shell.hpp"
#include "shell/process_tree.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace shell = velto::platform::shell;
namespace fs = std::filesystem;

namespace {

// A WAV header for `data_bytes` of 16 kHz mono 16-bit samples, followed by
// that many zero bytes (not written: the file is sparse).
bool write_silent_wav(const fs::path& path, std::uint32_t data_bytes) {
  auto le32 = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto le16 = [](std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
  };
  std::string h = "RIFF";
  le32(h, 36 + data_bytes);
  h += "WAVEfmt ";
  le32(h, 16);
  le16(h, 1);  // PCM
  le16(h, 1);  // mono
  le32(h, 16000);
  le32(h, 32000);
  le16(h, 2);
  le16(h, 16);
  h += "data";
  le32(h, data_bytes);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, h.data(), h.size()) == static_cast<ssize_t>(h.size()) &&
                  ::ftruncate(fd, static_cast<off_t>(h.size() + data_bytes)) == 0;
  ::close(fd);
  return ok;
}

// Calls "is_laptop" one after the other, 20 ms apart, until stopped; each
// sample is [start, reply time] in the page's milliseconds.
constexpr const char* kProbe = R"js(
window.__probe = { samples: [], stop: false };
(async () => {
  const p = window.__probe;
  while (!p.stop) {
    const t0 = performance.now();
    try { await window.__VELTO__.invoke('is_laptop'); } catch (e) {}
    p.samples.push([t0, performance.now() - t0]);
    await new Promise((r) => setTimeout(r, 20));
  }
})();
return true;
)js";

std::optional<double> number(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

void print(const char* phase, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%s_reply_ms no calls\n", phase);
    return;
  }
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("%s_reply_ms median %.1f p95 %.1f max %.1f calls %zu\n", phase, at(0.5), at(0.95), ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  long megabytes = 500;
  int idle_seconds = 5, play_seconds = 5, play_bound = 900;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--megabytes") megabytes = std::stol(argv[i + 1]);
    if (a == "--idle-seconds") idle_seconds = std::stoi(argv[i + 1]);
    if (a == "--play-seconds") play_seconds = std::stoi(argv[i + 1]);
    if (a == "--play-bound") play_bound = std::stoi(argv[i + 1]);
  }
  if (megabytes < 1 || megabytes > 4000) {
    std::fprintf(stderr, "--megabytes must be 1 to 4000\n");
    return 2;
  }

  auto desktop = velto::test::DesktopSession::start();
  if (!desktop) {
    std::fprintf(stderr, "no desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  (*desktop)->apply_to_environment();
  velto::test::TempDir home("ui-playback-bench");
  velto::test::TempDir pulse("ui-playback-pulse");
  const std::string fixture = std::string(VELTO_SOURCE_DIR) + "/tests/pulse/pulse_fixture.sh";
  if (std::system(("sh '" + fixture + "' start '" + pulse.path().string() + "'").c_str()) != 0) {
    std::fprintf(stderr, "no PulseAudio daemon\n");
    return 1;
  }
  ::setenv("PULSE_SERVER", ("unix:" + (pulse.path() / "native").string()).c_str(), 1);
  struct StopPulse {
    std::string cmd;
    ~StopPulse() { (void)std::system(cmd.c_str()); }
  } stop_pulse{"sh '" + fixture + "' stop '" + pulse.path().string() + "'"};

  // A user who finished onboarding and agreed to the terms: the main view
  // opens.
  velto::test::use_dictation_home(home.path());
  velto::settings::update([](velto::settings::AppSettings& s) {
    s.theme = velto::Theme::Light;
    s.app_language = "en";
  });
  auto history = velto::history::HistoryManager::create({.data_dir = home.path() / "data",
                                                         .events = velto::ipc::callback_emitter(nullptr),
                                                         .settings = [] { return velto::settings::AppSettings{}; }});
  if (!history || !velto::bench::fill_history((*history)->database_path(), 1)) {
    std::fprintf(stderr, "no history database\n");
    return 1;
  }
  const auto data_bytes = static_cast<std::uint32_t>(megabytes * 1024 * 1024 - 44);
  if (!write_silent_wav((*history)->recordings_dir() / "velto-0.wav", data_bytes)) {
    std::fprintf(stderr, "cannot write the recording\n");
    return 1;
  }
  std::printf("recording_bytes %ld seconds %.0f\n", megabytes * 1024 * 1024, data_bytes / 32000.0);

  auto made = velto::test::make_page_shell(home.path());
  if (!made) {
    std::fprintf(stderr, "no shell: %s\n", made.error().c_str());
    return 1;
  }
  auto gtk = made->shell;
  gtk->state().manage(*history);
  if (!gtk->asset_scope().allow_directory((*history)->recordings_dir())) return 1;
  velto::quib_cloud::set_app(shell::AppHandle(gtk));

  int status = 0;
  gtk->run([&] {
    shell::WindowSpec w;
    w.label = "main";
    w.url = "/";
    w.title = "main";
    w.width = 720;
    w.height = 600;
    (void)gtk->create_window(w);
    std::thread([&] {
      // The main loop may be held up for minutes while a recording loads.
      auto eval = [&](const std::string& body) {
        auto r = velto::test::run_in_page(*gtk, "main", body, 900s);
        return r ? *r : std::string("timeout");
      };
      auto wait_for = [&](const std::string& expr, std::chrono::seconds limit) {
        const auto until = Clock::now() + limit;
        std::string v;
        while (Clock::now() < until && ((v = eval("return " + expr + ";")) == "null" || v == "timeout" || v == "false"))
          std::this_thread::sleep_for(20ms);
        return v;
      };
      auto fail = [&](const std::string& what) {
        std::fprintf(stderr, "%s\n", what.c_str());
        status = 1;
        gtk->request_exit(1);
      };
      if (wait_for("!!document.querySelector('[data-route=\"done\"] .sidebar-row')", 60s) != "true")
        return fail("the main view did not open");
      eval("document.querySelectorAll('.sidebar-row')[2].click(); return true;");
      if (wait_for("!!document.querySelector('.history-row[data-entry] .player-button')", 30s) != "true")
        return fail("the history page did not list the recording");

      // The largest resident memory of this process and of its web
      // processes, sampled while the figures are taken.
      std::atomic<bool> sampling{true};
      long own_peak = 0, web_peak = 0;
      std::thread sampler([&] {
        while (sampling) {
          own_peak = std::max(own_peak, velto::test::rss_kib(::getpid()));
          long web = 0;
          for (pid_t k : velto::test::descendants_of(::getpid()))
            if (velto::test::comm(k).starts_with("WebKitWebProces")) web += velto::test::rss_kib(k);
          web_peak = std::max(web_peak, web);
          std::this_thread::sleep_for(100ms);
        }
      });

      eval(kProbe);
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      const std::string play_at = eval(
          "const t = performance.now(); document.querySelector('.history-row[data-entry] .player-button').click();"
          " return t;");
      const auto played = Clock::now();
      std::string playing =
          wait_for("(() => { const s = document.querySelector('.history-row[data-entry] .player-slider');"
                   " return s && Number(s.value) > 1 ? performance.now() : null; })()",
                   std::chrono::seconds(play_bound));
      const double to_playing_s = std::chrono::duration<double>(Clock::now() - played).count();
      const bool played_in_time = playing != "null" && playing != "timeout";
      if (played_in_time)
        std::this_thread::sleep_for(std::chrono::seconds(play_seconds));
      else
        playing = eval("return performance.now();");
      const std::string samples = eval("window.__probe.stop = true; return window.__probe.samples;");
      sampling = false;
      sampler.join();

      const auto t_play = number(play_at), t_playing = number(playing);
      if (!t_play || !t_playing) return fail("no page times: " + play_at + ", " + playing);
      std::vector<double> idle, loading, during;
      std::istringstream in(samples);
      char c = 0;
      double t = 0, ms = 0;
      in >> c;  // [
      while (in >> c && c == '[' && in >> t >> c >> ms >> c) {
        (t < *t_play ? idle : t < *t_playing ? loading : during).push_back(ms);
        in >> c;  // , or ]
        if (c == ']') break;
      }
      print("idle", idle);
      print("loading", loading);
      print("playing", during);
      if (played_in_time)
        std::printf("play_to_playing_s %.1f (position past 1 s)\n", to_playing_s);
      else
        std::printf("play_to_playing_s more than %d (did not play within the bound)\n", play_bound);
      std::printf("peak_rss_kib native %ld web %ld\n", own_peak, web_peak);
      if (!played_in_time) status = 1;
      gtk->request_exit(0);
    }).detach();
  });
  return status;
}
