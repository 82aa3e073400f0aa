// Learning from large fields, and reading a 2,000-character field over
// AT-SPI on a private desktop (Xvfb, accessibility bus, a GTK entry).
#include <benchmark/benchmark.h>

#include <thread>

#include "auto_learn/learner.hpp"
#include "desktop/desktop_session.hpp"
#include "platform/input/focus/focus.hpp"
#include "platform/uia/uia.hpp"

namespace {

using namespace std::chrono_literals;

// Times the correction learner on long texts and the accessibility reader on a live field, all fed
// by this builder. It returns exactly chars bytes of ASCII filler with inner in the middle: for
// 2000 and the 16-byte " the Jason file ", the filler is cut to 1984 bytes and split 992 and 992.
// inner must not be longer than chars, or the unsigned subtraction wraps.
std::string field_text(std::size_t chars, const std::string& inner) {
  std::string s;
  const std::string filler = "lorem ipsum dolor sit amet ";
  while (s.size() + inner.size() < chars) s += filler;
  s.resize(chars - inner.size());
  return s.substr(0, s.size() / 2) + inner + s.substr(s.size() / 2);
}

void BM_Learn20kField(benchmark::State& state) {
  const std::string pasted = "please send the Jason file before noon";
  const std::string edited = field_text(20000, " please send the JSON file before noon ");
  for (auto _ : state) {
    auto found = velto::auto_learn::learner::extract_corrections(pasted, edited);
    benchmark::DoNotOptimize(found);
    // The texts differ in one word, Jason to JSON, so exactly one correction is expected; any
    // other count marks the run as failed.
    if (found.size() != 1) state.SkipWithError("correction not found");
  }
}
BENCHMARK(BM_Learn20kField)->Unit(benchmark::kMillisecond);

void BM_Learn2kRewrite(benchmark::State& state) {
  // A whole pasted paragraph against its edited copy (global alignment).
  const std::string pasted = field_text(2000, " the Jason file ");
  std::string edited = pasted;
  // The filler holds no "Jason", so find hits the inserted one. The edited copy is one byte
  // shorter, 1,999.
  edited.replace(edited.find("Jason"), 5, "JSON");
  for (auto _ : state) benchmark::DoNotOptimize(velto::auto_learn::learner::extract_corrections(pasted, edited));
}
BENCHMARK(BM_Learn2kRewrite)->Unit(benchmark::kMillisecond);

void BM_ReadFocusedField2k(benchmark::State& state) {
  auto desktop = velto::test::DesktopSession::start({.accessibility = true});
  if (!desktop) {
    state.SkipWithError(desktop.error().c_str());
    return;
  }
  (*desktop)->apply_to_environment();
  (*desktop)->spawn({VELTO_FIELD_WINDOW, "velto-bench-field"});
  auto found = (*desktop)->run({"xdotool", "search", "--sync", "--name", "velto-bench-field"}, 15s);
  // The search can print several window ids, one per line; the first is used.
  std::string window = found.out.substr(0, found.out.find('\n'));
  (*desktop)->run({"xdotool", "windowactivate", "--sync", window});
  const std::string text = field_text(2000, "");
  (*desktop)->run({"xdotool", "type", "--delay", "0", text}, 120s);
  // release() passes ownership to a shared_ptr, the form in which the reader takes its focus
  // source.
  std::shared_ptr<velto::platform::input::FocusSource> focus(
      velto::platform::input::open_x11_focus((*desktop)->display().c_str()).release());
  auto reader = velto::platform::uia::open_atspi_reader(focus);
  if (!reader) {
    state.SkipWithError(reader.error().c_str());
    return;
  }
  // Waits up to about 10 seconds, outside the timed loop, until the reader reports the whole text.
  // Running out of tries is no error here, because the timed loop checks the length again and
  // skips.
  for (int i = 0; i < 100; ++i) {
    auto r = (*reader)->read_focused_text();
    if (r && r->text.size() == text.size()) break;
    std::this_thread::sleep_for(100ms);
  }
  for (auto _ : state) {
    auto r = (*reader)->read_focused_text();
    if (!r || r->text.size() != text.size()) {
      state.SkipWithError("field not read");
      break;
    }
  }
}
BENCHMARK(BM_ReadFocusedField2k)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
