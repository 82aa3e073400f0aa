// The windowed shell with WebKitGTK running the program's pages for real, on
// a private desktop: the pages' scripts run under the security policy, the
// command channel answers with the calling window's capabilities, events
// reach every page or one window, and the asset scheme serves only the
// allowed folder. A page sent to a loopback web server stays where it is, a
// link the user follows goes to the system's browser (a recording stand-in
// of the test), and no frame of a page reaches the command channel itself.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "shell/process_tree.hpp"
#include "lib/app.hpp"
#include "logging/log.hpp"
#include "support/eventually.hpp"
#include "support/http_peer.hpp"
#include "managers/model/model_manager.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
using platform::shell::GtkShell;

namespace {

// A 1x1 PNG.
const unsigned char kPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                              0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff, 0x89, 0x99,
                              0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

class Pages {
 public:
  explicit Pages(std::shared_ptr<GtkShell> shell) : shell_(std::move(shell)) {}

  // Runs `body` (an async function body) in the window's page.
  std::expected<std::string, std::string> eval(const std::string& label, const std::string& body) {
    auto p = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto f = p->get_future();
    shell_->call_page_function(label, body, [p](std::expected<std::string, std::string> r) { p->set_value(r); });
    if (f.wait_for(5s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    return f.get();
  }
  template <class F>
  void on_main(F f) {
    std::promise<void> done;
    shell_->post([&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Waits until `body` returns true in the window's page.
  bool until(const std::string& label, const std::string& body, const std::function<void()>& nudge = {}) {
    const auto deadline = std::chrono::steady_clock::now() + 45s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (nudge) nudge();
      if (eval(label, body).value_or("") == "true") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::shared_ptr<GtkShell> shell_;
};

std::string invoke_result(const std::string& command) {
  return "try { return {ok: await window.__VELTO__.invoke('" + command + "')}; } catch (e) { return {err: e}; }";
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The system's browser for http(s) links, as GIO finds it in the test's
// folders: a script that writes down each address it is given.
fs::path install_browser(const fs::path& home) {
  const fs::path opened = home / "opened.txt";
  const fs::path script = home / "browser.sh";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  fs::create_directories(home / "data" / "applications");
  std::ofstream(home / "data" / "applications" / "velto-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  fs::create_directories(home / "config");
  std::ofstream(home / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=velto-test-browser.desktop\n"
         "x-scheme-handler/https=velto-test-browser.desktop\n";
  return opened;
}

}  // namespace

// The shell holds only the model registry: the pages' other start-up calls
// are answered that their manager is missing, and the pages go on.
TEST(GtkShell, PagesRunUnderThePolicyAndTheChannelAnswersByCapability) {
  auto desktop = test::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->apply_to_environment();
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on this desktop
  test::TempDir dir("gtk-shell");
  // The web views keep their data and caches under this test's own folders.
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  fs::create_directories(dir.path() / "allowed");
  std::ofstream(dir.path() / "allowed" / "dot.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  std::ofstream(dir.path() / "outside.png", std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  const fs::path opened = install_browser(dir.path());
  // A web page on this computer that would listen to the program's events
  // and report what it hears.
  test::Peer web;
  web.then([](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><body><script>window.__VELTO__ && window.__VELTO__.listen('transcription-complete-event',"
                    " (e) => fetch('/heard?' + encodeURIComponent(JSON.stringify(e.payload))));</script></body></html>",
                    "text/html");
  });
  log::Capture logs;

  auto shell = GtkShell::create({});
  ASSERT_TRUE(shell);
  auto context = app_context::generate();
  ASSERT_TRUE(context);
  shell->set_asset_server(std::make_shared<platform::shell::AssetServer>(context->assets, context->security_policy));
  auto dispatcher = app::make_dispatcher();  // the router holds it weakly
  shell->set_command_router(app::make_command_router(shell, dispatcher, *context));
  ASSERT_TRUE(shell->asset_scope().allow_directory(dir.path() / "allowed"));
  // The model registry the main page lists when it starts.
  model::ModelManagerConfig models{.host = {.get_selected_model = [] { return std::string(); },
               .set_selected_model = [](const std::string&) -> std::expected<void, std::string> { return {}; },
               .onboarding_completed = [] { return true; },
               .emit = [](std::string_view, const std::string&) {}}};
  models.app_data_dir = dir.path() / "data";
  models.hub_cache.hf_home = dir.path() / "hf";
  auto registry = model::ModelManager::create(std::move(models));
  ASSERT_TRUE(registry) << registry.error();
  shell->state().manage(*registry);
  // Script errors and policy refusals, for the failure messages.
  shell->add_init_script(
      "window.__problems = []; addEventListener('error', e => __problems.push('error: ' + e.message));"
      "addEventListener('unhandledrejection', e => __problems.push('rejection: ' + String(e.reason)));"
      "document.addEventListener('securitypolicyviolation', e => __problems.push('policy: ' + e.violatedDirective + ' ' + e.blockedURI));");

  std::vector<std::string> failures;
  // The driver is joined before the shell goes: GTK objects are destroyed on
  // the thread that ran the loop.
  std::thread driver;
  const int status = shell->run([&] {
    for (auto [label, url] : {std::pair{"main", "/"}, std::pair{"recording_overlay", "src/overlay/index.html"}}) {
      platform::shell::WindowSpec w;
      w.label = label;
      w.url = url;
      w.title = label;
      w.width = 400;
      w.height = 300;
      w.transparent = std::string(label) != "main";
      w.focusable = std::string(label) == "main";
      w.always_on_top = std::string(label) != "main";
      auto r = shell->create_window(w);
      if (!r) failures.push_back(r.error());
    }
    driver = std::thread([&, shell] {
      Pages pages(shell);
      auto check = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
      };
      std::fprintf(stderr, "waiting for the pages\n");
      // The main page's root view renders once its script ran (admitted by
      // its hash); the overlay's card appears once its script listens.
      const bool main_ready = pages.until("main", "return !!document.querySelector('[data-route]');");
      const bool overlay_ready =
          pages.until("recording_overlay", "return !!document.querySelector('.ov-card');",
                      [&] { shell->emit_to("recording_overlay", "show-overlay", R"("recording")"); });
      if (!main_ready || !overlay_ready) {
        const std::string probe = "return [document.readyState, window.__problems, document.body.innerHTML.slice(0, 300)];";
        failures.push_back("the pages did not load: main " + pages.eval("main", probe).value_or("?") + ", overlay " +
                           pages.eval("recording_overlay", probe).value_or("?"));
        shell->request_exit(0);
        return;
      }
      std::fprintf(stderr, "pages ready\n");
      // Without the program's state the settings cannot be read: the page
      // starts the first-run flow rather than failing.
      auto state = pages.eval("main", "return [document.title, document.querySelector('[data-route]').dataset.route];");
      check(state.value_or("") == R"(["Quibquibquib","flow"])", "main page state: " + state.value_or(state.error()));
      // An inline script added to the page does not run.
      auto inline_ran = pages.eval("main",
                                   "const s = document.createElement('script'); s.textContent = 'window.__inline = 1;';"
                                   "document.body.appendChild(s); await new Promise(r => setTimeout(r, 100));"
                                   "return window.__inline === 1;");
      check(inline_ran.value_or("") == "false", "inline script ran: " + inline_ran.value_or(inline_ran.error()));
      // Capabilities.
      auto refused = pages.eval("recording_overlay", invoke_result("plugin:autostart|enable"));
      check(refused.value_or("") == R"({"err":"Command plugin:autostart|enable not allowed by ACL"})",
            "overlay autostart: " + refused.value_or(refused.error()));
      auto unknown = pages.eval("main", invoke_result("nosuch"));
      check(unknown.value_or("") == R"({"err":"Command nosuch not found"})", "nosuch: " + unknown.value_or(""));
      auto version = pages.eval("recording_overlay", invoke_result("plugin:app|version"));
      check(version.value_or("") == R"({"ok":"0.3.0"})", "version: " + version.value_or(""));
      // Events to one window and to every page: the overlay shows the
      // arming card; a notice sent to the overlay alone does not reach the
      // main page, one sent to every page does.
      auto overlay_card = pages.eval(
          "recording_overlay",
          "const c = document.querySelector('.ov-card'); return [c.dataset.mode, c.style.width,"
          " c.querySelectorAll('.ov-meter-arming .ov-meter-bar').length];");
      check(overlay_card.value_or("") == R"(["recording","172px",9])", "overlay card: " + overlay_card.value_or(""));
      const std::string silent =
          R"({"notices":[{"code":"MicrophoneSilent","level":"warning","source":"model","detail":null}],"raised":null})";
      const std::string paste =
          R"({"notices":[{"code":"PasteFailed","level":"error","source":"dictation","detail":null}],)"
          R"("raised":{"code":"PasteFailed","level":"error","source":"dictation","detail":null}})";
      shell->emit_to("recording_overlay", "notices-changed", silent);
      shell->emit("notices-changed", paste);
      check(pages.until("main", "return [...document.querySelectorAll('.notice-title')].map(e => e.textContent)"
                                ".join('|') === 'Failed to Paste Text';"),
            "main notices: " + pages.eval("main", "return document.querySelector('.notice-list')?.textContent ?? '';")
                                   .value_or(""));
      // The asset scheme: the allowed folder only.
      auto load = [&](const std::string& path) {
        return pages.eval("main", "return await new Promise(r => { const i = new Image();"
                                  "i.onload = () => r('loaded'); i.onerror = () => r('refused');"
                                  "i.src = 'asset://localhost' + " +
                                      std::string("'") + platform::shell::percent_encode_path(path) + "'; });");
      };
      check(load((dir.path() / "allowed" / "dot.png").string()).value_or("") == "\"loaded\"", "allowed image");
      check(load((dir.path() / "outside.png").string()).value_or("") == "\"refused\"", "outside image");
      check(load((dir.path() / "allowed").string() + "/../outside.png").value_or("") == "\"refused\"", "dot-dot");
      // Sent to a web server on this computer, the main page stays: nothing
      // is fetched, and the page keeps hearing the program's events.
      // A refresh to that address (no user's doing) is refused.
      const std::string away = web.base() + "/page";
      pages.eval("main", "const m = document.createElement('meta'); m.httpEquiv = 'refresh';"
                         "m.content = '0;url=" + away + "'; document.head.appendChild(m); return true;");
      check(test::eventually([&] { return logs.contains("Refused a navigation of window 'main' away from the program's pages"); }),
            "the navigation to a loopback server was not refused");
      shell->emit("notices-changed", R"({"notices":[],"raised":null})");
      check(test::eventually([&] {
              return pages.eval("main", "return location.protocol + (document.querySelector('.notice-list')?.textContent ?? '');")
                         .value_or("") == "\"velto:\"";
            }),
            "main page gone after the navigation: " + pages.eval("main", "return location.href;").value_or("?"));
      check(pages.eval("main", "return location.protocol;").value_or("") == "\"velto:\"",
            "main shows " + pages.eval("main", "return location.href;").value_or("?"));
      check(web.count() == 0, "the loopback server was reached " + std::to_string(web.count()) + " times");
      // A link the user follows opens in the system's browser, not here.
      const std::string link = web.base() + "/link?q=1";
      pages.eval("main", "const a = document.createElement('a'); a.href = '" + link +
                             "'; a.textContent = 'docs'; document.body.appendChild(a); a.click(); return true;");
      check(test::eventually([&] { return read_text(opened).find(link) != std::string::npos; }),
            "the link did not reach the system's browser: " + read_text(opened));
      check(web.count() == 0, "the link was fetched by the page");
      // Neither the page's own scripts nor a frame inside it can reach the
      // command channel; the page's calls go through the bridge.
      auto reach = pages.eval("main",
                              "const f = document.createElement('iframe'); document.body.appendChild(f);"
                              "const direct = (w) => !!(w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.velto);"
                              "return [direct(window), direct(f.contentWindow)];");
      check(reach.value_or("") == "[false,false]", "the command channel is within the page's reach: " +
                                                        reach.value_or(reach.error()));
      auto framed = pages.eval("main",
                               "const f = document.querySelector('iframe');"
                               "try { return {ok: await f.contentWindow.webkit.messageHandlers.velto.postMessage("
                               "JSON.stringify({cmd: 'plugin:app|version', frame: 'velto://localhost/', args: {}}))}; }"
                               " catch (e) { return {err: String(e)}; }");
      check(framed.value_or("").find("\"ok\"") == std::string::npos, "a frame called a command: " + framed.value_or(""));
      // Window properties.
      pages.on_main([&] {
        check(shell->focus_window("recording_overlay").has_value(), "focus of a never-focused window");
      });
      // Each window's page has a web process of its own; when they go away
      // both pages are loaded anew and answer again.
      auto web_processes = [] {
        std::vector<pid_t> out;
        for (pid_t k : test::descendants_of(::getpid()))
          if (test::comm(k).starts_with("WebKitWebProces")) out.push_back(k);
        return out;
      };
      const auto web = web_processes();
      check(web.size() == 2, "web processes: " + std::to_string(web.size()));
      for (pid_t k : web) ::kill(k, SIGKILL);
      check(test::eventually([&] { return logs.contains("The web process of window 'main' crashed; loading its page anew"); }),
            "the main page was not loaded anew");
      check(pages.until("main", "return !!document.querySelector('[data-route]') && !document.querySelector('iframe');"),
            "the main page did not come back");
      check(pages.until("recording_overlay", "return !!document.querySelector('.ov-card');",
                        [&] { shell->emit_to("recording_overlay", "show-overlay", R"("recording")"); }),
            "the overlay page did not come back");
      check(web_processes().size() == 2, "web processes after the reload: " + std::to_string(web_processes().size()));
      shell->request_exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  EXPECT_EQ(status, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
}
