// The web interface's figures, from the bundle embedded in the program and
// from WebKitGTK on a private desktop:
//   bundle      - Brotli bytes of the scripts and style sheets the main page
//                 loads before it is interactive (its script, the chunks that
//                 script imports statically, its style sheets; chunks loaded
//                 on demand are not counted), and of the overlay page's own
//                 files (document, script, style sheet) and with the shared
//                 chunk;
//   interactive - main page load to interactive (its root view rendered: the
//                 main view of a user past the first run, or with
//                 --first-run the first-run flow), timed inside the page
//                 from navigation start, over reloads;
//   overlay cpu - the web process's CPU time while the overlay shows a
//                 recording as a real one sends it: a "mic-level" event
//                 every 32 ms (compact card); and for a live-streaming
//                 model (live card, 400 x 120 window) also a
//                 "stream-text-event" every 20 ms, as the engine's partial
//                 hypothesis changes with nearly every 10 ms block of
//                 speech it is fed: the tentative words grow by one every
//                 160 ms, the last one changes with every update, and every
//                 second they are committed. The live figure is held
//                 against velto_anchor_window --bars (a page that only
//                 redraws 16 bars every 32 ms, in a window of the same
//                 size) measured in the same run, slice by slice in turn.
//   --trace     - also prints, for the last load, when each script and style
//                 sheet arrived and when each command the page called was
//                 sent and answered (ms from navigation start).
//   --overlay-breakdown - also measures the overlay hidden while levels
//                 arrive, arming with levels, and ready without levels.
// Usage: velto_ui_bench [--loads N] [--overlay-seconds S] [--first-run] [--trace]
//                       [--overlay-breakdown] [--compositing]
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "page_probes.h"
#include "platform/process/process.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "quib_cloud/init.hpp"
#include "shell/dictation_home.hpp"
#include "shell/page_shell.hpp"
#include "shell/process_tree.hpp"
#include "support/temp_dir.hpp"
#include "web_assets/web_assets.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace shell = velto::platform::shell;

namespace {

std::string text_of(const shell::AssetTable& t, std::string_view key) {
  const auto* a = t.find(key);
  if (!a) return {};
  return shell::brotli_decompress(a->brotli, a->size).value_or("");
}

// The files a page references (script src, modulepreload and stylesheet
// href) and, for scripts, the chunks they import statically.
std::set<std::string> page_closure(const shell::AssetTable& t, const std::string& page) {
  std::set<std::string> seen;
  std::vector<std::string> todo;
  const std::string html = text_of(t, page);
  static const std::regex ref(R"re((?:src|href)="(/assets/[^"]+)")re");
  for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it) todo.push_back((*it)[1]);
  static const std::regex import_(R"re((?:^|[;}\s])import\s*(?:[\w*{}\s,$]+from\s*)?"\.\/([^"]+\.js)")re");
  while (!todo.empty()) {
    const std::string key = todo.back();
    todo.pop_back();
    if (!seen.insert(key).second) continue;
    if (!key.ends_with(".js")) continue;
    const std::string js = text_of(t, key);
    for (std::sregex_iterator it(js.begin(), js.end(), import_), end; it != end; ++it)
      todo.push_back("/assets/" + std::string((*it)[1]));
  }
  return seen;
}

// What a live-streaming engine sends while the user speaks, one update per
// call: the committed text and the tentative words.
struct SpokenText {
  std::vector<std::string> words;
  std::string committed;
  std::size_t next = 0;    // first word not committed
  std::size_t shown = 0;   // tentative words shown
  int tick = 0;
  std::string payload() {
    ++tick;
    if (tick % 8 == 0) ++shown;  // a word every 160 ms
    if (tick % 50 == 0) {        // committed every second
      for (std::size_t i = 0; i < shown; ++i) committed += (committed.empty() ? "" : " ") + words[(next + i) % words.size()];
      next += shown;
      shown = 0;
    }
    std::string tentative;
    for (std::size_t i = 0; i <= shown; ++i) {
      std::string w = words[(next + i) % words.size()];
      // The word being spoken changes its spelling as the hypothesis moves.
      if (i == shown) w = w.substr(0, 1 + static_cast<std::size_t>(tick) % w.size());
      tentative += (tentative.empty() ? "" : " ") + w;
    }
    return "{\"committed\":\"" + committed + "\",\"tentative\":\"" + tentative + "\"}";
  }
};

std::size_t brotli_bytes(const shell::AssetTable& t, const std::set<std::string>& keys) {
  std::size_t n = 0;
  for (const auto& k : keys)
    if (const auto* a = t.find(k)) n += a->brotli.size();
  return n;
}

}  // namespace

using velto::test::comm;
using velto::test::cpu_seconds;

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int loads = 20;
  int overlay_seconds = 20;
  bool trace = false, breakdown = false, first_run = false, compositing = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--trace") trace = true;
    if (a == "--overlay-breakdown") breakdown = true;
    if (a == "--first-run") first_run = true;
    if (a == "--compositing") compositing = true;
    if (i + 1 >= argc) continue;
    if (a == "--loads") loads = std::stoi(argv[++i]);
    else if (a == "--overlay-seconds") overlay_seconds = std::stoi(argv[++i]);
  }

  // Bundle.
  const auto table = velto::web_assets::asset_table();
  const auto main_files = page_closure(table, "/index.html");
  std::printf("main_before_interactive_files");
  for (const auto& f : main_files) std::printf(" %s", f.c_str());
  std::printf("\nmain_before_interactive_brotli_bytes %zu\n", brotli_bytes(table, main_files));
  auto overlay_files = page_closure(table, "/src/overlay/index.html");
  std::set<std::string> overlay_own{"/src/overlay/index.html"};
  for (const auto& f : overlay_files)
    if (!main_files.contains(f)) overlay_own.insert(f);
  overlay_files.insert("/src/overlay/index.html");
  std::printf("overlay_own_brotli_bytes %zu\n", brotli_bytes(table, overlay_own));
  std::printf("overlay_with_shared_brotli_bytes %zu\n", brotli_bytes(table, overlay_files));
  std::size_t all = 0;
  for (const auto& a : table.assets) all += a.brotli.size();
  std::printf("bundle_total_brotli_bytes %zu assets %zu\n", all, table.assets.size());

  // WebKitGTK on a private desktop.
  auto desktop = velto::test::DesktopSession::start();
  if (!desktop) {
    std::fprintf(stderr, "no desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  (*desktop)->apply_to_environment();
  // A user who has finished the first run and agreed to the terms: the main
  // page opens its main view (with --first-run, the first-run flow).
  velto::test::TempDir home("ui-bench");
  if (first_run)
    velto::test::use_private_home(home.path());
  else
    velto::test::use_dictation_home(home.path());
  // The web views in the engine's compositing mode (as the program runs on a
  // desktop with a GPU) instead of the tests' software drawing.
  if (compositing) ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  auto made = velto::test::make_page_shell(home.path());
  if (!made) {
    std::fprintf(stderr, "no shell: %s\n", made.error().c_str());
    return 1;
  }
  auto gtk = made->shell;
  // The cloud client's store (where the agreed terms are kept) has its place.
  velto::quib_cloud::init(shell::AppHandle(gtk));
  // Notes the moment the main page's root view has rendered.
  gtk->add_init_script(
      "new MutationObserver((_, o) => { if (document.querySelector('[data-route]')) {"
      " window.__interactiveMs = performance.now(); o.disconnect(); } })"
      ".observe(document, { childList: true, subtree: true });");
  // The command channel's requests and answers, seen as the page's DOM events.
  if (trace)
    gtk->add_init_script(VELTO_PAGE_TRACE_SCRIPT);
  auto make_window = [&](const std::string& label, const std::string& url) {
    shell::WindowSpec w;
    w.label = label;
    w.url = url;
    w.title = label;
    w.width = label == "main" ? 720 : 266;
    w.height = label == "main" ? 600 : 50;
    w.transparent = label != "main";
    (void)gtk->create_window(w);
  };
  auto web_processes = [] {
    std::set<pid_t> out;
    for (pid_t k : velto::test::descendants_of(::getpid()))
      if (comm(k).starts_with("WebKitWebProces")) out.insert(k);
    return out;
  };
  gtk->run([&] {
    // The overlay first, alone, so that its web process is known.
    make_window("recording_overlay", "src/overlay/index.html");
    std::thread([&] {
      auto eval = [&](const std::string& label, const std::string& body) {
        auto p = std::make_shared<std::promise<std::string>>();
        auto f = p->get_future();
        gtk->call_page_function(label, body, [p](auto r) { p->set_value(r ? *r : r.error()); });
        return f.wait_for(20s) == std::future_status::ready ? f.get() : std::string("timeout");
      };
      auto wait_interactive = [&] {
        const auto until = Clock::now() + 30s;
        std::string v;
        while (Clock::now() < until && ((v = eval("main", "return window.__interactiveMs ?? null;")) == "null" || v == "timeout"))
          std::this_thread::sleep_for(20ms);
        return v;
      };
      for (int i = 0; i < 300 && eval("recording_overlay", "return document.readyState;") != "\"complete\""; ++i)
        std::this_thread::sleep_for(50ms);
      const std::set<pid_t> overlay_web = web_processes();
      gtk->post([&] { make_window("main", "/"); });
      // The first load fills WebKit's caches; it is not counted.
      wait_interactive();
      std::vector<double> ms;
      for (int i = 0; i < loads; ++i) {
        eval("main", "setTimeout(() => location.reload(), 0); return true;");
        std::this_thread::sleep_for(100ms);
        const std::string v = wait_interactive();
        if (v != "null" && v != "timeout") ms.push_back(std::stod(v));
      }
      if (trace)
        std::printf("trace %s\n",
                    eval("main",
                         "const r = performance.getEntriesByType('resource').map((e) =>"
                         " [e.fetchStart, e.responseEnd, e.name.replace(location.origin, '')]);"
                         "return JSON.stringify({ resources: r, calls: window.__trace,"
                         " interactive: window.__interactiveMs });")
                        .c_str());
      std::sort(ms.begin(), ms.end());
      if (!ms.empty())
        std::printf("main_load_to_interactive_ms_median %.1f min %.1f max %.1f loads %zu (%s)\n", ms[ms.size() / 2],
                    ms.front(), ms.back(), ms.size(), first_run ? "first-run flow" : "main view");

      // The overlay: its web process's CPU (and the main page's and this
      // shell process's) over a stretch of wall time, with or without a
      // "mic-level" event every 32 ms.
      std::set<pid_t> other_web;
      for (pid_t k : web_processes())
        if (!overlay_web.contains(k)) other_web.insert(k);
      auto cpu_of = [](const std::set<pid_t>& pids) {
        double s = 0;
        for (pid_t k : pids) s += cpu_seconds(k);
        return s;
      };
      std::printf("overlay_web_process_ids");
      for (pid_t k : overlay_web) std::printf(" %d", k);
      std::printf("\n");
      // Sends what a recording sends for `seconds`: levels every 32 ms, and
      // with `text` the live text every 20 ms; the overlay's web process's
      // CPU share over that time.
      SpokenText spoken{{"the", "weather", "today", "is", "sunny", "with", "a", "light", "breeze", "from", "the",
                         "west", "and", "temperatures", "will", "reach", "about", "twenty", "degrees"}};
      auto measure = [&](const char* name, double seconds, bool levels, bool text = false) {
        const double o0 = cpu_of(overlay_web), m0 = cpu_of(other_web), s0 = cpu_seconds(::getpid());
        const auto t0 = Clock::now();
        const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        auto next_level = t0, next_text = t0;
        for (int tick = 0; Clock::now() < end;) {
          if (levels && Clock::now() >= next_level) {
            std::string l = "[";
            for (int b = 0; b < 16; ++b)
              l += (b ? "," : "") + std::to_string(0.5 + 0.45 * std::sin(tick * 0.3 + b * 0.7));
            gtk->emit_to("recording_overlay", "mic-level", l + "]");
            ++tick;
            next_level += 32ms;
          }
          if (text && Clock::now() >= next_text) {
            gtk->emit_to("recording_overlay", "stream-text-event", spoken.payload());
            next_text += 20ms;
          }
          std::this_thread::sleep_until(std::min(levels ? next_level : end, text ? next_text : end));
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        auto share = [&](double c0, double c1) { return 100.0 * (c1 - c0) / wall; };
        const double overlay = share(o0, cpu_of(overlay_web));
        std::printf("%s_web_cpu_percent_of_one_core %.2f over %.1f s (main page %.2f, shell process %.2f)\n", name,
                    overlay, wall, share(m0, cpu_of(other_web)), share(s0, cpu_seconds(::getpid())));
        return overlay;
      };
      // The anchor: its web process's CPU share over `seconds`, after two
      // seconds of running.
      auto measure_bars = [&](double seconds) -> double {
        velto::platform::process::SpawnOptions o;
        o.program = VELTO_ANCHOR_WINDOW;
        o.args = {"--bars"};
        o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
        o.null_unpiped = true;
        o.own_process_group = true;
        auto child = velto::platform::process::Child::spawn(o);
        if (!child) return -1;
        std::set<pid_t> web;
        for (int i = 0; i < 200 && web.empty(); ++i) {
          std::this_thread::sleep_for(50ms);
          for (pid_t k : velto::test::descendants_of(child->pid()))
            if (comm(k).starts_with("WebKitWebProces")) web.insert(k);
        }
        std::this_thread::sleep_for(2s);
        const double c0 = cpu_of(web);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double share =
            100.0 * (cpu_of(web) - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
        ::kill(-child->pid(), SIGKILL);
        (void)child->wait();
        std::printf("anchor_bars_web_cpu_percent_of_one_core %.2f over %.1f s\n", share, seconds);
        return share;
      };
      if (breakdown) measure("overlay_hidden_quiet", overlay_seconds / 2.0, false);
      if (breakdown) measure("overlay_hidden_with_levels", overlay_seconds / 2.0, true);
      for (int i = 0; i < 50 && eval("recording_overlay", "return !!document.querySelector('.ov-card');") != "true"; ++i) {
        gtk->emit_to("recording_overlay", "show-overlay", "\"recording\"");
        std::this_thread::sleep_for(100ms);
      }
      if (breakdown) measure("overlay_arming_with_levels", overlay_seconds / 2.0, true);
      gtk->emit_to("recording_overlay", "recording-ready", "null");
      if (breakdown) measure("overlay_ready_quiet", overlay_seconds / 2.0, false);
      measure("overlay_recording", overlay_seconds, true);

      // A live-streaming model's recording, in the live layout's window,
      // against the anchor's bars, in turns.
      gtk->post([&] { (void)gtk->set_window_size("recording_overlay", 400, 120); });
      gtk->emit_to("recording_overlay", "hide-overlay", "null");
      std::this_thread::sleep_for(500ms);
      for (int i = 0; i < 50 && eval("recording_overlay", "return !!document.querySelector('.ov-live');") != "true"; ++i) {
        gtk->emit_to("recording_overlay", "show-overlay", "\"streaming\"");
        std::this_thread::sleep_for(100ms);
      }
      gtk->emit_to("recording_overlay", "recording-ready", "null");
      std::vector<double> ratios;
      const int turns = 3;
      for (int turn = 0; turn < turns; ++turn) {
        double live = 0, bars = 0;
        if (turn % 2 == 0) {
          bars = measure_bars(overlay_seconds / static_cast<double>(turns));
          live = measure("overlay_recording_live_text", overlay_seconds / static_cast<double>(turns), true, true);
        } else {
          live = measure("overlay_recording_live_text", overlay_seconds / static_cast<double>(turns), true, true);
          bars = measure_bars(overlay_seconds / static_cast<double>(turns));
        }
        if (bars > 0) ratios.push_back(live / bars);
      }
      std::sort(ratios.begin(), ratios.end());
      double load[1] = {0};
      if (!ratios.empty())
        std::printf("overlay_live_text_to_anchor_bars_ratio median %.2f (min %.2f max %.2f, %zu turns, load %.2f)\n",
                    ratios[ratios.size() / 2], ratios.front(), ratios.back(), ratios.size(),
                    getloadavg(load, 1) == 1 ? load[0] : -1.0);
      gtk->request_exit(0);
    }).detach();
  });
  return 0;
}
