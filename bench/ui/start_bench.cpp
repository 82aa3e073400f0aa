// The main window's figures against the least a WebKitGTK program costs
// (velto_anchor_window: one GTK 3 window, one WebKitGTK 4.1 view of a tiny
// page), both measured in the same run on a private desktop, A/B
// interleaved (the order alternates from pair to pair; a first pair warms
// the caches, stands for the user's earlier run (it stays up 3 s after its
// paint, so that what its page stored reaches the disk) and is not
// counted):
//   first paint - for each pair a fresh start of the anchor and of the
//                 program (its own run and set-up, for a user past the
//                 first run who has dictated, in a child process of this
//                 benchmark), each timed inside its page from navigation
//                 start: first paint and first contentful paint (the paint
//                 entries), and DOMContentLoaded; medians, and ratios of the
//                 medians;
//   from exec   - the same starts timed from the moment this benchmark
//                 starts the process (just before its exec): the anchor's
//                 first paint, the program's first paint (the frame it
//                 stored last time) and the home page's own content drawn
//                 (the sidebar's rows, the statistics read, the shortcut's
//                 key caps; see page_probes.h), against the anchor's first
//                 paint of the same pair;
//   memory      - the built `velto` started, its main page drawn, its main
//                 window closed (hidden, the program stays in the tray),
//                 then after S seconds idle the unique set size (private
//                 pages) of it and of every process it started, by process;
//                 the anchor the same way (its close request hides it).
// The views draw in the engine's compositing mode, as on a user's desktop
// (here without a GPU: the software renderer); --no-compositing draws them
// as the tests do. Every figure is printed with the load average.
//   --trace     - also prints, for each start of the program, when its page
//                 loaded each file and called and got answered each command
//                 (ms from navigation start).
// Usage: velto_ui_start_bench [--pairs N] [--idle-seconds S] [--no-paint] [--no-memory] [--trace]
//                             [--no-compositing]
// Pin it to two processors as a user's small machine has them, e.g.
// `taskset -c 2,3 velto_ui_start_bench`.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "page_probes.h"
#include "lib/app.hpp"
#include "platform/process/process.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "shell/dictation_home.hpp"
#include "shell/page_calls.hpp"
#include "shell/process_tree.hpp"
#include "shell/program_run.hpp"
#include "quib_sync/stats.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velto::platform::process::Child;

namespace {

constexpr const char* kPaintQuery = VELTO_PAINT_QUERY;

std::string self_exe() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

double load_average() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// With --trace: what the page did before it painted (see page_probes.h).
constexpr const char* kTraceScript = VELTO_PAGE_TRACE_SCRIPT;
constexpr const char* kHomeShownScript = VELTO_HOME_SHOWN_SCRIPT;

// Now, in ms since the epoch (the clock of the pages' time origin).
double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

constexpr const char* kTraceQuery =
    "const r = performance.getEntriesByType('resource').map((e) =>"
    " [Math.round(e.fetchStart), Math.round(e.responseEnd), e.name.replace(location.origin, '')]);"
    "return { origin: performance.timeOrigin, m: performance.getEntriesByType('mark').map((e) => [Math.round(e.startTime), e.name]), resources: r, marks: (window.__trace || []).map(([t, w]) => [Math.round(t), w]) };";

// The child's role: the program's run on this desktop (its real set-up,
// as `velto` runs it), its main page timed once it has painted and shown
// the home page's content; prints one "paint ..." line (and with `trace`
// one "trace ..." line) and ends.
int run_program_once(bool trace, bool linger) {
  auto shell = velto::platform::shell::GtkShell::create({});
  if (!shell) return 1;
  shell->add_init_script(kHomeShownScript);
  if (trace) shell->add_init_script(kTraceScript);
  std::thread driver;
  velto::app::RunOptions o;
  o.shell = shell;
  o.desktop = &velto::app::desktop::gtk_desktop();
  o.process_args = {"velto"};
  o.cwd = fs::current_path().string();
  o.after_setup = [&](const velto::platform::shell::AppHandle&) {
    driver = std::thread([&] {
      const auto until = Clock::now() + 60s;
      while (Clock::now() < until) {
        const auto r = velto::test::run_in_page(
            *shell, "main",
            std::string("const home = window.__homeShown; if (home === null || home === undefined) return null;"
                        "return (() => {") + kPaintQuery + "})() + ' ' + home;",
            5s);
        double fp = -1, fcp = -1, dcl = -1, origin = -1, home = -1;
        if (r && r->size() > 2 && r->front() == '"' &&
            std::sscanf(r->c_str() + 1, "%lf %lf %lf %lf %lf", &fp, &fcp, &dcl, &origin, &home) == 5) {
          if (trace) {
            const auto t = velto::test::run_in_page(*shell, "main", kTraceQuery, 5s);
            std::printf("trace %s\n", t ? t->c_str() : t.error().c_str());
          }
          std::printf("paint first_paint_ms %.1f first_contentful_paint_ms %.1f dom_content_loaded_ms %.1f"
                      " time_origin_ms %.3f home_content_ms %.1f\n",
                      fp, fcp, dcl, origin, home);
          std::fflush(stdout);
          // A user's earlier run goes on long after its page painted: the
          // page's storage (the frame it draws first) reaches the disk.
          if (linger) std::this_thread::sleep_for(3s);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      shell->request_exit(0);
    });
  };
  const int status = velto::app::run_app(velto::cli::CliArgs{}, std::move(o));
  if (driver.joinable()) driver.join();
  velto::test::release_desktop(*shell);
  std::fflush(stdout);
  std::_Exit(status);
}

struct Paint {
  double fp = -1, fcp = -1, dcl = -1;
  double exec_to_origin = -1;  // from the process's start to navigation start
  double home = -1;            // the home page's content drawn (the program only)
};

// Runs `program args`, reads its "paint ..." line; none when it printed none
// within 60 s.
std::optional<Paint> timed_start(const std::string& program, std::vector<std::string> args,
                                 std::string* trace_out = nullptr) {
  velto::platform::process::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.pipe_stdin = o.pipe_stderr = false;
  o.null_unpiped = true;
  o.own_process_group = true;
  const double started = wall_ms();
  auto child = Child::spawn(o);
  if (!child) return std::nullopt;
  auto out = child->take_stdout();
  std::string text;
  char buf[512];
  const auto until = Clock::now() + 60s;
  auto complete = [&] {
    const auto at = text.find("\npaint ");
    return at != std::string::npos && text.find('\n', at + 1) != std::string::npos;
  };
  text = "\n";
  while (Clock::now() < until && !complete()) {
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // It ends itself once it has printed; what it started goes with it.
  (void)child->wait_until(velto::utils::real_clock(), velto::utils::real_clock().now() + 10s);
  ::kill(-child->pid(), SIGKILL);
  if (!child->status()) (void)child->wait();
  if (!complete()) return std::nullopt;
  if (const auto t = text.find("\ntrace "); t != std::string::npos && trace_out)
    *trace_out = text.substr(t + 7, text.find('\n', t + 1) - t - 7);
  Paint p;
  double origin = -1;
  const char* line = text.c_str() + text.find("\npaint ") + 1;
  if (std::sscanf(line, "paint first_paint_ms %lf first_contentful_paint_ms %lf dom_content_loaded_ms %lf time_origin_ms %lf",
                  &p.fp, &p.fcp, &p.dcl, &origin) != 4)
    return std::nullopt;
  p.exec_to_origin = origin - started;
  if (const char* h = std::strstr(line, " home_content_ms "); h && h < std::strchr(line, '\n'))
    p.home = std::strtod(h + 17, nullptr);
  return p;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Private pages (clean and dirty) of a process, in KiB.
long uss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  long total = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Private_", 0) != 0) continue;
    std::istringstream in(line.substr(line.find(':') + 1));
    long kib = 0;
    in >> kib;
    total += kib;
  }
  return total;
}

// Private pages of a process by kind of mapping, in KiB: anonymous memory
// (heaps, the script engine's), files (libraries' written pages, caches),
// shared-memory and graphics buffers.
std::map<std::string, long> private_by_kind(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> out;
  std::string kind = "anonymous";
  for (std::string line; std::getline(f, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      std::istringstream in(line);
      std::string range, perms, offset, dev, inode, path;
      in >> range >> perms >> offset >> dev >> inode;
      std::getline(in >> std::ws, path);
      if (path.empty() || path == "[heap]" || path.starts_with("[anon")) kind = "anonymous";
      else if (path.starts_with("/memfd:") || path.starts_with("/dev/shm") || path.starts_with("/SYSV")) kind = "shared memory";
      else if (path.starts_with("/dev/dri") || path.find("drm") != std::string::npos) kind = "graphics";
      else if (path.starts_with("[")) kind = "other";
      else kind = "files";
      continue;
    }
    if (line.rfind("Private_", 0) != 0) continue;
    std::istringstream in(line.substr(line.find(':') + 1));
    long kib = 0;
    in >> kib;
    out[kind] += kib;
  }
  return out;
}

bool window_mapped(const velto::test::DesktopSession& desktop, const std::string& title) {
  return !desktop.output({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}).empty();
}

struct Footprint {
  long total_kib = 0;
  std::vector<std::pair<std::string, long>> by_process;  // name, KiB
  std::vector<std::string> breakdown;                     // per process, by kind
};

// Starts `program`, waits for its window `title`, lets the page settle,
// closes the window (the program hides it), waits `idle` and reads the
// private memory of the program and its descendants.
std::optional<Footprint> idle_footprint(const velto::test::DesktopSession& desktop, const std::string& program,
                                        std::vector<std::string> args, const std::string& title,
                                        std::chrono::seconds idle) {
  velto::platform::process::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
  o.null_unpiped = true;
  o.own_process_group = true;
  auto child = Child::spawn(o);
  if (!child) return std::nullopt;
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until && !window_mapped(desktop, title)) std::this_thread::sleep_for(50ms);
  std::optional<Footprint> out;
  if (window_mapped(desktop, title)) {
    std::this_thread::sleep_for(5s);  // the page and the start-up work settle
    (void)desktop.run({"wmctrl", "-c", title});
    std::this_thread::sleep_for(idle);
    Footprint f;
    std::vector<pid_t> pids{child->pid()};
    for (pid_t k : velto::test::descendants_of(child->pid())) pids.push_back(k);
    for (pid_t k : pids) {
      const long kib = uss_kib(k);
      if (kib <= 0) continue;
      f.total_kib += kib;
      f.by_process.emplace_back(velto::test::comm(k), kib);
      std::string line = velto::test::comm(k) + ":";
      for (const auto& [kind, n] : private_by_kind(k)) line += " " + kind + " " + std::to_string(n / 1024) + " MiB";
      f.breakdown.push_back(line);
    }
    out = f;
  }
  ::kill(-child->pid(), SIGTERM);
  if (!child->wait_until(velto::utils::real_clock(), velto::utils::real_clock().now() + 10s).value_or(std::nullopt)) {
    ::kill(-child->pid(), SIGKILL);
    (void)child->wait();
  }
  return out;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") {
    const auto has = [&](std::string_view a) { return std::find(argv + 2, argv + argc, a) != argv + argc; };
    return run_program_once(has("--trace"), has("--linger"));
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int pairs = 7, idle_seconds = 15;
  bool paint = true, memory = true, trace = false, compositing = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-paint") paint = false;
    if (a == "--no-memory") memory = false;
    if (a == "--trace") trace = true;
    if (a == "--no-compositing") compositing = false;
    if (i + 1 >= argc) continue;
    if (a == "--pairs") pairs = std::stoi(argv[++i]);
    else if (a == "--idle-seconds") idle_seconds = std::stoi(argv[++i]);
  }
  auto desktop = velto::test::DesktopSession::start();
  if (!desktop) {
    std::fprintf(stderr, "no desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  (*desktop)->apply_to_environment();
  velto::test::TempDir home("velto-start-bench");
  velto::test::use_dictation_home(home.path());
  velto::settings::update([](velto::settings::AppSettings& s) {
    s.app_language = "en";
    s.start_hidden = false;
  });
  // The user has dictated: the home page shows statistics of its own.
  {
    velto::quib_stats::Stats stats;
    velto::ipc::DayStats day;
    day.ms = 95'000;
    day.chars = 240;
    day.count = 12;
    day.hours.assign(24, 0);
    day.hours[10] = 240;
    stats.days["2026-01-05"] = day;
    if (auto saved = velto::quib_stats::save(velto::test::program_data_dir(home.path()) /
                                                 std::string(velto::quib_stats::kFileName),
                                             stats);
        !saved) {
      std::fprintf(stderr, "no statistics file: %s\n", saved.error().c_str());
      return 1;
    }
  }
  ::setenv("VELTO_LOG", "warn", 1);
  // The web views draw as they do on a user's desktop (the engine's
  // compositing mode; here without a GPU, through the software renderer),
  // unless asked to draw as the tests do.
  if (compositing) ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  const std::string anchor = VELTO_ANCHOR_WINDOW;
  const std::string velto = (fs::path(VELTO_BENCH_BINARY_DIR) / "velto").string();
  std::printf("cpus %u, load average at start %.2f, %s\n", std::thread::hardware_concurrency(), load_average(),
              compositing ? "compositing mode" : "drawn without compositing");

  if (paint) {
    std::vector<double> a_fp, a_fcp, a_dcl, v_fp, v_fcp, v_dcl, fcp_ratio;
    // From exec: the anchor's first paint, the program's first paint and
    // its home content, and the home content against the pair's anchor.
    std::vector<double> a_exec_fp, v_exec_fp, v_exec_home, home_ratio;
    for (int pair = 0; pair <= pairs; ++pair) {
      std::optional<Paint> a, v;
      std::string trace_text;
      // The warm-up start stands for the user's earlier run, which lasted.
      std::vector<std::string> child_args{"--child"};
      if (trace) child_args.push_back("--trace");
      if (pair == 0) child_args.push_back("--linger");
      if (pair % 2 == 0) {
        a = timed_start(anchor, {"--paint"});
        v = timed_start(self_exe(), child_args, &trace_text);
      } else {
        v = timed_start(self_exe(), child_args, &trace_text);
        a = timed_start(anchor, {"--paint"});
      }
      if (trace) std::printf("pair %d trace %s\n", pair, trace_text.c_str());
      if (!a || !v) {
        std::fprintf(stderr, "pair %d: no paint from the %s\n", pair, a ? "program" : "anchor");
        continue;
      }
      // (WebKit reports no first-paint entry here: the first contentful
      // paint is the first paint then.)
      const double a_fp_exec = a->exec_to_origin + (a->fp >= 0 ? a->fp : a->fcp);
      const double v_fp_exec = v->exec_to_origin + (v->fp >= 0 ? v->fp : v->fcp);
      const double v_home_exec = v->home < 0 ? -1 : v->exec_to_origin + v->home;
      std::printf("pair %d: anchor fp %.0f fcp %.0f dcl %.0f | velto fp %.0f fcp %.0f dcl %.0f home %.0f ms"
                  " | from exec: anchor fp %.0f, velto fp %.0f home %.0f ms%s (load %.2f)\n",
                  pair, a->fp, a->fcp, a->dcl, v->fp, v->fcp, v->dcl, v->home, a_fp_exec, v_fp_exec, v_home_exec,
                  pair == 0 ? " (warm-up, not counted)" : "", load_average());
      if (pair == 0) continue;
      a_fp.push_back(a->fp), a_fcp.push_back(a->fcp), a_dcl.push_back(a->dcl);
      v_fp.push_back(v->fp), v_fcp.push_back(v->fcp), v_dcl.push_back(v->dcl);
      fcp_ratio.push_back(v->fcp / a->fcp);
      a_exec_fp.push_back(a_fp_exec), v_exec_fp.push_back(v_fp_exec);
      if (v_home_exec >= 0) v_exec_home.push_back(v_home_exec), home_ratio.push_back(v_home_exec / a_fp_exec);
    }
    std::printf("first_contentful_paint_ms median: velto %.1f anchor %.1f ratio %.2f (median of pair ratios %.2f)\n",
                median(v_fcp), median(a_fcp), median(v_fcp) / median(a_fcp), median(fcp_ratio));
    std::printf("first_paint_ms median: velto %.1f anchor %.1f\n", median(v_fp), median(a_fp));
    std::printf("dom_content_loaded_ms median: velto %.1f anchor %.1f ratio %.2f\n", median(v_dcl), median(a_dcl),
                median(v_dcl) / median(a_dcl));
    std::printf("from exec, median: anchor first paint %.1f ms; velto first paint %.1f ms (ratio %.2f),"
                " home content %.1f ms (ratio %.2f, median of pair ratios %.2f)\n",
                median(a_exec_fp), median(v_exec_fp), median(v_exec_fp) / median(a_exec_fp), median(v_exec_home),
                median(v_exec_home) / median(a_exec_fp), median(home_ratio));
    std::printf("pairs %zu, load average %.2f\n", v_fcp.size(), load_average());
  }

  if (memory) {
    // The tray holds the program while its window is hidden.
    const int runs = std::max(1, pairs / 3);
    std::vector<double> v_total, a_total, ratio;
    for (int r = 0; r < runs; ++r) {
      std::optional<Footprint> a, v;
      if (r % 2 == 0) {
        a = idle_footprint(**desktop, anchor, {"--idle"}, "Anchor", std::chrono::seconds(idle_seconds));
        v = idle_footprint(**desktop, velto, {}, "Quibquibquib", std::chrono::seconds(idle_seconds));
      } else {
        v = idle_footprint(**desktop, velto, {}, "Quibquibquib", std::chrono::seconds(idle_seconds));
        a = idle_footprint(**desktop, anchor, {"--idle"}, "Anchor", std::chrono::seconds(idle_seconds));
      }
      if (!a || !v) {
        std::fprintf(stderr, "run %d: no window from the %s\n", r, a ? "program" : "anchor");
        continue;
      }
      auto show = [](const char* who, const Footprint& f) {
        std::printf("  %s uss %.1f MiB:", who, mib(f.total_kib));
        for (const auto& [name, kib] : f.by_process) std::printf(" %s %.1f", name.c_str(), mib(kib));
        std::printf("\n");
        for (const auto& line : f.breakdown) std::printf("    %s\n", line.c_str());
      };
      std::printf("memory run %d (idle %d s, window hidden, load %.2f)\n", r, idle_seconds, load_average());
      show("anchor", *a);
      show("velto", *v);
      a_total.push_back(mib(a->total_kib));
      v_total.push_back(mib(v->total_kib));
      ratio.push_back(mib(v->total_kib) / mib(a->total_kib));
    }
    std::printf("idle_uss_mib median: velto %.1f anchor %.1f ratio %.2f, runs %zu, load average %.2f\n",
                median(v_total), median(a_total), median(ratio), v_total.size(), load_average());
  }
  return 0;
}
