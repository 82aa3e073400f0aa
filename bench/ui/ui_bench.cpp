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
//                 recording with a "mic-level" event every 32 ms.
//   --trace     - also prints, for the last load, when each script and style
//                 sheet arrived and when each command the page called was
//                 sent and answered (ms from navigation start).
//   --overlay-breakdown - also measures the overlay hidden while levels
//                 arrive, arming with levels, and ready without levels.
// Usage: velto_ui_bench [--loads N] [--overlay-seconds S] [--first-run] [--trace]
//                       [--overlay-breakdown]
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/desktop_session.hpp"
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
    gtk->add_init_script(
        "window.__trace = []; const names = new Map();"
        "document.addEventListener('velto-bridge-invoke', (e) => { const m = JSON.parse(e.detail);"
        " names.set(m.id, m.cmd); window.__trace.push([performance.now(), 'call ' + m.cmd]); });"
        "document.addEventListener('velto-bridge-reply', (e) => { const m = JSON.parse(e.detail);"
        " window.__trace.push([performance.now(), 'answer ' + names.get(m.id)]); });"
        "document.addEventListener('DOMContentLoaded', () => window.__trace.push([performance.now(), 'DOMContentLoaded']));"
        "new MutationObserver((_, o) => { const r = document.getElementById('root');"
        " if (r && r.firstChild) { window.__trace.push([performance.now(), 'first render']); o.disconnect(); } })"
        ".observe(document, { childList: true, subtree: true });"
        "let last = performance.now(); const beat = setInterval(() => { const now = performance.now();"
        " if (now - last > 30) window.__trace.push([now, 'page thread busy ' + Math.round(now - last) + ' ms']);"
        " last = now; if (now > 2000) clearInterval(beat); }, 5);");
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
      auto measure = [&](const char* name, double seconds, bool levels) {
        const double o0 = cpu_of(overlay_web), m0 = cpu_of(other_web), s0 = cpu_seconds(::getpid());
        const auto t0 = Clock::now();
        for (int tick = 0; Clock::now() - t0 < std::chrono::duration<double>(seconds); ++tick) {
          if (levels) {
            std::string l = "[";
            for (int b = 0; b < 16; ++b)
              l += (b ? "," : "") + std::to_string(0.5 + 0.45 * std::sin(tick * 0.3 + b * 0.7));
            gtk->emit_to("recording_overlay", "mic-level", l + "]");
          }
          std::this_thread::sleep_until(t0 + (tick + 1) * 32ms);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        auto share = [&](double c0, double c1) { return 100.0 * (c1 - c0) / wall; };
        std::printf("%s_web_cpu_percent_of_one_core %.2f over %.1f s (main page %.2f, shell process %.2f)\n", name,
                    share(o0, cpu_of(overlay_web)), wall, share(m0, cpu_of(other_web)),
                    share(s0, cpu_seconds(::getpid())));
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
      gtk->request_exit(0);
    }).detach();
  });
  return 0;
}
