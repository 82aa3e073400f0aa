// The whole program in its normal mode on a private desktop (WebKitGTK,
// Xvfb, openbox, D-Bus), its two pages calling the shell plugins as the
// interface does: file reading inside the data folder from the main window
// and its refusals, an event subscription fed by the other page (and ones
// bound to one window, which hear only that window's events), a store,
// the window query, and the update check and download against a loopback
// update server signed with a key the test makes (the only value the test
// puts into the program's configuration is where updates come from).
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "json/json.hpp"
#include "lib/app.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "shell/dictation_home.hpp"
#include "shell/program_run.hpp"
#include "shell/page_calls.hpp"
#include "support/temp_dir.hpp"
#include "updater/signing.hpp"
#include "updater/update_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;

namespace {

std::string quoted(const std::string& s) { return json::escape_string(s); }


}  // namespace

TEST(PluginsOnTheDesktop, ThePagesCallTheGrantedPluginsOfTheRunningProgram) {
  auto desktop = test::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->apply_to_environment();
  test::TempDir home("plugins-e2e");
  test::use_private_home(home.path());
  const fs::path data = home.path() / "data" / "tw.ornel.quibquibquib";
  fs::create_directories(data);
  std::ofstream(data / "probe.txt") << "hi";
  std::ofstream(home.path() / "outside.txt") << "no";

  test::TempDir keys_dir("plugins-e2e-keys"), other_dir("plugins-e2e-other");
  test::SigningKey key(keys_dir.path()), other(other_dir.path());
  ASSERT_TRUE(key.ok() && other.ok()) << "the minisign tool is needed";
  test::UpdateServer server;
  const std::string package = std::string(150 * 1024, 'u');
  const std::string manifest = server.manifest("0.4.0", "linux-x86_64", key.sign(package), "Better");
  const std::string manifest_sig = key.sign(manifest);
  server.put("/latest.json", manifest);
  server.put("/latest.json.sig", manifest_sig);
  server.put("/package", package);

  auto shell = platform::shell::GtkShell::create({});
  ASSERT_TRUE(shell);
  std::vector<std::string> failures;
  std::map<std::string, std::string> seen;
  std::thread driver;

  app::RunOptions o;
  o.shell = shell;
  o.desktop = &app::desktop::gtk_desktop();
  o.process_args = {"velto"};
  o.cwd = home.path().string();
  o.generate_context = [&]() -> std::expected<app_context::Context, std::string> {
    auto c = app_context::generate();
    if (c) c->updater = {{server.url("/latest.json")}, key.configured()};
    return c;
  };
  o.after_setup = [&, shell](const platform::shell::AppHandle&) {
    driver = std::thread([&, shell] {
      auto page = [&](const std::string& label, const std::string& body) -> std::string {
        auto r = test::run_in_page(*shell, label, body, 20s);
        return r ? *r : "<script failed: " + r.error() + ">";
      };
      auto eventually = [&](const std::string& label, const std::string& body, const std::string& want) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string got;
        while (std::chrono::steady_clock::now() < deadline) {
          if ((got = page(label, body)) == want) return true;
          std::this_thread::sleep_for(50ms);
        }
        failures.push_back(label + ": waited for " + want + ", last " + got);
        return false;
      };
      [&] {
        const std::string loaded =
            "return location.protocol === 'velto:' && document.readyState === 'complete' && !!window.__VELTO_IPC__;";
        if (!eventually("main", loaded, "true") || !eventually("recording_overlay", loaded, "true")) return;
        const std::string inside = quoted((data / "probe.txt").string());
        const std::string outside = quoted((home.path() / "outside.txt").string());
        seen["read inside"] = page("main", test::invoke_script("plugin:fs|read_file", "{path: " + inside + "}"));
        seen["read outside"] = page("main", test::invoke_script("plugin:fs|read_file", "{path: " + outside + "}"));
        seen["read from the overlay"] = page("recording_overlay", test::invoke_script("plugin:fs|read_file", "{path: " + inside + "}"));
        seen["title"] = page("main", test::invoke_script("plugin:window|title"));
        seen["platform"] = page("main", "return window.__VELTO_OS__.platform;");

        // A subscription of the main page, fed by the overlay page.
        seen["listen"] = page("main",
                              "window.got = []; const h = window.__VELTO_IPC__.transformCallback((e) => "
                              "window.got.push(e)); const r = await window.__VELTO__.invoke('plugin:event|listen', "
                              "{event: 'velto-e2e', target: {kind: 'Any'}, handler: h}); window.listenId = r; return "
                              "typeof r;");
        page("recording_overlay", test::invoke_script("plugin:event|emit", "{event: 'velto-e2e', payload: {n: 1}}"));
        if (!eventually("main", "return window.got.length;", "1")) return;
        seen["delivered"] =
            page("main", "const e = window.got[0]; return [e.event, e.id === window.listenId, e.payload];");
        // After unlisten nothing more arrives: a marker sent after a second
        // event arrives, and the second event did not.
        page("main",
             "window.marks = 0; await window.__VELTO__.listen('velto-e2e-mark', () => window.marks++); await "
             "window.__VELTO__.invoke('plugin:event|unlisten', {event: 'velto-e2e', eventId: window.listenId}); "
             "return 0;");
        page("recording_overlay", test::invoke_script("plugin:event|emit", "{event: 'velto-e2e', payload: {n: 2}}"));
        page("recording_overlay", test::invoke_script("plugin:event|emit", "{event: 'velto-e2e-mark'}"));
        if (!eventually("main", "return window.marks;", "1")) return;
        seen["after unlisten"] = page("main", "return window.got.length;");

        // Subscriptions of the main page bound to one window hear the events
        // sent to every window and to that window, nothing sent elsewhere; an
        // unbound one hears what reaches its own page. Sent by the overlay,
        // each followed by a marker that every listener hears.
        page("main",
             "window.heard = {overlay: [], main: [], any: []}; const on = (k) => (e) => window.heard[k].push(e.payload.n); "
             "const bound = async (label, k) => window.__VELTO__.invoke('plugin:event|listen', {event: 'velto-bound', "
             "target: {kind: 'WebviewWindow', label}, handler: window.__VELTO_IPC__.transformCallback(on(k))}); "
             "window.boundOverlay = await bound('recording_overlay', 'overlay'); await bound('main', 'main'); "
             "await window.__VELTO__.listen('velto-bound', on('any')); return 0;");
        const std::string emits =
            "for (const [target, n] of [['main', 'to main'], ['recording_overlay', 'to overlay'], [null, 'to all']]) "
            "await window.__VELTO__.invoke(target ? 'plugin:event|emit_to' : 'plugin:event|emit', {target, event: "
            "'velto-bound', payload: {n}}); await window.__VELTO__.invoke('plugin:event|emit', {event: 'velto-bound', "
            "payload: {n: 'mark'}}); return 0;";
        page("recording_overlay", emits);
        if (!eventually("main", "return window.heard.any.includes('mark');", "true")) return;
        seen["bound"] = page("main", "return window.heard;");
        // Ended, the overlay-bound subscription no longer brings the overlay's events to this page.
        page("main",
             "window.heard = {overlay: [], main: [], any: []}; await window.__VELTO__.invoke('plugin:event|unlisten', "
             "{event: 'velto-bound', eventId: window.boundOverlay}); return 0;");
        page("recording_overlay", emits);
        if (!eventually("main", "return window.heard.any.includes('mark');", "true")) return;
        seen["bound after unlisten"] = page("main", "return window.heard.overlay;");

        // A store of the main page reaches its file.
        seen["store"] = page("main",
                             "const rid = await window.__VELTO__.invoke('plugin:store|load', {path: 'ui.json'}); "
                             "await window.__VELTO__.invoke('plugin:store|set', {rid, key: 'seen', value: [1, 2]}); "
                             "return await window.__VELTO__.invoke('plugin:store|get', {rid, key: 'seen'});");

        // The update check, then a download reported on the page's channel.
        seen["check"] = page("main",
                             "const u = await window.__VELTO__.invoke('plugin:updater|check', {}); window.update = u; "
                             "return [u.currentVersion, u.version, u.body, u.rawJson.platforms['linux-x86_64'].url];");
        seen["download"] = page("main",
                                "window.progress = []; const ch = window.__VELTO_IPC__.transformCallback((m) => "
                                "window.progress.push(m)); const bytes = await "
                                "window.__VELTO__.invoke('plugin:updater|download', {rid: window.update.rid, "
                                "onEvent: '__CHANNEL__:' + ch}); return typeof bytes;");
        if (!eventually("main", "return window.progress.some((m) => m.event === 'Finished');", "true")) return;
        seen["progress"] = page("main",
                                "const p = window.progress; return [p[0].event, p[0].data.contentLength, "
                                "p.filter((m) => m.event === 'Progress').reduce((n, m) => n + m.data.chunkLength, "
                                "0)];");
        // The server's manifest changes by one byte, then is signed by another key.
        std::string altered = manifest;
        altered[altered.find("Better")] = 'W';
        server.put("/latest.json", altered);
        seen["check altered"] = page("main", test::invoke_script("plugin:updater|check"));
        server.put("/latest.json", manifest);
        server.put("/latest.json.sig", other.sign(manifest));
        seen["check foreign"] = page("main", test::invoke_script("plugin:updater|check"));
      }();
      shell->request_exit(0);
    });
  };
  const int status = app::run_app(cli::CliArgs{}, std::move(o));
  if (driver.joinable()) driver.join();
  test::release_desktop(*shell);
  EXPECT_EQ(status, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;

  const std::string outside_path = (home.path() / "outside.txt").string();
  const std::map<std::string, std::string> expected = {
      {"read inside", R"({"ok":[104,105]})"},
      {"read outside", "{\"err\":" + quoted("forbidden path: " + outside_path + " (outside the file system scope)") + "}"},
      {"read from the overlay", R"({"err":"Command plugin:fs|read_file not allowed by ACL"})"},
      {"title", R"({"ok":"Quibquibquib"})"},
      {"platform", R"("linux")"},
      {"listen", R"("number")"},
      {"delivered", R"(["velto-e2e",true,{"n":1}])"},
      {"after unlisten", "1"},
      {"bound", R"({"overlay":["to overlay","to all","mark"],"main":["to main","to all","mark"],"any":["to main","to all","mark"]})"},
      {"bound after unlisten", "[]"},
      {"store", R"([[1,2],true])"},
      {"check", "[\"0.3.0\",\"0.4.0\",\"Better\"," + quoted(server.url("/package")) + "]"},
      {"download", R"("number")"},
      {"progress", "[\"Started\"," + std::to_string(package.size()) + "," + std::to_string(package.size()) + "]"},
      {"check altered",
       R"({"err":"the update manifest failed its signature check: the signature does not verify against the configured public key"})"},
  };
  for (const auto& [what, want] : expected) EXPECT_EQ(seen[what], want) << what;
  EXPECT_TRUE(seen["check foreign"].starts_with(
      R"({"err":"the update manifest failed its signature check: signed with another key)"))
      << seen["check foreign"];
  std::ifstream store(data / "ui.json");
  const std::string stored((std::istreambuf_iterator<char>(store)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, "{\n  \"seen\": [\n    1,\n    2\n  ]\n}");
}
