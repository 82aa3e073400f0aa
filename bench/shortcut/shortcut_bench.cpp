// Global shortcuts on a private X desktop (Xvfb):
//   - BM_KeyEventToCoordinator: a right-Alt press injected with XTest, until
//     the coordinator's input is queued (its stamp), through the key grab, the
//     grab thread, the adapter and the handler (which loads the settings).
//     Counters p50_us / p99_us / max_us over every press and release.
//   - BM_ChangeBindingRoundTrip: change_binding between two chords: the old
//     grab released, the text checked, four checked grabs, the settings file
//     written. Counters as above.
//   - BM_SettingsLoad: one settings load, the part of every key event that
//     reads the store (reference).
//   - BM_SettingsUpdate: one settings write on its own (reference for the
//     binding change).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "platform/dpapi/dpapi.hpp"
#include "platform/input/shortcuts/linux/x11_shortcuts.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "platform/shell/store/store.hpp"
#include "settings/settings.hpp"
#include "shortcut/shortcut.hpp"
#include "signal_handle/coordinator_seam.hpp"
#include "support/temp_dir.hpp"

// Xlib defines macros (Bool, Status, None) that clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
namespace ps = velto::platform::input::shortcuts;
using Clock = std::chrono::steady_clock;

struct World {
  std::unique_ptr<velto::test::DesktopSession> desktop;
  velto::test::TempDir dir{"velto-shortcut-bench"};
  std::shared_ptr<velto::platform::shell::FakeShell> shell = std::make_shared<velto::platform::shell::FakeShell>();
  velto::platform::shell::AppHandle app{shell};
  std::shared_ptr<velto::coordinator::TranscriptionCoordinator> coordinator =
      std::make_shared<velto::coordinator::TranscriptionCoordinator>();
  Display* xtest = nullptr;
  bool ok = false;

  World() {
    auto d = velto::test::DesktopSession::start();
    if (!d) return;
    desktop = std::move(*d);
    velto::settings::set_store_path(dir.path() / "settings_store.json");
    velto::settings::set_protector(std::make_shared<velto::dpapi::FakeProtector>());
    velto::settings::update([](velto::settings::AppSettings& s) {
      s.keyboard_implementation = velto::KeyboardImplementation::ShellShortcuts;
      s.post_process_enabled = false;
    });
    auto svc = ps::X11ShortcutService::open(desktop->display().c_str());
    if (!svc) return;
    app.state().manage<ps::GlobalShortcutService>(std::shared_ptr<ps::GlobalShortcutService>(std::move(*svc)));
    app.state().manage(coordinator);
    // No recording, and setting commands that reach nothing.
    app.state().manage(std::make_shared<velto::shortcut::ShortcutHooks>(velto::shortcut::ShortcutHooks{
        .is_recording = [] { return false; },
        .set_window_theme = [](std::string_view, velto::Theme) -> std::expected<void, std::string> { return {}; },
        .autostart = [](bool) -> std::expected<void, std::string> { return {}; },
        .tray_sync = [] {},
        .overlay_refresh = [] {},
        .words_upload = [] {},
        .set_debug_mode = [](bool) {},
        .set_overlay_enabled = [](bool) {},
        .mark_engine_settings_changed = [] {},
        .clear_gpu_unavailable = [] { return false; },
        .updater_disabled = [] { return false; },
    }));
    velto::shortcut::init_shortcuts(app);
    xtest = XOpenDisplay(desktop->display().c_str());
    ok = xtest != nullptr;
  }
  ~World() {
    if (xtest) XCloseDisplay(xtest);
  }
};

World& world() {
  static World w;
  return w;
}

void report(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = us.back();
  state.counters["samples"] = static_cast<double>(us.size());
}

void BM_KeyEventToCoordinator(benchmark::State& state) {
  World& w = world();
  if (!w.ok) {
    state.SkipWithError("no private desktop");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    for (bool down : {true, false}) {
      const auto t0 = Clock::now();
      XTestFakeKeyEvent(w.xtest, 108, down ? True : False, 0);
      XFlush(w.xtest);
      auto in = w.coordinator->channel().recv_for(velto::utils::real_clock(), 1s);
      if (!in || in->pressed != down) {
        state.SkipWithError("no coordinator input within 1 s");
        return;
      }
      const double micros = std::chrono::duration<double, std::micro>(in->stamped - t0).count();
      us.push_back(micros);
      state.SetIterationTime(micros / 1e6 / 2);
    }
  }
  report(state, std::move(us));
}
BENCHMARK(BM_KeyEventToCoordinator)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

// Times `step` (which returns false on failure) once per iteration, with
// the settings of `flip` alternating, and reports the percentiles.
template <class Step>
void timed_flips(benchmark::State& state, const char* failure, Step step) {
  if (!world().ok) {
    state.SkipWithError("no private desktop");
    return;
  }
  std::vector<double> us;
  bool flip = false;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok = step(flip);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!ok) {
      state.SkipWithError(failure);
      return;
    }
    state.SetIterationTime(us.back() / 1e6);
    flip = !flip;
  }
  report(state, std::move(us));
}

void BM_ChangeBindingRoundTrip(benchmark::State& state) {
  timed_flips(state, "change_binding failed", [](bool flip) {
    auto r = velto::shortcut::change_binding(world().app, "transcribe", flip ? "alt_right" : "ctrl+alt+f5");
    return r && r->success;
  });
}
BENCHMARK(BM_ChangeBindingRoundTrip)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// The settings write of a binding change on its own (the store syncs the
// file and its folder), for comparison with the round trip.
void BM_SettingsUpdate(benchmark::State& state) {
  timed_flips(state, "settings write failed", [](bool flip) {
    velto::settings::update([&](velto::settings::AppSettings& s) { s.start_hidden = flip; });
    return true;
  });
}
BENCHMARK(BM_SettingsUpdate)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_SettingsLoad(benchmark::State& state) {
  if (!world().ok) {
    state.SkipWithError("no private desktop");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(velto::settings::get_settings());
}
BENCHMARK(BM_SettingsLoad)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
