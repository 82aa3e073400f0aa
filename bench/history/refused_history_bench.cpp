// Run: build/bench/history/velto_refused_history_bench
// REFUSED_BENCH_VELTO=/other/build/velto measures another build of the
// program with this build's fixtures.
//
// The built `velto` started, on a private desktop of its own (Xvfb,
// openbox), on a history it has to refuse: a log-mode history cut to a third
// of its size beside its log and index, the same beside a garbage index, and
// random bytes beside a log and a garbage index. For each: the time from the
// program's start to its message box on the screen (the window titled
// "Quibquibquib", seen in the window manager's client list, polled every 5 ms), the
// SHA-256 of the database, its log and its index before the start and after
// the program ended (printed), and whether a main window existed while the
// box was shown. The box is closed with Escape, as a user may.
//
// Counters per case: to_message_ms, to_line_ms (the reason on the
// program's standard error, the end of the check), unchanged (1 when all three files are
// byte for byte as before), main_window (1 when the program had a main
// window behind the box), status (the program's exit status).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "history/database_files.hpp"
#include "shell/dictation_home.hpp"
#include "support/eventually.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"
// Last: Xlib defines macros that clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
using Clock = std::chrono::steady_clock;

fs::path program() {
  const char* other = std::getenv("REFUSED_BENCH_VELTO");
  return other != nullptr && *other != '\0' ? fs::path(other) : fs::path(VELTO_BINARY_DIR) / "velto";
}

std::string sha256(const fs::path& p) {
  if (!fs::exists(p)) return "(none)";
  FILE* f = ::popen(("sha256sum '" + p.string() + "'").c_str(), "r");
  if (f == nullptr) return "?";
  char buf[128] = {};
  const std::size_t n = std::fread(buf, 1, 64, f);
  ::pclose(f);
  return std::string(buf, n);
}

std::vector<std::string> digests(const fs::path& db) {
  std::vector<std::string> out;
  for (const char* side : {"", "-wal", "-shm"}) out.push_back(sha256(db.string() + side));
  return out;
}

// The id of the top-level window titled `title` in the window manager's
// client list, or 0.
Window client_titled(Display* x, const std::string& title) {
  const Atom list = XInternAtom(x, "_NET_CLIENT_LIST", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, DefaultRootWindow(x), list, 0, 1024, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) != Success ||
      data == nullptr)
    return 0;
  Window found = 0;
  const auto* windows = reinterpret_cast<const Window*>(data);
  for (unsigned long i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    if (XFetchName(x, windows[i], &name) != 0 && name != nullptr) {
      if (title == name) found = windows[i];
      XFree(name);
    }
  }
  XFree(data);
  return found;
}

struct Form {
  const char* name;
  std::function<void(const fs::path&)> make;
};

const Form kForms[] = {
    {"log-mode history cut to a third beside its log and index",
     [](const fs::path& db) {
       test::history_with_unfolded_log(db, true, 200);
       test::cut_to_a_third(db);
     }},
    {"log-mode history cut to a third beside its log and a garbage index",
     [](const fs::path& db) {
       test::history_with_unfolded_log(db, true, 200);
       test::cut_to_a_third(db);
       test::write_bytes(db.string() + "-shm", test::random_bytes(32768, 21));
     }},
    {"random bytes beside a log and a garbage index",
     [](const fs::path& db) {
       test::history_with_unfolded_log(db);
       test::write_bytes(db, test::random_bytes(20000, 22));
       test::write_bytes(db.string() + "-shm", test::random_bytes(32768, 23));
     }},
};

void BM_RefusedHistory(benchmark::State& state) {
  const Form& form = kForms[state.range(0)];
  auto desktop = test::DesktopSession::start();
  if (!desktop) {
    state.SkipWithError(desktop.error().c_str());
    return;
  }
  (*desktop)->apply_to_environment();
  test::TempDir home("refused-history-bench");
  test::use_dictation_home(home.path());
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) {
    state.SkipWithError("cannot open the display");
    return;
  }
  // A window listed a moment ago may be gone when its name is asked for.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  const fs::path db = test::program_data_dir(home.path()) / "history.db";
  fs::create_directories(db.parent_path());
  form.make(db);
  const auto before = digests(db);
  double to_message = -1, to_line = -1;
  int status = -1;
  bool main_window = false;
  for (auto _ : state) {
    const fs::path output = home.path() / "output.txt";
    const auto started = Clock::now();
    const int pid = (*desktop)->spawn({"sh", "-c", "exec \"$0\" >\"$1\" 2>&1", program().string(), output.string()});
    Window box = 0;
    while (box == 0 && Clock::now() - started < 30s) {
      if (to_line < 0 && test::read_file(output).find("Failed to initialize history manager") != std::string::npos)
        to_line = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      box = client_titled(x, "Quibquibquib");
      if (box == 0) std::this_thread::sleep_for(5ms);
    }
    if (box == 0) {
      state.SkipWithError("no message box");
      (*desktop)->stop(pid);
      break;
    }
    to_message = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    main_window = (*desktop)->run({"xdotool", "search", "--classname", "^main$"}).exit_code == 0;
    const std::string id = std::to_string(box);
    (*desktop)->run({"xdotool", "windowactivate", "--sync", id});
    (*desktop)->run({"xdotool", "key", "Escape"});
    if (!test::eventually([&] { return client_titled(x, "Quibquibquib") == 0; }, 10s))
      std::fprintf(stderr, "-- the box did not close; the program is stopped\n");
    status = (*desktop)->stop(pid, 10s);
    std::fprintf(stderr, "-- %s\n%s", form.name, test::read_file(output).c_str());
  }
  XCloseDisplay(x);
  const auto after = digests(db);
  const char* names[] = {"history.db    ", "history.db-wal", "history.db-shm"};
  for (int i = 0; i < 3; ++i)
    std::fprintf(stderr, "   %s before %s\n   %s after  %s\n", names[i], before[i].c_str(), names[i],
                 after[i].c_str());
  state.counters["to_message_ms"] = to_message;
  state.counters["to_line_ms"] = to_line;
  state.counters["unchanged"] = before == after ? 1 : 0;
  state.counters["main_window"] = main_window ? 1 : 0;
  state.counters["status"] = status;
}
BENCHMARK(BM_RefusedHistory)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
