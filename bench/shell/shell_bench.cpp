// End-to-end timings of the windowed program on a private desktop (Xvfb,
// openbox, D-Bus):
//   start-up   - from spawning `velto` to its main window being mapped (warm
//                cache: the first run is a warm-up and is not counted);
//   idle       - with the window hidden, the native process's CPU time over
//                30 s and the resident memory of it and of its web processes;
//   forwarded  - `velto --toggle-transcription` started while the program
//                runs, from spawning it to its exit (it hands the launch to
//                the running instance and ends);
//   round trip - a trivial command called from the page and answered, timed
//                inside the page (median over many calls).
// Usage: velto_shell_bench [--runs N] [--idle-seconds S] [--forwards N] [--calls N]
// (--calls 0 leaves out the round trip)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "lib/app.hpp"
#include "platform/process/process.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "shell/process_tree.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velto::platform::process::Child;

namespace {

bool mapped_window_named(Display* d, Window w, const char* name) {
  XWindowAttributes a;
  if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) {
    char* n = nullptr;
    if (XFetchName(d, w, &n) && n) {
      const bool match = std::string(n) == name;
      XFree(n);
      if (match) return true;
    }
  }
  Window root, parent, *kids = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &count)) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) found = mapped_window_named(d, kids[i], name);
  if (kids) XFree(kids);
  return found;
}

}  // namespace

using velto::test::comm;
using velto::test::cpu_seconds;
using velto::test::rss_kib;

int main(int argc, char** argv) {
  int runs = 6, idle_seconds = 30, forwards = 30, calls = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::stoi(argv[i + 1]);
    if (a == "--idle-seconds") idle_seconds = std::stoi(argv[i + 1]);
    if (a == "--forwards") forwards = std::stoi(argv[i + 1]);
    if (a == "--calls") calls = std::stoi(argv[i + 1]);
  }
  // Each figure is printed as soon as it is known.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto desktop = velto::test::DesktopSession::start();
  if (!desktop) {
    std::fprintf(stderr, "desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  (*desktop)->apply_to_environment();
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus on this desktop
  velto::test::TempDir home("velto-shell-bench");
  auto env = (*desktop)->environment();
  env.emplace_back("HOME", home.path().string());
  env.emplace_back("XDG_DATA_HOME", (home.path() / "data").string());
  env.emplace_back("XDG_CONFIG_HOME", (home.path() / "config").string());
  env.emplace_back("VELTO_LOG", "warn");
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  // Windows come and go while the tree is walked.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  auto start_velto = [&](std::vector<std::string> args = {}) {
    velto::platform::process::SpawnOptions o;
    o.program = (fs::path(VELTO_BENCH_BINARY_DIR) / "velto").string();
    o.args = std::move(args);
    o.env = env;
    o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
    return Child::spawn(o);
  };

  // Start-up to the mapped main window.
  std::vector<double> startup_ms;
  for (int r = 0; r <= runs; ++r) {
    const auto t0 = Clock::now();
    auto child = start_velto();
    if (!child) return 1;
    bool mapped = false;
    while (Clock::now() - t0 < 30s && !(mapped = mapped_window_named(display, DefaultRootWindow(display), "Quibquibquib")))
      std::this_thread::sleep_for(2ms);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!mapped) {
      std::fprintf(stderr, "no window within 30 s\n");
      return 1;
    }
    if (r > 0) startup_ms.push_back(ms);  // run 0 warms the caches
    if (r < runs) {
      ::kill(child->pid(), SIGTERM);
      (void)child->wait();
      while (mapped_window_named(display, DefaultRootWindow(display), "Quibquibquib")) std::this_thread::sleep_for(10ms);
      continue;
    }
    // Let start-up work (warm-up thread, page load) finish.
    std::this_thread::sleep_for(3s);
    // Launches handed to the running instance: a first one that warms the
    // caches, then at least `forwards` timed ones, an even number in all so
    // that recording ends toggled off again.
    std::vector<double> forward_ms;
    const int timed = forwards > 0 && forwards % 2 == 0 ? forwards + 1 : forwards;
    for (int f = 0; f <= timed && timed > 0; ++f) {
      const auto f0 = Clock::now();
      auto second = start_velto({"--toggle-transcription"});
      if (!second) return 1;
      auto status = second->wait();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - f0).count();
      if (!status || !status->success()) {
        std::fprintf(stderr, "a forwarded launch failed\n");
        return 1;
      }
      if (f > 0) forward_ms.push_back(ms);  // the first one warms the caches
    }
    if (!forward_ms.empty()) {
      std::sort(forward_ms.begin(), forward_ms.end());
      std::printf("forwarded_launch_ms_median %.1f\n", forward_ms[forward_ms.size() / 2]);
      std::printf("forwarded_launch_ms_min %.1f max %.1f runs %zu\n", forward_ms.front(), forward_ms.back(),
                  forward_ms.size());
    }
    // Idle with the window hidden.
    (void)(*desktop)->run({"wmctrl", "-c", "Quibquibquib"});
    std::this_thread::sleep_for(1s);
    const pid_t pid = child->pid();
    const double cpu0 = cpu_seconds(pid);
    const auto i0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double cpu = cpu_seconds(pid) - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - i0).count();
    std::printf("idle_hidden_seconds %.1f\n", wall);
    std::printf("idle_native_cpu_percent_of_one_core %.3f\n", 100.0 * cpu / wall);
    std::printf("native_rss_kib %ld\n", rss_kib(pid));
    for (pid_t k : velto::test::descendants_of(pid)) std::printf("child_rss_kib %s %ld\n", comm(k).c_str(), rss_kib(k));
    ::kill(pid, SIGTERM);
    (void)child->wait();
  }
  std::sort(startup_ms.begin(), startup_ms.end());
  std::printf("startup_to_mapped_ms_median %.1f\n", startup_ms[startup_ms.size() / 2]);
  std::printf("startup_to_mapped_ms_min %.1f max %.1f runs %zu\n", startup_ms.front(), startup_ms.back(),
              startup_ms.size());
  XCloseDisplay(display);
  if (calls <= 0) return 0;

  // Command round trip from the page.
  auto shell = velto::platform::shell::GtkShell::create({});
  auto context = velto::app_context::generate();
  shell->set_asset_server(
      std::make_shared<velto::platform::shell::AssetServer>(context->assets, context->security_policy));
  auto dispatcher = velto::app::make_dispatcher();
  shell->set_command_router(velto::app::make_command_router(shell, dispatcher, *context));
  std::string result;
  shell->run([&] {
    velto::platform::shell::WindowSpec w;
    w.label = "main";
    w.url = "/";
    w.title = "bench";
    w.width = 400;
    w.height = 300;
    (void)shell->create_window(w);
    std::thread([&] {
      auto eval = [&](const std::string& body) {
        std::promise<std::string> p;
        auto f = p.get_future();
        shell->call_page_function("main", body, [&](auto r) { p.set_value(r ? *r : r.error()); });
        return f.get();
      };
      while (eval("return !!document.querySelector('[data-route]');") != "true")
        std::this_thread::sleep_for(20ms);
      // performance.now() is coarse in the page, so calls are timed in
      // batches of 50; the figure is the median batch's time per call.
      result = eval("const t = []; for (let b = 0; b < " + std::to_string(std::max(calls / 50, 1)) +
                    "; ++b) { const a = performance.now(); for (let i = 0; i < 50; ++i)"
                    " await window.__VELTO__.invoke('is_laptop'); t.push((performance.now() - a) / 50); }"
                    " t.sort((x, y) => x - y);"
                    " return {median_ms: t[t.length >> 1], min_ms: t[0], max_ms: t[t.length - 1], batches: t.length};");
      shell->request_exit(0);
    }).detach();
  });
  std::printf("round_trip_ms %s\n", result.c_str());
  return 0;
}
