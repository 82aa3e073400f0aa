// The history page's figures in WebKitGTK on a private desktop, with the
// program's command router and a history database of 100,000 dictations:
//   first screen - from the click on "History" in the sidebar to the first
//                  page of rows painted (the page asks for 30 entries);
//   next page    - from scrolling the list to its end to the next 30 rows
//                  painted.
// "Painted" is the second animation frame after the rows are in the
// document. Each figure is timed inside the page over repeated visits
// (leaving the page drops its list) and printed as median, min and max.
// Usage: velto_ui_history_bench [--visits N] [--entries N]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "json/json.hpp"
#include "lib/app.hpp"
#include "managers/history/manager.hpp"
#include "managers/model/model_manager.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace shell = velto::platform::shell;
namespace fs = std::filesystem;

namespace {

// `n` dictation rows, one second apart, in one transaction.
bool fill(const fs::path& db_path, int n) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
                     "VALUES (?1, ?2, 'title', 'some dictated text of a typical length for one entry')",
                     -1, &st, nullptr);
  for (int i = 0; i < n; ++i) {
    const std::string name = "velto-" + std::to_string(i) + ".wav";
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, 1700000000 + i);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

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
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("LANGUAGE", "en", 1);

  velto::history::HistoryDeps deps;
  deps.data_dir = home.path() / "data";
  deps.settings = [] { return velto::settings::AppSettings{}; };
  auto history = velto::history::HistoryManager::create(deps);
  if (!history || !fill((*history)->database_path(), entries)) {
    std::fprintf(stderr, "no history database\n");
    return 1;
  }

  auto gtk = shell::GtkShell::create({});
  auto context = velto::app_context::generate();
  gtk->set_asset_server(std::make_shared<shell::AssetServer>(context->assets, context->security_policy));
  auto dispatcher = velto::app::make_dispatcher();
  // The main view's start decision, answered here where this build has no
  // body for it (it is not what is measured).
  const std::pair<const char*, const char*> start[] = {
      {"get_app_settings", R"({"onboarding_completed":true,"theme":"light","app_language":"en"})"},
      {"quib_consent_state", R"({"needed":false,"improve":false})"},
      {"get_retired_models", "[]"},
      {"get_windows_microphone_permission_status",
       R"({"supported":false,"available":false,"overall_access":"unknown","device_access":"unknown"})"},
  };
  for (const auto& [name, reply] : start)
    if (!dispatcher->has(name)) {
      const std::string text = reply;
      dispatcher->sync(name, {}, [text] { return *velto::json::Value::parse(text); });
    }
  gtk->set_command_router(velto::app::make_command_router(gtk, dispatcher, *context));
  gtk->state().manage(*history);
  // The model registry the main page lists when it starts.
  velto::model::ModelManagerConfig models;
  models.app_data_dir = home.path() / "data";
  models.hub_cache.hf_home = home.path() / "hf";
  models.host.get_selected_model = [] { return std::string(); };
  models.host.set_selected_model = [](const std::string&) {};
  models.host.onboarding_completed = [] { return true; };
  models.host.emit = [](std::string_view, const std::string&) {};
  if (auto registry = velto::model::ModelManager::create(std::move(models))) gtk->state().manage(*registry);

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
        auto p = std::make_shared<std::promise<std::string>>();
        auto f = p->get_future();
        gtk->call_page_function("main", body, [p](auto r) { p->set_value(r ? *r : r.error()); });
        return f.wait_for(20s) == std::future_status::ready ? f.get() : std::string("timeout");
      };
      auto wait_for = [&](const std::string& expr, std::chrono::seconds limit) {
        const auto until = Clock::now() + limit;
        std::string v;
        while (Clock::now() < until && ((v = eval("return " + expr + ";")) == "null" || v == "timeout" || v == "false"))
          std::this_thread::sleep_for(20ms);
        return v;
      };
      if (wait_for("!!document.querySelector('[data-route=\"done\"] .sidebar-row')", 60s) != "true") {
        std::fprintf(stderr, "the main view did not open\n");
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
      std::printf("history_entries %d\n", entries);
      print("history_first_screen", first);
      print("history_next_page", next);
      gtk->request_exit(0);
    }).detach();
  });
  return 0;
}
