// Run: build/bench/dictation/velto_key_to_text_bench
// The built `velto` dictating into a window of this program, as a user
// does: hold Right Alt (the default binding), speak, release. Measured from
// the key release (sent with XTest) to the text in the focused entry (the
// window writes its text to a file, watched with inotify), minus the
// engine's own time as the program logs it ("Transcription completed in")
// and minus the settings' paste delay before the paste chord
// (paste_delay_ms, 60 ms by default; the delay after the chord comes after
// the text has landed). What remains includes the coordinator's 50 ms wait
// that tells a real key release from a bounce.
//
// Starts its own private desktop (Xvfb, openbox, session bus) and PulseAudio
// daemon (tests/pulse/pulse_fixture.sh), whose pipe source is a live
// microphone fed flite speech at real-time pace.
//
// Two runs: short phrases, and five-second dictations (a sentence said
// after 0.3 s, then silence until the key goes up five seconds after it
// went down).
//
// Counters: overhead_ms (median; the target is at most 100 ms), total_ms
// (median release-to-text), engine_ms (median), paste_delay_ms (the delay
// excluded), runs; and where the time goes, seen on the display: to_owner_ms
// (release to the program owning the clipboard with the text), to_chord_ms
// (owning to the paste chord's V going down, the paste delay included),
// chord_to_text_ms (the target window's paste, V down to text).
#include <sys/inotify.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "pulse/pulse_helpers.hpp"
#include "settings/settings.hpp"
#include "shell/dictation_home.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
// Last: Xlib defines macros that clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;
using Clock = std::chrono::steady_clock;

constexpr const char* kReady = "Microphone is receiving samples; recording is ready";
// The dictation's own line (the transcription manager writes a coarser one
// that begins alike).
constexpr const char* kEngine = "[velto_app_lib::actions][DEBUG] Transcription completed in ";
const std::vector<std::string> kPhrases = {"open the window", "turn off the light", "call me when you get home",
                                           "the lazy dog sleeps", "we meet at nine"};
// Sentences of a five-second dictation: each is said a moment after the key
// goes down, and the key goes up five seconds after it went down.
const std::vector<std::string> kSentences = {"could you book a table for four people at seven",
                                             "please remind me to call the dentist tomorrow morning",
                                             "the meeting has been moved to thursday afternoon",
                                             "send the quarterly report to the finance team by friday",
                                             "the train to boston leaves at half past nine"};
constexpr double kDictationSeconds = 5.0;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using test::eventually;

// A duration as the program logs it ("812.345678ms", "1.203456789s",
// "950.1µs") in milliseconds; negative when it cannot be read.
double log_duration_ms(const std::string& text) {
  static const std::regex kDuration(R"(^([0-9.]+)(ns|µs|us|ms|s))");
  std::smatch m;
  if (!std::regex_search(text, m, kDuration)) return -1;
  const double v = std::stod(m[1]);
  const std::string unit = m[2];
  if (unit == "s") return v * 1000;
  if (unit == "ms") return v;
  if (unit == "ns") return v / 1e6;
  return v / 1000;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Notes, on a display connection of its own, when the clipboard gets a new
// owner and when the V key goes down.
class DisplayMarks {
 public:
  struct Marks {
    std::optional<Clock::time_point> owned, v_down;
  };

  DisplayMarks() {
    x_ = XOpenDisplay(nullptr);
    if (!x_) return;
    const Window root = DefaultRootWindow(x_);
    int error = 0;
    if (XFixesQueryExtension(x_, &fixes_event_, &error))
      XFixesSelectSelectionInput(x_, root, XInternAtom(x_, "CLIPBOARD", False), XFixesSetSelectionOwnerNotifyMask);
    int first_event = 0;
    if (XQueryExtension(x_, "XInputExtension", &xi_opcode_, &first_event, &error)) {
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawKeyPress);
      XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
      XISelectEvents(x_, root, &mask, 1);
    }
    v_ = XKeysymToKeycode(x_, XK_v);
    XFlush(x_);
    thread_ = std::thread([this] { run(); });
  }
  ~DisplayMarks() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (x_) XCloseDisplay(x_);
  }
  void reset() {
    std::lock_guard<std::mutex> g(mu_);
    marks_ = {};
  }
  Marks marks() const {
    std::lock_guard<std::mutex> g(mu_);
    return marks_;
  }

 private:
  void run() {
    while (!stop_.load()) {
      pollfd p{ConnectionNumber(x_), POLLIN, 0};
      (void)::poll(&p, 1, 50);
      while (XPending(x_) > 0) {
        XEvent e;
        XNextEvent(x_, &e);
        const auto now = Clock::now();
        std::lock_guard<std::mutex> g(mu_);
        if (e.type == fixes_event_ + XFixesSelectionNotify) {
          if (!marks_.owned) marks_.owned = now;
        } else if (e.xcookie.type == GenericEvent && e.xcookie.extension == xi_opcode_ &&
                   XGetEventData(x_, &e.xcookie)) {
          const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
          if (e.xcookie.evtype == XI_RawKeyPress && raw->detail == v_ && !marks_.v_down) marks_.v_down = now;
          XFreeEventData(x_, &e.xcookie);
        }
      }
    }
  }

  Display* x_ = nullptr;
  int fixes_event_ = 0;
  int xi_opcode_ = 0;
  int v_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Marks marks_;
  std::thread thread_;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Rig {
  std::unique_ptr<test::DesktopSession> desktop;
  test::TempDir home{"key-to-text-bench"};
  test::TempDir pulse{"key-to-text-pulse"};
  std::unique_ptr<pt::LiveMicrophone> mic;
  Display* x = nullptr;
  KeyCode alt_r = 0;
  int velto = -1;

  fs::path entry_file() const { return home.path() / "entry.txt"; }
  std::string log() const { return test::program_log(home.path()); }

  std::expected<void, std::string> start() {
    auto d = test::DesktopSession::start();
    if (!d) return std::unexpected(d.error());
    desktop = std::move(*d);
    desktop->apply_to_environment();
    const std::string script = std::string(VELTO_SOURCE_DIR) + "/tests/pulse/pulse_fixture.sh";
    int status = 0;
    pt::run("sh '" + script + "' start '" + pulse.path().string() + "'", &status);
    if (status != 0) return std::unexpected(std::string("the PulseAudio daemon did not start"));
    ::setenv("PULSE_SERVER", ("unix:" + (pulse.path() / "native").string()).c_str(), 1);
    test::use_dictation_home(home.path());
    mic = std::make_unique<pt::LiveMicrophone>((pulse.path() / "run" / "pipe").string());
    if (desktop->spawn({VELTO_FIELD_WINDOW, "bench-target", entry_file().string()}) <= 0)
      return std::unexpected(std::string("no target window"));
    std::string target;
    if (!eventually([&] {
          auto r = desktop->run({"xdotool", "search", "--name", "^bench-target$"});
          target = r.out.substr(0, r.out.find('\n'));
          return r.exit_code == 0 && !target.empty();
        },
        20s))
      return std::unexpected(std::string("the target window did not appear"));
    velto = desktop->spawn({(fs::path(VELTO_BINARY_DIR) / "velto").string()});
    if (velto <= 0) return std::unexpected(std::string("velto did not start"));
    if (!eventually([&] { return log().find("Shortcuts initialized successfully") != std::string::npos; }, 90s))
      return std::unexpected(std::string("velto did not register its shortcuts"));
    if (desktop->run({"xdotool", "windowactivate", "--sync", target}).exit_code != 0)
      return std::unexpected(std::string("cannot focus the target window"));
    x = XOpenDisplay(nullptr);
    if (!x) return std::unexpected(std::string("cannot open the display"));
    alt_r = XKeysymToKeycode(x, XK_Alt_R);
    return {};
  }

  // The program's key hook and coordinator lines after the last recording
  // that began: what became of a press that started nothing.
  std::string key_and_coordinator_lines() const {
    const std::string l = log();
    const auto last = l.rfind(kReady);
    std::istringstream in(l.substr(last == std::string::npos ? 0 : last));
    std::string out, line;
    while (std::getline(in, line))
      if (line.find("velto-keys") != std::string::npos || line.find("transcription_coordinator") != std::string::npos)
        out += line + "\n";
    return out.empty() ? "(nothing)\n" : out;
  }

  void key(bool down) {
    XTestFakeKeyEvent(x, alt_r, down ? True : False, 0);
    XFlush(x);
  }

  ~Rig() {
    if (x) XCloseDisplay(x);
    if (desktop && velto > 0) desktop->stop(velto, 10s);
    mic.reset();
    desktop.reset();
    pt::run("sh '" + std::string(VELTO_SOURCE_DIR) + "/tests/pulse/pulse_fixture.sh' stop '" + pulse.path().string() +
            "'");
  }
};

// Waits for the entry file to be replaced (the window writes it through a
// rename); the moment it saw that.
std::optional<Clock::time_point> wait_for_text(int inotify, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  alignas(inotify_event) char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{inotify, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const auto seen = Clock::now();
    const ssize_t n = ::read(inotify, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len > 0 && std::string(e->name) == "entry.txt") return seen;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return std::nullopt;
}

void BM_KeyReleaseToText(benchmark::State& state) {
  Rig rig;
  if (auto r = rig.start(); !r) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ::inotify_add_watch(inotify, rig.home.path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  const double paste_delay = static_cast<double>(settings::get_settings().paste_delay_ms);
  DisplayMarks marks;
  std::vector<double> total, engine, overhead, to_owner, to_chord, chord_to_text;
  const bool five_seconds = state.range(0) == 1;
  for (auto _ : state) {
    for (const auto& phrase : five_seconds ? kSentences : kPhrases) {
      auto speech = pt::make_speech(rig.home.path().string(), phrase, 16000).pipe_48k_stereo;
      if (five_seconds) {
        // 0.3 s before the words, silence after them up to five seconds.
        speech = pt::in_silence(speech, 0.3, 0.0);
        speech.resize(std::max(speech.size(), std::size_t(kDictationSeconds * 48000 * 2)), 0);
      } else {
        speech.resize(speech.size() + 48000, 0);
      }
      const std::size_t ready = count(rig.log(), kReady);
      const std::size_t engines = count(rig.log(), kEngine);
      rig.key(true);
      if (!eventually([&] { return count(rig.log(), kReady) > ready; }, 30s)) {
        rig.key(false);
        const std::string why = "the recording did not start; what the key hook and the coordinator logged since "
                                "the last dictation:\n" + rig.key_and_coordinator_lines();
        state.SkipWithError(why.c_str());
        return;
      }
      rig.mic->say(speech);
      rig.mic->wait_said(60s);
      // Drop what the window wrote before (nothing: the entry only changes
      // when text lands).
      char drain[4096];
      while (::read(inotify, drain, sizeof drain) > 0) {
      }
      marks.reset();
      rig.key(false);
      const auto released = Clock::now();
      auto landed = wait_for_text(inotify, 60s);
      if (!landed) {
        state.SkipWithError("no text reached the entry");
        return;
      }
      const double ms = ms_between(released, *landed);
      if (const auto m = marks.marks(); m.owned && m.v_down) {
        to_owner.push_back(ms_between(released, *m.owned));
        to_chord.push_back(ms_between(*m.owned, *m.v_down));
        chord_to_text.push_back(ms_between(*m.v_down, *landed));
      }
      // The engine's time of this dictation, from the log line it wrote.
      double engine_ms = -1;
      eventually([&] { return count(rig.log(), kEngine) > engines; }, 10s);
      const std::string l = rig.log();
      std::size_t at = 0;
      for (std::size_t i = 0; i <= engines && at != std::string::npos; ++i) at = l.find(kEngine, i == 0 ? 0 : at + 1);
      if (at != std::string::npos) engine_ms = log_duration_ms(l.substr(at + std::string(kEngine).size(), 32));
      if (engine_ms < 0) {
        state.SkipWithError("the engine time was not logged");
        return;
      }
      total.push_back(ms);
      engine.push_back(engine_ms);
      overhead.push_back(ms - engine_ms - paste_delay);
    }
  }
  ::close(inotify);
  state.counters["overhead_ms"] = median(overhead);
  state.counters["total_ms"] = median(total);
  state.counters["engine_ms"] = median(engine);
  state.counters["paste_delay_ms"] = paste_delay;
  state.counters["runs"] = static_cast<double>(total.size());
  state.counters["to_owner_ms"] = median(to_owner);
  state.counters["to_chord_ms"] = median(to_chord);
  state.counters["chord_to_text_ms"] = median(chord_to_text);
}
// 0: short phrases, each followed by half a second of silence; 1: five-second
// dictations (a sentence, then silence until the key goes up).
BENCHMARK(BM_KeyReleaseToText)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
