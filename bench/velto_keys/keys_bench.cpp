// Keyboard hook timings:
//   HookDecision      - one key event through the hook state (resync, blocking
//                       set scan, event send) with the scripted host; p50/p99
//                       in microseconds.
//   XRecordEndToEnd   - an XTest key press on a private Xvfb until the
//                       listener hands the event to its owner; p50/p99 in ms.
//   HookThreadIdle    - context switches per second of an idle X11 listener's
//                       threads (the hook thread and its recording readers).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "velto-keys/backend/fake/fake_host.hpp"
#include "velto-keys/backend/x11/x11_host.hpp"
#include "velto-keys/hook/hook_state.hpp"
#include "velto-keys/hook/listener.hpp"
#include "velto-keys/hook/vk_table.hpp"

// tests/velto_keys/x11_input.cpp
bool fake_keycodes(const std::string& display, std::initializer_list<std::pair<unsigned, bool>> keys);
bool fake_keycodes_kept(const std::string& display,
                        std::initializer_list<std::pair<unsigned, bool>> keys);

namespace {

using namespace velto::keys;
using Clock = std::chrono::steady_clock;

// Sorts its own copy of the samples and picks percentiles by truncated index, without
// interpolation: with 300 samples p50 is element 149 (0.50 * 299 = 149.5) and p99 is element 296.
// With no samples it adds no counters, and the early return also keeps back() off an empty vector.
void report(benchmark::State& state, std::vector<double> samples, double scale) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))] * scale; };
  state.counters["p50"] = at(0.50);
  state.counters["p99"] = at(0.99);
  state.counters["max"] = samples.back() * scale;
}

void HookDecision(benchmark::State& state) {
  auto control = std::make_shared<fake::FakeHostControl>();
  fake::FakeHost host(control);
  auto events = std::make_shared<velto::utils::Channel<KeyEvent>>();
  auto blocking = std::make_shared<BlockingSet>();
  for (const char* h : {"ctrl+space", "alt_right", "ctrl+shift+a", "super+f13", "mouse4",
                        "ctrl_left+super_left", "alt+space", "escape"}) {
    blocking->add(*Hotkey::parse(h));
  }
  HookState hook(host, events, blocking);
  // Key 32 goes down twice before its release, like a held key repeating, and 'A' comes only after
  // control is up. Every key pressed is released by the end, so the modulo below can restart the
  // script with nothing left held.
  const KeyboardInput script[] = {
      {vk::LCONTROL, 0x1D, false, true, 0}, {32, 0x39, false, true, 0}, {32, 0x39, false, true, 0},
      {32, 0x39, false, false, 0},          {vk::LCONTROL, 0x1D, false, false, 0},
      {'A', 0x1E, false, true, 0},          {'A', 0x1E, false, false, 0}};
  std::vector<double> samples;
  std::size_t i = 0;
  for (auto _ : state) {
    const KeyboardInput& in = script[i++ % std::size(script)];
    // The scripted host must show the key's new state before the hook sees the event. This is done
    // before t0, so it is not part of the sample.
    control->set_key_down(in.vk, in.down);
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(hook.keyboard(in));
    const auto t1 = Clock::now();
    // The same interval is recorded twice: in seconds, as UseManualTime expects, and in
    // microseconds for the percentiles, which is why report gets a scale of 1.0.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    // Empties the channel outside the timed part, so events do not pile up over the 200000
    // iterations.
    while (events->try_recv()) {
    }
  }
  report(state, std::move(samples), 1.0);
  state.SetLabel("microseconds");
}
BENCHMARK(HookDecision)->UseManualTime()->Iterations(200000);

// The session starts on the first call and is then shared by the X11 benchmarks until the process
// exits. A failed start aborts, since there is no benchmark state here to carry the error.
velto::test::DesktopSession& desktop() {
  static auto session = [] {
    auto d = velto::test::DesktopSession::start({.window_manager = false});
    if (!d) std::abort();
    return std::move(*d);
  }();
  return *session;
}

// Presses and releases a key until the listener reports something, for at most 50 waits of 200 ms,
// about 10 s. It then discards events until 100 ms pass without one, so that a leftover probe
// event is not taken for a later key.
bool wait_ready(KeyboardListener& listener) {
  bool ready = false;
  for (int i = 0; i < 50 && !ready; ++i) {
    fake_keycodes(desktop().display(), {{96, true}, {96, false}});  // F12
    auto e = listener.recv_timeout(std::chrono::milliseconds(200));
    ready = e.has_value();
  }
  while (listener.recv_timeout(std::chrono::milliseconds(100))) {
  }
  return ready;
}

void XRecordEndToEnd(benchmark::State& state) {
  auto listener = KeyboardListener::create(nullptr, x11::factory(desktop().display()));
  if (!listener) {
    state.SkipWithError(listener.error().message().c_str());
    return;
  }
  if (!wait_ready(**listener)) std::fprintf(stderr, "listener never reported a key\n");
  std::vector<double> samples;
  for (auto _ : state) {
    // The clock starts before the key is injected, so each sample includes the time of the
    // injecting call itself.
    const auto t0 = Clock::now();
    fake_keycodes_kept(desktop().display(), {{38, true}});  // a
    auto e = (*listener)->recv_timeout(std::chrono::seconds(2));
    const auto t1 = Clock::now();
    if (!e) {
      // This second wait only tells a late event from a lost one in the message; the run fails
      // either way.
      auto late = (*listener)->recv_timeout(std::chrono::seconds(5));
      std::fprintf(stderr, "no event after %zu samples (%s), late: %s\n", samples.size(),
                   e.error().message().c_str(), late ? "yes" : "no");
      state.SkipWithError("no event");
      // SkipWithError does not leave a range-based benchmark loop by itself, hence the break.
      // Samples taken so far still reach report.
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    samples.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // The release and its event are handled after timing. Unless that event is taken here, the
    // next iteration would receive it in place of its own press.
    fake_keycodes_kept(desktop().display(), {{38, false}});
    (void)(*listener)->recv_timeout(std::chrono::seconds(2));
  }
  report(state, std::move(samples), 1.0);
  state.SetLabel("milliseconds");
}
BENCHMARK(XRecordEndToEnd)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

std::set<std::string> task_ids() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// Adds voluntary and involuntary switches from the thread's status file. A thread that has already
// exited has no such file and counts as 0.
long switches(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/status");
  std::string line;
  long total = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

void HookThreadIdle(benchmark::State& state) {
  const auto before = task_ids();
  auto listener = KeyboardListener::create(nullptr, x11::factory(desktop().display()));
  if (!listener) {
    state.SkipWithError(listener.error().message().c_str());
    return;
  }
  wait_ready(**listener);
  std::vector<std::string> hook_threads;
  // The listener's threads are those absent from the set taken before it was created.
  for (const auto& t : task_ids()) {
    if (!before.contains(t)) hook_threads.push_back(t);
  }
  double per_second = 0;
  for (auto _ : state) {
    long start = 0, end = 0;
    for (const auto& t : hook_threads) start += switches(t);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (const auto& t : hook_threads) end += switches(t);
    // The sum over all the listener's threads, not an average per thread: 6 switches in the 3 s
    // sleep give 2.0.
    per_second = static_cast<double>(end - start) / 3.0;
  }
  state.counters["wakeups_per_s"] = per_second;
  state.counters["threads"] = static_cast<double>(hook_threads.size());
}
// One iteration is enough, as each sleeps 3 s and per_second keeps only the last result.
BENCHMARK(HookThreadIdle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
