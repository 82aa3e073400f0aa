// Timings of the pages' commands in the windowed program (its real set-up on
// a private desktop), taken inside the main window's page:
//   settings round trip - get_app_settings called from the page and its reply
//                         parsed there (median per call over batches of 50);
//                         is_laptop, a command with nothing to do, is timed
//                         the same way as the reference;
//   setting changes     - 1,000 setting changes through the commands, each
//                         writing the settings file, in total and per change;
//   answers while downloading - with four model downloads trickling in from
//                         a slow loopback hub, how long get_history_entries,
//                         set_active_model and get_available_models take
//                         (median and worst over a few calls each).
// Usage: velto_commands_bench [--calls N] [--changes N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "commands/slow_hub.hpp"
#include "desktop/desktop_session.hpp"
#include "lib/app.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "shell/page_calls.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


int main(int argc, char** argv) {
  int calls = 1000;
  int changes = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--changes") == 0) changes = std::atoi(argv[i + 1]);
  }
  auto desktop = velto::test::DesktopSession::start();
  if (!desktop) {
    std::fprintf(stderr, "no desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  (*desktop)->apply_to_environment();
  velto::test::TempDir home("velto-commands-bench");
  velto::test::SlowHub hub;
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
  ::setenv("HF_HOME", (home.path() / "hf").c_str(), 1);
  ::setenv("HF_ENDPOINT", hub.base().c_str(), 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("VELTO_LOG", "error", 1);

  auto shell = velto::platform::shell::GtkShell::create({});
  if (!shell) return 1;
  std::vector<std::string> results;
  std::thread driver;
  velto::app::RunOptions o;
  o.shell = shell;
  o.desktop = &velto::app::desktop::gtk_desktop();
  o.process_args = {"velto"};
  o.after_setup = [&, shell](const velto::platform::shell::AppHandle&) {
    driver = std::thread([&, shell] {
      auto eval = [&](const std::string& body) {
        auto r = velto::test::run_in_page(*shell, "main", body, 600s);
        return r ? *r : "error: " + r.error();
      };
      const auto start = Clock::now();
      while (eval("return !!document.querySelector('[data-route]');") != "true" &&
             Clock::now() - start < 60s)
        std::this_thread::sleep_for(50ms);
      const std::string batches = std::to_string(std::max(calls / 50, 1));
      // performance.now() is coarse in the page: calls are timed in batches.
      auto round_trip = [&](const std::string& command) {
        return eval("const t = []; for (let b = 0; b < " + batches +
                    "; ++b) { const a = performance.now(); for (let i = 0; i < 50; ++i)"
                    " await window.__VELTO__.invoke('" + command + "');"
                    " t.push((performance.now() - a) / 50); } t.sort((x, y) => x - y);"
                    " return {command: '" + command + "', median_ms: t[t.length >> 1], min_ms: t[0],"
                    " max_ms: t[t.length - 1], batches: t.length};");
      };
      results.push_back("round_trip " + round_trip("is_laptop"));
      results.push_back("round_trip " + round_trip("get_app_settings"));
      results.push_back("get_app_settings_reply_bytes " +
                        eval("return JSON.stringify(await window.__VELTO__.invoke('get_app_settings')).length;"));
      // Setting changes: each one a read-modify-write of the settings file.
      results.push_back(
          "setting_changes " +
          eval("const n = " + std::to_string(changes) + "; const a = performance.now();"
               " for (let i = 0; i < n; ++i) {"
               "  switch (i % 4) {"
               "   case 0: await window.__VELTO__.invoke('change_paste_delay_ms_setting', {ms: i % 5000}); break;"
               "   case 1: await window.__VELTO__.invoke('change_auto_submit_setting', {enabled: (i & 2) !== 0}); break;"
               "   case 2: await window.__VELTO__.invoke('change_hold_threshold_ms_setting', {ms: i}); break;"
               "   default: await window.__VELTO__.invoke('change_word_correction_threshold_setting', {threshold: i / n});"
               "  } }"
               " const total = performance.now() - a;"
               " return {changes: n, total_ms: total, per_change_ms: total / n};"));
      // Answers while four downloads wait on the slow hub.
      results.push_back(
          "while_downloading " +
          eval("const models = await window.__VELTO__.invoke('get_available_models');"
               " const ids = models.filter(m => m.source && m.source.HuggingFace && !m.is_downloaded)"
               "   .slice(0, 4).map(m => m.id);"
               " const downloads = ids.map(id => window.__VELTO__.invoke('download_model', {modelId: id})"
               "   .catch(e => String(e)));"
               " for (let i = 0; i < 200; ++i) {"
               "  const all = await Promise.all(ids.map(id => window.__VELTO__.invoke('get_model_info', {modelId: id})));"
               "  if (all.every(m => m && m.is_downloading)) break;"
               "  await new Promise(r => setTimeout(r, 50)); }"
               " const time = async (f) => { const t = []; for (let i = 0; i < 20; ++i) {"
               "   const a = performance.now(); try { await f(); } catch (e) {} t.push(performance.now() - a); }"
               "   t.sort((x, y) => x - y); return {median_ms: t[t.length >> 1], max_ms: t[t.length - 1]}; };"
               " const out = {downloads: ids.length,"
               "  get_history_entries: await time(() => window.__VELTO__.invoke('get_history_entries', {cursor: null, limit: 20})),"
               "  set_active_model: await time(() => window.__VELTO__.invoke('set_active_model', {modelId: ids[0]})),"
               "  get_available_models: await time(() => window.__VELTO__.invoke('get_available_models'))};"
               " for (const id of ids) await window.__VELTO__.invoke('cancel_download', {modelId: id});"
               " out.cancelled = await Promise.all(downloads);"
               " return out;"));
      shell->request_exit(0);
    });
  };
  const int status = velto::app::run_app(velto::cli::CliArgs{}, std::move(o));
  if (driver.joinable()) driver.join();
  for (const auto& r : results) std::printf("%s\n", r.c_str());
  return status;
}
