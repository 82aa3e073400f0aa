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
// Usage: velto_ui_history_bench [--visits N] [--entries N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <thread>

#include "bench/history/history_fill.hpp"
#include "desktop/desktop_session.hpp"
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
const rows = () => document.querySelectorAll('.history-row[data-entry]').length;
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
  await until(() => rows() >= 30);
  const t1 = await painted();
  const t2 = performance.now();
  document.querySelector('.history-sentinel').scrollIntoView();
  await until(() => rows() >= 60);
  const t3 = await painted();
  window.__visit = [t1 - t0, t3 - t2];
})();
return true;
)js";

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
  int entries = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--visits") visits = std::stoi(argv[i + 1]);
    if (a == "--entries") entries = std::stoi(argv[i + 1]);
  }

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
