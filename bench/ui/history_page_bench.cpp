// The history page's figures in WebKitGTK on a private desktop, with the
// program's command router and a history database of 100,000 dictations:
//   first screen - from the click on "History" in the sidebar to the first
//                  page of rows painted (the page asks for 30 entries);
//   next page    - from scrolling the list to its end to the next 30 rows
//                  painted;
//   page call    - of that, the command for the next 30 entries alone,
//                  from the page to the native side and back.
// "Painted" is the second animation frame after the rows are in the
// document. Each figure is timed inside the page over repeated visits
// (leaving the page drops its list) and printed as median, min and max.
//
// With --to-end (a history of 10,000 by default), the cost of a long list
// instead: the web process's memory on the home page, then the history
// page scrolled to its end page by page as a user does (the time that takes,
// each step from the scroll to the next entries loaded), the web process's
// memory there, the elements the page then holds, and how long a command
// then takes from the page and back.
// The list's end is given up after --minutes (default 60); the figures are
// then printed for the entries loaded by that time.
// Usage: velto_ui_history_bench [--visits N] [--entries N] [--to-end] [--minutes M]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "bench/history/history_fill.hpp"
#include "desktop/desktop_session.hpp"
#include "shell/process_tree.hpp"
#include "managers/history/manager.hpp"
#include "quib_cloud/runtime.hpp"
#include "shell/dictation_home.hpp"
#include "shell/page_calls.hpp"
#include "shell/page_shell.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace shell = velto::platform::shell;
namespace fs = std::filesystem;

namespace {

// One visit: Home, then History (timed to painted rows), then the list's
// end (timed to the next rows painted). Leaves [first, next] in
// window.__visit.
constexpr const char* kVisit = R"js(
window.__visit = null;
// The rows in the document; the entries loaded: the rows, or the position
// of the last row drawn when the list draws only those in sight.
const rows = () => document.querySelectorAll('.history-row[data-entry]').length;
const loaded = () => {
  let n = rows();
  for (const r of document.querySelectorAll('.history-row[data-entry]'))
    n = Math.max(n, Number(r.getAttribute('aria-posinset')) || 0);
  return n;
};
const until = (pred) => new Promise((done) => {
  if (pred()) return done();
  const o = new MutationObserver(() => { if (pred()) { o.disconnect(); done(); } });
  o.observe(document.body, { childList: true, subtree: true });
});
const painted = () => new Promise((done) =>
  requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now()))));
(async () => {
  const [home, , history] = document.querySelectorAll('.sidebar-row');
  home.click();
  await until(() => !document.querySelector('.history-page'));
  await painted();
  const t0 = performance.now();
  history.click();
  await until(() => rows() > 0);
  const t1 = await painted();
  const t2 = performance.now();
  document.querySelector('.history-sentinel').scrollIntoView();
  await until(() => loaded() > 30);
  const t3 = await painted();
  window.__visit = [t1 - t0, t3 - t2];
})();
return true;
)js";

// The list's end, page by page: the sentinel after the last row is
// scrolled into view, then the step waits for the next page (30 entries)
// to be drawn: more rows in the document, or, when the list draws only the
// rows in sight, a row past those loaded before. Progress in
// window.__toEnd.
constexpr const char* kToEnd = R"js(
const total = %d;
window.__toEnd = { loaded: 0, steps: [], done: false, failed: null };
const loaded = () => {
  let n = 0;
  for (const r of document.querySelectorAll('.history-row[data-entry]'))
    n = Math.max(n, Number(r.getAttribute('aria-posinset')) || 0);
  return Math.max(n, document.querySelectorAll('.history-row[data-entry]').length);
};
const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
(async () => {
  const [, , history] = document.querySelectorAll('.sidebar-row');
  history.click();
  while (loaded() === 0) await frame();
  let have = Math.min(total, 30);
  while (have < total) {
    const before = have;
    const t0 = performance.now();
    document.querySelector('.history-sentinel').scrollIntoView();
    while (loaded() <= before) {
      if (performance.now() - t0 > 120000) { window.__toEnd.failed = 'stuck at ' + before; return; }
      await frame();
    }
    window.__toEnd.steps.push(performance.now() - t0);
    have = Math.min(total, have + 30);
    window.__toEnd.loaded = have;
  }
  window.__toEnd.done = true;
})();
return true;
)js";

// The web process of this program's views (WebKit names it so), if any.
pid_t web_process() {
  for (pid_t p : velto::test::descendants_of(::getpid()))
    if (velto::test::comm(p).starts_with("WebKitWebProces")) return p;
  return 0;
}

// Resident and private (unshared) memory of a process, in MiB.
std::pair<double, double> memory_mib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long rss = 0, priv = 0;
  for (std::string line; std::getline(f, line);) {
    const bool is_rss = line.rfind("Rss:", 0) == 0, is_private = line.rfind("Private_", 0) == 0;
    if (!is_rss && !is_private) continue;
    std::istringstream in(line.substr(line.find(':') + 1));
    long kib = 0;
    in >> kib;
    (is_rss ? rss : priv) += kib;
  }
  return {rss / 1024.0, priv / 1024.0};
}

void print(const char* name, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%s no figures\n", name);
    return;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s_ms_median %.1f min %.1f max %.1f visits %zu\n", name, ms[ms.size() / 2], ms.front(), ms.back(),
              ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int visits = 20;
  int entries = -1;
  bool to_end = false;
  int minutes = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--to-end") to_end = true;
    if (i + 1 >= argc) continue;
    if (a == "--visits") visits = std::stoi(argv[++i]);
    else if (a == "--entries") entries = std::stoi(argv[++i]);
    else if (a == "--minutes") minutes = std::stoi(argv[++i]);
  }
  if (entries < 0) entries = to_end ? 10000 : 100000;

  auto desktop = velto::test::DesktopSession::start();
  if (!desktop) {
    std::fprintf(stderr, "no desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  (*desktop)->apply_to_environment();
  velto::test::TempDir home("ui-history-bench");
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
  if (!history || !velto::bench::fill_history((*history)->database_path(), entries)) {
    std::fprintf(stderr, "no history database\n");
    return 1;
  }

  auto made = velto::test::make_page_shell(home.path());
  if (!made) {
    std::fprintf(stderr, "no shell: %s\n", made.error().c_str());
    return 1;
  }
  auto gtk = made->shell;
  gtk->state().manage(*history);
  // The consent record is read from the program's folder of this shell.
  velto::quib_cloud::set_app(shell::AppHandle(gtk));

  gtk->run([&] {
    shell::WindowSpec w;
    w.label = "main";
    w.url = "/";
    w.title = "main";
    w.width = 720;
    w.height = 600;
    (void)gtk->create_window(w);
    std::thread([&] {
      auto eval = [&](const std::string& body) {
        auto r = velto::test::run_in_page(*gtk, "main", body, 20s);
        return r ? *r : std::string("timeout");
      };
      auto wait_for = [&](const std::string& expr, std::chrono::seconds limit) {
        const auto until = Clock::now() + limit;
        std::string v;
        while (Clock::now() < until && ((v = eval("return " + expr + ";")) == "null" || v == "timeout" || v == "false"))
          std::this_thread::sleep_for(20ms);
        return v;
      };
      if (wait_for("!!document.querySelector('[data-route=\"done\"] .sidebar-row')", 60s) != "true") {
        std::fprintf(stderr, "the main view did not open: %s\n",
                     eval("return document.querySelector('[data-route]')?.dataset.route ?? document.body.innerHTML.slice(0, 200);").c_str());
        gtk->request_exit(1);
        return;
      }
      if (to_end) {
        // The home page, settled.
        std::this_thread::sleep_for(3s);
        const pid_t web = web_process();
        const auto home_mem = memory_mib(web);
        std::printf("history_entries %d\n", entries);
        std::printf("web_process_home_mib rss %.1f private %.1f\n", home_mem.first, home_mem.second);
        char script[4096];
        std::snprintf(script, sizeof script, kToEnd, entries);
        eval(script);
        const auto t0 = Clock::now();
        std::string state;
        long last = -1;
        while (Clock::now() - t0 < std::chrono::minutes(minutes)) {
          state = eval("const s = window.__toEnd; return s.done ? 'done' : s.failed ? 'failed ' + s.failed : String(s.loaded);");
          if (state == "\"done\"" || state.starts_with("\"failed")) break;
          // Progress every 1,000 entries, with the web process's memory.
          try {
            const long n = std::stol(state.substr(1));
            if (n / 1000 != last / 1000) {
              const auto m = memory_mib(web);
              std::printf("  %ld entries loaded after %.0f s: web process rss %.1f private %.1f MiB\n", n,
                          std::chrono::duration<double>(Clock::now() - t0).count(), m.first, m.second);
            }
            last = n;
          } catch (...) {
          }
          std::this_thread::sleep_for(250ms);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        if (state != "\"done\"") {
          // The page may be too busy to answer: its progress as last read.
          std::printf("history_to_end did not reach the end: %ld entries loaded after %.0f s (%s)\n", last, seconds,
                      state.c_str());
          std::printf("page there: %s\n", eval("const m = document.querySelector('main.content'); const s = document.querySelector('.history-sentinel').getBoundingClientRect();"
            " return JSON.stringify({st: m.scrollTop, sh: m.scrollHeight, ch: m.clientHeight, sent: [s.top, s.bottom], rows: [...document.querySelectorAll('.history-row[data-entry]')].map(r => r.getAttribute('aria-posinset')), gaps: [...document.querySelectorAll('.history-gap')].map(g => g.style.height), busy: document.querySelector('.history-feed').getAttribute('aria-busy')});").c_str());
          const auto m = memory_mib(web);
          std::printf("web_process_there_mib rss %.1f private %.1f (growth rss %.1f private %.1f)\n", m.first,
                      m.second, m.first - home_mem.first, m.second - home_mem.second);
          gtk->request_exit(1);
          return;
        }
        std::vector<double> steps;
        std::istringstream in(eval("return window.__toEnd.steps.join(' ');"));
        in.ignore(1);
        for (double v; in >> v;) steps.push_back(v);
        std::printf("history_to_end_s %.1f steps %zu\n", seconds, steps.size());
        print("history_to_end_step", steps);
        std::this_thread::sleep_for(3s);
        const auto end_mem = memory_mib(web);
        std::printf("web_process_at_end_mib rss %.1f private %.1f (growth rss %.1f private %.1f)\n", end_mem.first,
                    end_mem.second, end_mem.first - home_mem.first, end_mem.second - home_mem.second);
        std::printf("page_at_end rows %s elements %s\n",
                    eval("return document.querySelectorAll('.history-row[data-entry]').length;").c_str(),
                    eval("return document.getElementsByTagName('*').length;").c_str());
        std::vector<double> call;
        for (int i = 0; i < visits; ++i) {
          const std::string v = eval(
              "const t0 = performance.now(); await window.__VELTO__.invoke('get_history_entries',"
              " {cursor: " + std::to_string(30 * (i + 1)) + ", limit: 30}); return performance.now() - t0;");
          try {
            call.push_back(std::stod(v));
          } catch (...) {
            std::fprintf(stderr, "call: %s\n", v.c_str());
          }
        }
        print("history_page_call_at_end", call);
        gtk->request_exit(0);
        return;
      }
      std::vector<double> first, next;
      // The first visit fills WebKit's caches; it is not counted.
      for (int i = 0; i <= visits; ++i) {
        eval(kVisit);
        const std::string v = wait_for("window.__visit", 30s);
        double a = 0, b = 0;
        char comma = 0;
        std::istringstream in(v.substr(v.empty() ? 0 : 1));
        if (!(in >> a >> comma >> b)) {
          std::fprintf(stderr, "visit %d: %s\n", i, v.c_str());
          continue;
        }
        if (i == 0) continue;
        first.push_back(a);
        next.push_back(b);
      }
      // The command's own share of the next page: the call for 30 entries
      // by the id cursor, from the page and back.
      std::vector<double> call;
      for (int i = 0; i < visits; ++i) {
        const std::string v = eval(
            "const t0 = performance.now(); await window.__VELTO__.invoke('get_history_entries',"
            " {cursor: " + std::to_string(entries - 30 * (i + 1)) + ", limit: 30}); return performance.now() - t0;");
        try {
          call.push_back(std::stod(v));
        } catch (...) {
          std::fprintf(stderr, "call: %s\n", v.c_str());
        }
      }
      std::printf("history_entries %d\n", entries);
      print("history_page_call", call);
      print("history_first_screen", first);
      print("history_next_page", next);
      gtk->request_exit(0);
    }).detach();
  });
  return 0;
}
