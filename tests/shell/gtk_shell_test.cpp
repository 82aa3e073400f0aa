// The windowed shell with WebKitGTK running the program's pages for real, on
// a private desktop: the pages' scripts run under the security policy, the
// command channel answers with the calling window's capabilities, events
// reach every page or one window, and the asset scheme serves only the
// allowed folder.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "lib/app.hpp"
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
  bool ready(const std::string& label) {
    const auto deadline = std::chrono::steady_clock::now() + 45s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (eval(label, "return !!(window.veltoPage && window.veltoPage.ready);").value_or("") == "true") return true;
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

}  // namespace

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

  auto shell = GtkShell::create({});
  ASSERT_TRUE(shell);
  auto context = app_context::generate();
  ASSERT_TRUE(context);
  shell->set_asset_server(std::make_shared<platform::shell::AssetServer>(context->assets, context->security_policy));
  auto dispatcher = app::make_dispatcher();  // the router holds it weakly
  shell->set_command_router(app::make_command_router(shell, dispatcher, *context));
  ASSERT_TRUE(shell->asset_scope().allow_directory(dir.path() / "allowed"));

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
      if (!pages.ready("main") || !pages.ready("recording_overlay")) {
        failures.push_back("the pages did not load: main " + pages.eval("main", "return document.readyState;").value_or("?") +
                           ", overlay " + pages.eval("recording_overlay", "return document.readyState;").value_or("?"));
        shell->request_exit(0);
        return;
      }
      std::fprintf(stderr, "pages ready\n");
      // The page's own script ran (hash admitted) and read name and version.
      auto state = pages.eval("main", "const s = window.veltoPage; return [s.name, s.version, s.portable, s.errors];");
      check(state.value_or("") == R"(["Quibquibquib","0.3.0",false,[]])", "main page state: " + state.value_or(state.error()));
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
      // Events to one window and to every page.
      shell->emit_to("recording_overlay", "show-overlay", R"("recording")");
      shell->emit("recording-state-event", R"({"phase":"started"})");
      // A marker to each page last: one page's events arrive in order, so a
      // page that has its marker has had everything sent to it before.
      shell->emit_to("recording_overlay", "show-overlay", R"("marker")");
      shell->emit_to("main", "recording-state-event", R"({"phase":"marker"})");
      auto events_up_to_marker = [&](const std::string& label) {
        std::expected<std::string, std::string> seen = std::unexpected(std::string("no answer"));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        do {
          seen = pages.eval(label, "return window.veltoPage.events;");
          if (seen && seen->find("marker") != std::string::npos) break;
          std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return seen.value_or(seen.error());
      };
      auto overlay_events = events_up_to_marker("recording_overlay");
      check(overlay_events ==
                R"([{"event":"show-overlay","payload":"recording"},{"event":"show-overlay","payload":"marker"}])",
            "overlay events: " + overlay_events);
      auto main_events = events_up_to_marker("main");
      check(main_events == R"([{"event":"recording-state-event","payload":{"phase":"started"}},)"
                           R"({"event":"recording-state-event","payload":{"phase":"marker"}}])",
            "main events: " + main_events);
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
      // Window properties.
      pages.on_main([&] {
        check(shell->focus_window("recording_overlay").has_value(), "focus of a never-focused window");
      });
      shell->request_exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  EXPECT_EQ(status, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
}
