// Run: build/bench/tray_overlay/velto_tray_overlay_bench
// Starts its own private desktop (Xvfb, openbox, session bus, trayer).
// Each iteration is timed by hand; the median is reported as a counter.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>

#include "desktop/gtk_desktop.hpp"
#include "overlay/gtk/gtk_overlay_host.hpp"
#include "platform/tray/linux/gtk_tray_host.hpp"
#include "tray/tray_state.hpp"

namespace {

using namespace std::chrono_literals;
using namespace velto;
using Clock = std::chrono::steady_clock;

// Measures how long a tray menu update and the showing of the overlay window take on a real X
// desktop. The benchmarks share one session, started on first use by desktop() and ended in main
// after the last run. Each timed step triggers a change, then runs the GLib main context on the
// same thread until a counter or flag shows that the change has arrived. The times are collected
// in a vector, from which report_median derives the counters.
std::unique_ptr<test::DesktopSession> session;

test::DesktopSession* desktop() {
  if (!session) {
    auto d = test::start_gtk_desktop();
    if (!d) std::abort();
    session = std::move(*d);
  }
  return session.get();
}

// Sorts the caller's vector in place. With an even number of times the median is the upper of the
// two middle values: 200 times give index 100. Without times no counter is set.
void report_median(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}

// Forwards to a real host and counts completed updates.
class CountingHost final : public platform::tray::TrayHost {
 public:
  explicit CountingHost(std::shared_ptr<platform::tray::TrayHost> inner) : inner_(std::move(inner)) {}
  std::string kind() const override { return inner_->kind(); }
  std::expected<void, std::string> set_icon(const std::string& p, const platform::tray::Image& i) override {
    return inner_->set_icon(p, i);
  }
  std::expected<void, std::string> set_menu(const platform::tray::Menu& m) override {
    auto r = inner_->set_menu(m);
    // Counted after the real host has returned, and also when it reports an error, so a waiting
    // loop does not hang on a failed update.
    ++menus;
    return r;
  }
  std::expected<void, std::string> set_tooltip(const std::string& t) override { return inner_->set_tooltip(t); }
  std::expected<void, std::string> set_visible(bool v) override { return inner_->set_visible(v); }
  int menus = 0;

 private:
  std::shared_ptr<platform::tray::TrayHost> inner_;
};

// The inputs are constant, so between two snapshots in a run just the activity passed to
// build_snapshot differs.
tray::SnapshotInputs inputs() {
  tray::SnapshotInputs in;
  in.selected_model = "small";
  in.app_language = "en";
  in.model_loaded = true;
  in.models = {{{"tiny", "Tiny"}, true}, {{"small", "Small"}, true}, {{"base", "Base"}, true},
               {{"medium", "Medium"}, true}, {{"large", "Large"}, true}};
  in.language = tray::SnapshotInputs::LanguageSource{
      {"en", "de", "fr", "es", "it", "ja", "zh", "pt", "ru", "nl"},
      {language_detection::policy::LanguageStatus::Kind::Auto},
      {"de", "fr"}};
  return in;
}

// Sync on a state change, until the host shows the new menu and icon.
void tray_refresh(benchmark::State& state, std::shared_ptr<platform::tray::TrayHost> real) {
  auto host = std::make_shared<CountingHost>(std::move(real));
  tray::TrayDeps deps{
      .build_snapshot = [](tray::TrayActivity a) { return tray::build_snapshot(inputs(), a); },
      .load_icon =
          [](const std::string& path) {
            return platform::tray::gtk::load_image(std::string(VELTO_SOURCE_DIR) + "/" + path);
          },
      .post_to_main = [](std::function<void()> task) -> std::expected<void, std::string> {
        // The task moves to the heap because it runs after this call returns. G_SOURCE_REMOVE
        // makes it run once, and the destroy callback frees it even if the source is removed
        // before running. G_PRIORITY_DEFAULT puts it ahead of ordinary idle work.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
              (*static_cast<std::function<void()>*>(p))();
              return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(task)),
            [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
        return {};
      }};
  tray::TrayController tray(std::move(deps), host);
  // The first menu is built here, outside the timing, so the loop measures changes to an existing
  // one.
  tray.sync_after_action(tray::TrayActivity::Idle);
  test::iterate_until([&] { return host->menus > 0; }, 5s);
  std::vector<double> ms;
  bool recording = false;
  for (auto _ : state) {
    // Flipping before the call makes the first iteration go from Idle to Recording, so each sync
    // carries a real change of state.
    recording = !recording;
    // Read before the sync, so an update that completes inside the call is noticed as well;
    // otherwise the loop below could block waiting for another.
    const int before = host->menus;
    const auto t0 = Clock::now();
    tray.sync_after_action(recording ? tray::TrayActivity::Recording : tray::TrayActivity::Idle);
    while (host->menus == before) g_main_context_iteration(nullptr, TRUE);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report_median(state, ms);
  // Tasks still queued run here, while the controller and the host exist.
  test::drain_main_context();
}

void BM_TrayRefreshStatusIcon(benchmark::State& state) {
  auto* d = desktop();
  const int trayer = d->spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request"});
  // The host is made after this wait, so that the tray has had up to 10 seconds to appear on the X
  // server.
  test::iterate_until([] { return platform::tray::gtk::xembed_tray_present(); }, 10s);
  platform::tray::gtk::HostOptions o;
  o.resource_root = VELTO_SOURCE_DIR;
  auto host = platform::tray::gtk::make_tray_host(o);
  if (host->kind() != "status-icon") state.SkipWithError("no XEmbed tray");
  tray_refresh(state, host);
  // The host is let go and its pending events are handled while trayer still runs; stopping trayer
  // first would take the tray away from under the icon.
  host.reset();
  test::drain_main_context();
  d->stop(trayer);
}
BENCHMARK(BM_TrayRefreshStatusIcon)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_TrayRefreshAppIndicator(benchmark::State& state) {
  desktop();
  platform::tray::gtk::HostOptions o;
  o.resource_root = VELTO_SOURCE_DIR;
  // Constructed directly instead of through make_tray_host, so the kind of host is fixed.
  tray_refresh(state, std::make_shared<platform::tray::gtk::AppIndicatorHost>(o));
}
BENCHMARK(BM_TrayRefreshAppIndicator)->Iterations(200)->Unit(benchmark::kMillisecond);

// show_recording until the X server reports the window mapped.
void BM_OverlayShow(benchmark::State& state) {
  desktop();
  auto host = std::make_shared<overlay::gtk::GtkOverlayHost>(overlay::gtk::GtkOverlayOptions{});
  auto ov = overlay::Overlay::create(host, [] { return overlay::OverlaySettings{}; });
  // Creating the window ahead of the loop keeps that cost out of the measured time.
  ov->create_window();
  if (!host->has_window()) {
    state.SkipWithError("no overlay window");
    return;
  }
  bool mapped = false;
  // The handlers keep a pointer to the local flag, so the overlay and host are released before
  // this function returns. Returning FALSE lets other handlers see the event too.
  g_signal_connect(host->window(), "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     *static_cast<bool*>(p) = true;
                     return FALSE;
                   }),
                   &mapped);
  g_signal_connect(host->window(), "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     *static_cast<bool*>(p) = false;
                     return FALSE;
                   }),
                   &mapped);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ov->show_recording("recording");
    while (!mapped) g_main_context_iteration(nullptr, TRUE);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    state.PauseTiming();
    host->hide_window();
    // The flag must be false again before the next show, or its waiting loop would end at once and
    // record too short a time.
    test::iterate_until([&] { return !mapped; }, 5s);
    test::drain_main_context();
    state.ResumeTiming();
  }
  report_median(state, ms);
  ov.reset();
  host.reset();
  test::drain_main_context();
}
BENCHMARK(BM_OverlayShow)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The session is null if no benchmark asked for a desktop. The display is closed while its X
  // server still runs, because GDK ends the program when a connection in use breaks.
  if (session) {
    gdk_display_close(gdk_display_get_default());
    test::end_gtk_desktop(session);
  }
  return 0;
}
