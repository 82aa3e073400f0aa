// Text delivery on a private X desktop into a GTK text view:
//   - paste delivery of a 1,000-character transcript, beyond its fixed waits
//     (the configured delays are set to 0; the chord's 100 ms pause is
//     subtracted), legacy and reliable;
//   - direct typing speed (characters per second until the view shows the
//     whole text);
//   - putting a 10 MB image target back on the clipboard, alone and
//     together with another client reading it in full.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "clipboard/clipboard.hpp"
#include "clipboard/probe.hpp"
#include "clipboard/rig.hpp"
#include "utils/utf8.hpp"

namespace {

using namespace std::chrono_literals;
using velto::test::DesktopSession;
using velto::test::Probe;
using velto::test::ShellRig;
namespace pc = velto::platform::clipboard;

// Runs pastes, direct typing and clipboard restores against a real X desktop and reports medians
// of its own samples. These three objects are shared by all the benchmarks: main fills them in the
// order desktop, view, rig before it runs any benchmark, and resets them in reverse afterwards.
// The delivery benchmarks change the rig's settings and leave them changed, so each one sets the
// paste method it needs at its start.
std::unique_ptr<DesktopSession> desktop;
std::unique_ptr<Probe> view;
std::unique_ptr<ShellRig> rig;

// 1,000 characters (code points): words with accents, some CJK and emoji.
std::string transcript_1000() {
  const std::string text =
      "dictation caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC text \xF0\x9F\x98\x80 r\xC3\xA9sum\xC3\xA9 ";
  std::vector<std::string> chars;
  // Decoding moves i past one code point, so each entry of chars holds all the bytes of one
  // character. Cycling through the entries then gives 1,000 characters, not bytes, and cannot cut
  // a multi-byte sequence.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    velto::utils::decode_utf8_at(text, i);
    chars.push_back(text.substr(start, i - start));
  }
  std::string out;
  for (std::size_t n = 0; n < 1000; ++n) out += chars[n % chars.size()];
  return out;
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count averages the middle
// two: 1, 2, 3, 10 gives 2.5. No samples give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A mismatch is not final, since the text may still be arriving; it is compared every 2 ms for up
// to 10 seconds. A caller that times this wait therefore includes up to one polling step.
bool view_shows(const std::string& want) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (view->text() == want) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

void paste_delivery(benchmark::State& state, bool reliable) {
  const std::string text = transcript_1000();
  rig->settings.paste_method = velto::PasteMethod::CtrlV;
  rig->settings.paste_delay_ms = 0;
  rig->settings.paste_delay_after_ms = 0;
  rig->settings.reliable_paste = reliable;
  std::vector<double> samples;
  for (auto _ : state) {
    view->clear();
    // Each round starts with paste_tx shut down and "OLD" on the clipboard, before the clock
    // starts.
    velto::paste_tx::shutdown();
    (void)rig->service->write_text("OLD");
    const auto t0 = std::chrono::steady_clock::now();
    auto r = velto::clipboard::paste(text, rig->app);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) state.SkipWithError(r.error().c_str());
    // Only the call to paste is timed; the wait for the view comes after t1. With a 100 ms pause,
    // a call of 112 ms counts as 12 ms.
    const std::chrono::duration<double> beyond = (t1 - t0) - velto::input::kChordPause;
    // The reported time is held at zero or above, while the sample behind median_ms keeps its
    // sign.
    state.SetIterationTime(std::max(0.0, beyond.count()));
    samples.push_back(beyond.count() * 1000);
    if (!view_shows(text)) state.SkipWithError("the view did not receive the text");
  }
  state.counters["median_ms"] = median(samples);
}
void BM_PasteDeliveryLegacy(benchmark::State& s) { paste_delivery(s, false); }
void BM_PasteDeliveryReliable(benchmark::State& s) { paste_delivery(s, true); }
// Manual time makes the report use the value from SetIterationTime, which leaves out the set-up
// and the check of the view.
BENCHMARK(BM_PasteDeliveryLegacy)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteDeliveryReliable)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_DirectTyping(benchmark::State& state) {
  const std::string text = transcript_1000();
  rig->settings.paste_method = velto::PasteMethod::Direct;
  std::vector<double> rates;
  for (auto _ : state) {
    view->clear();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = velto::clipboard::paste(text, rig->app);
    if (!r) state.SkipWithError(r.error().c_str());
    if (!view_shows(text)) state.SkipWithError("the view did not receive the text");
    // Unlike the paste benchmarks, the clock runs until the view shows the whole text: 1,000
    // characters in 0.5 s count as 2,000 per second.
    const auto d = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rates.push_back(1000.0 / d);
    state.SetIterationTime(d);
  }
  state.counters["median_chars_per_s"] = median(rates);
}
BENCHMARK(BM_DirectTyping)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

pc::Snapshot image_snapshot() {
  // The fixed seed gives the same bytes on every run.
  std::mt19937 rng(3);
  std::string image(10 * 1000 * 1000, '\0');
  for (auto& c : image) c = static_cast<char>(rng());
  pc::Snapshot s;
  s.had_owner = true;
  s.targets.push_back(pc::TargetData{"UTF8_STRING", "UTF8_STRING", 8, "OLD"});
  // The image must stay second, because the read-back benchmark compares with targets[1].
  s.targets.push_back(pc::TargetData{"image/png", "image/png", 8, std::move(image)});
  return s;
}

void BM_RestoreImage10MB(benchmark::State& state) {
  const auto snap = image_snapshot();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = rig->service->restore(snap);
    // The sample is taken before the error check, so a failed restore also adds one.
    samples.push_back(ms_since(t0));
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.counters["median_ms"] = median(samples);
}
BENCHMARK(BM_RestoreImage10MB)->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_RestoreImage10MBAndReadBack(benchmark::State& state) {
  const auto snap = image_snapshot();
  // The reader has a connection of its own, apart from the rig's, and is opened once, outside the
  // timing.
  auto reader = pc::x11_connections()();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = rig->service->restore(snap);
    if (!r) state.SkipWithError(r.error().c_str());
    auto back = (*reader)->read("image/png", pc::ReadLimits{});
    samples.push_back(ms_since(t0));
    // Comparing the 10 MB falls outside median_ms but inside the benchmark's own time, which is
    // not paused here.
    if (!back || back->bytes != snap.targets[1].bytes) state.SkipWithError("image not read back");
  }
  state.counters["median_ms"] = median(samples);
}
BENCHMARK(BM_RestoreImage10MBAndReadBack)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto d = DesktopSession::start();
  if (!d) {
    std::fprintf(stderr, "no desktop: %s\n", d.error().c_str());
    return 1;
  }
  desktop = std::move(*d);
  // x11_connections() is given no display name, so the environment has to point to the private
  // desktop before the rig is made.
  desktop->apply_to_environment();
  auto v = Probe::start(*desktop, {"view"}, "READY", 15s);
  if (!v) {
    std::fprintf(stderr, "%s\n", v.error().c_str());
    return 1;
  }
  view = std::move(*v);
  rig = std::make_unique<ShellRig>(pc::x11_connections(), velto::utils::real_clock_ptr());
  // Asking for the simulator here ends the program with status 1 before any benchmark runs if
  // there is none.
  if (!velto::input::shared_simulator(rig->app)) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The clipboard service is stopped while the display still exists; the desktop goes last because
  // the view and the rig use it.
  velto::paste_tx::shutdown();
  rig->service->shutdown();
  rig.reset();
  view.reset();
  desktop.reset();
  return 0;
}
