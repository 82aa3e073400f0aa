// The built `velto` with a dictation cancelled a moment after its press, as
// a user who changes their mind does: Right Alt tapped (the default binding
// locks the recording on), then, 0 to 300 ms after the tap, the overlay's
// cancel button clicked or the tray menu's "Cancel" chosen (as soon as the
// overlay or the menu entry is there, when that is later). A cancel that
// comes while the press's start is still under way must end the recording
// that start begins.
//
// Each round is checked from outside: the program's capture stream is gone
// from the PulseAudio daemon and its log shows no recording begun after the
// cancel (no recording left running), the log shows the cancelled phase sent
// to the windows for the recording the press began, the tray menu has no
// "Cancel" and the overlay window is unmapped.
//
// VELTO_CANCEL_ROUNDS sets the rounds per way (default 4, their delays
// spread over 0-300 ms); bench/dictation/cancel_rounds.sh runs 50. Each
// way's figures are printed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "pulse/pulse_helpers.hpp"
#include "settings/settings.hpp"
#include "shell/accessible_page.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/temp_dir.hpp"
#include "tray/status_notifier_watcher.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;
using Clock = std::chrono::steady_clock;

namespace {

// What the program logs: a recording begun by the recording manager, a
// cancel taken up and finished, and the cancelled phase sent to the windows.
constexpr const char* kRecordingBegun = "Recording requested for binding transcribe";
constexpr const char* kCancelTaken = "Initiating operation cancellation...";
constexpr const char* kCancelDone = "Operation cancellation completed - returned to idle state";
constexpr const char* kCancelledPhase = "Sent recording state cancelled";

void progress(const std::string& step) { std::fprintf(stderr, "-- %s\n", step.c_str()); }

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Polls `done` while serving the test's own D-Bus objects (the tray
// watcher) until it holds or `bound` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (done()) return true;
    for (int i = 0; i < 20 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Everything the program logs from the moment the follower is made. The
// program deletes its log file when it is full and begins a new one, so a
// count over the files on disk can go down: the follower keeps the file it
// reads open, reads it to its end once the path names a new file, and goes
// on with the new one.
class LogFollower {
 public:
  explicit LogFollower(fs::path path) : path_(std::move(path)) {}
  ~LogFollower() {
    if (fd_ >= 0) ::close(fd_);
  }
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  const std::string& text() {
    for (int files = 0; files < 8; ++files) {
      drain();
      struct stat st {};
      const bool exists = ::stat(path_.c_str(), &st) == 0;
      if (fd_ >= 0 && (!exists || st.st_ino == ino_)) break;
      if (!exists) break;
      if (fd_ >= 0) ::close(fd_);
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) break;
      struct stat opened {};
      ino_ = ::fstat(fd_, &opened) == 0 ? opened.st_ino : 0;
    }
    return text_;
  }

 private:
  void drain() {
    if (fd_ < 0) return;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }

  fs::path path_;
  int fd_ = -1;
  ino_t ino_ = 0;
  std::string text_;
};

std::size_t rounds_per_way() {
  const char* v = std::getenv("VELTO_CANCEL_ROUNDS");
  const long n = v ? std::strtol(v, nullptr, 10) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 4;
}

enum class Way { OverlayButton, TrayMenu };
const char* way_name(Way w) { return w == Way::OverlayButton ? "the overlay's cancel button" : "the tray's Cancel"; }

struct Round {
  double asked_ms = 0;   // when the cancel was to be given, after the press
  double click_ms = -1;  // when it was given (the first click)
  int clicks = 0;        // the overlay's button: a click before its page drew it finds nothing
  bool recording_begun = false;
  bool cancelled_phase = false;  // exactly one, for the recording begun
  bool microphone_free = false;  // no capture stream of the program left
  bool no_later_recording = false;
  bool tray_idle = false;
  bool overlay_hidden = false;
  std::string log;  // what the program logged during the round
  bool ok() const {
    return clicks > 0 && recording_begun && cancelled_phase && microphone_free && no_later_recording && tray_idle &&
           overlay_hidden;
  }
  std::string describe() const {
    return fmt::format("asked {:.0f} ms, clicked {:.0f} ms ({} click(s)); recording begun {}, cancelled phase {}, "
                       "microphone free {}, no recording after the cancel {}, tray idle {}, overlay hidden {}",
                       asked_ms, click_ms, clicks, recording_begun, cancelled_phase, microphone_free,
                       no_later_recording, tray_idle, overlay_hidden);
  }
};

class CancelRaceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = test::accessible_desktop(home_.path());
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
    settings::update([](settings::AppSettings& s) {
      s.overlay_style = OverlayStyle::Minimal;
      s.overlay_position = OverlayPosition::Bottom;
    });
    auto w = test::StatusNotifierWatcher::start(desktop_->bus_address());
    ASSERT_TRUE(w) << w.error();
    watcher_ = std::move(*w);
    mic_ = std::make_unique<pt::LiveMicrophone>(pt::fixture_dir() + "/run/pipe");
  }
  void TearDown() override {
    if (velto_ > 0) desktop_->stop(velto_, 10s);
    mic_.reset();
    watcher_.reset();
    desktop_.reset();
  }

  const std::string& log() { return log_.text(); }
  test::Geometry overlay() const { return test::geometry(*desktop_, overlay_); }
  bool tray_shows_cancel() { return watcher_->menu_has("Cancel"); }
  // The program's capture streams on the daemon (it is the only client that records).
  bool microphone_free() const { return pt::pactl("list short source-outputs").empty(); }
  bool tap_right_alt() const { return desktop_->run({"xdotool", "key", "Alt_R"}).exit_code == 0; }
  void click(int x, int y) const {
    desktop_->run({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
    // Off the overlay again, so that no hover lingers into the next round.
    desktop_->run({"xdotool", "mousemove", "5", "5"});
  }
  void click_cancel_button() const { click(button_x_, button_y_); }

  void start_program() {
    velto_ = test::start_velto(*desktop_, home_.path() / "velto-output.txt");
    ASSERT_GT(velto_, 0);
    ASSERT_TRUE(test::wait_until_ready(home_.path())) << log();
    ASSERT_TRUE(watcher_->wait_for_item(60s)) << "no tray item";
    ASSERT_TRUE(eventually([&] { return !(overlay_ = test::window_id(*desktop_, "recording_overlay")).empty(); }, 30s))
        << "no overlay window";
  }

  // Where the overlay's cancel button is on the screen, as the accessibility
  // bus reports it during a dictation; then that dictation is cancelled with
  // a click there.
  void find_cancel_button() {
    const std::size_t begun = count(log(), kRecordingBegun);
    ASSERT_TRUE(tap_right_alt());
    ASSERT_TRUE(eventually([&] { return count(log(), test::kRecordingReady) > 0 && overlay().viewable; }, 30s))
        << "Right Alt did not start a recording:\n" << log();
    ASSERT_GT(count(log(), kRecordingBegun), begun);
    const test::Geometry g = overlay();
    const test::AccessibleApp app(*desktop_, velto_);
    std::optional<test::ScreenRect> button;
    ASSERT_TRUE(eventually(
        [&] {
          for (std::size_t i = 0; i < 4 && !button; ++i) {
            auto r = app.find("button", "cancel", i);
            if (!r) break;
            const int cx = r->x + r->w / 2, cy = r->y + r->h / 2;
            if (cx > g.x && cx < g.x + g.width && cy > g.y && cy < g.y + g.height) button = r;
          }
          return button.has_value();
        },
        30s))
        << "no cancel button in the overlay at " << g.x << "," << g.y << " " << g.width << "x" << g.height << ":\n"
        << app.texts();
    button_x_ = button->x + button->w / 2;
    button_y_ = button->y + button->h / 2;
    progress(fmt::format("the overlay's cancel button is at {},{}", button_x_, button_y_));
    const std::size_t done = count(log(), kCancelDone);
    click_cancel_button();
    ASSERT_TRUE(eventually([&] { return count(log(), kCancelDone) > done && !overlay().viewable; }, 20s))
        << "a click on the overlay's cancel button did not cancel";
    ASSERT_TRUE(eventually([&] { return microphone_free() && !tray_shows_cancel(); }, 20s));
  }

  // One dictation: the tap, then the cancel by `way` `asked` after it.
  Round round(Way way, std::chrono::milliseconds asked) {
    Round r;
    r.asked_ms = static_cast<double>(asked.count());
    const std::string before = log();
    const std::size_t begun0 = count(before, kRecordingBegun), phases0 = count(before, kCancelledPhase),
                      taken0 = count(before, kCancelTaken), done0 = count(before, kCancelDone);
    if (!tap_right_alt()) return r;
    const auto t0 = Clock::now();
    std::this_thread::sleep_until(t0 + asked);
    if (way == Way::TrayMenu) {
      // The menu offers "Cancel" once the tray shows the dictation.
      if (watcher_->choose("Cancel", 20s)) {
        r.click_ms = ms_since(t0);
        r.clicks = 1;
      }
    } else {
      // A click before the overlay's page has drawn the button finds
      // nothing; the user clicks again.
      while (r.clicks < 20 && count(log(), kCancelTaken) == taken0) {
        if (!eventually([&] { return overlay().viewable; }, 10s)) break;
        if (r.clicks == 0) r.click_ms = ms_since(t0);
        click_cancel_button();
        ++r.clicks;
        eventually([&] { return count(log(), kCancelTaken) > taken0; }, 300ms);
      }
    }
    // Settled: the cancel done, the tray and the overlay idle, the
    // microphone let go. A recording left running never settles.
    eventually(
        [&] { return count(log(), kCancelDone) > done0 && !tray_shows_cancel() && !overlay().viewable && microphone_free(); },
        20s);
    const std::string after = log();
    r.recording_begun = count(after, kRecordingBegun) == begun0 + 1;
    r.cancelled_phase = count(after, kCancelledPhase) == phases0 + 1;
    r.no_later_recording = after.rfind(kRecordingBegun) < after.rfind(kCancelDone);
    r.microphone_free = microphone_free();
    r.tray_idle = !tray_shows_cancel();
    r.overlay_hidden = !overlay().viewable;
    r.log = after.substr(std::min(before.size(), after.size()));
    return r;
  }

  std::unique_ptr<test::DesktopSession> desktop_;
  std::unique_ptr<test::StatusNotifierWatcher> watcher_;
  std::unique_ptr<pt::LiveMicrophone> mic_;
  test::TempDir home_{"cancel-race-e2e"};
  LogFollower log_{test::program_data_dir(home_.path()) / "logs" / "velto.log"};
  std::string overlay_;
  int button_x_ = 0, button_y_ = 0;
  int velto_ = -1;
};

}  // namespace

TEST_F(CancelRaceEndToEnd, ACancelRightAfterThePressLeavesNothingRunning) {
  progress("starting velto");
  start_program();
  progress("finding the overlay's cancel button");
  find_cancel_button();

  const std::size_t n = rounds_per_way();
  struct Tally {
    std::vector<double> clicked;
    std::size_t rounds = 0, begun = 0, cancelled = 0, left_running = 0, tray_idle = 0, overlay_hidden = 0,
                more_clicks = 0;
  };
  std::map<Way, Tally> tally;
  for (std::size_t k = 0; k < n; ++k) {
    const auto asked = std::chrono::milliseconds(n > 1 ? 300 * k / (n - 1) : 0);
    for (Way way : {Way::OverlayButton, Way::TrayMenu}) {
      const Round r = round(way, asked);
      EXPECT_TRUE(r.ok()) << way_name(way) << ", round " << k + 1 << ": " << r.describe() << "\n" << r.log;
      auto& t = tally[way];
      ++t.rounds;
      if (r.click_ms >= 0) t.clicked.push_back(r.click_ms);
      t.begun += r.recording_begun;
      t.cancelled += r.recording_begun && r.cancelled_phase;
      t.left_running += !(r.microphone_free && r.no_later_recording);
      t.tray_idle += r.tray_idle;
      t.overlay_hidden += r.overlay_hidden;
      t.more_clicks += r.clicks > 1;
      if (!r.ok()) progress(fmt::format("{}, round {}: {}", way_name(way), k + 1, r.describe()));
    }
  }
  for (auto& [way, t] : tally) {
    std::sort(t.clicked.begin(), t.clicked.end());
    const auto at = [&](double q) { return t.clicked.empty() ? -1.0 : t.clicked[std::size_t(q * double(t.clicked.size() - 1))]; };
    const auto within = std::ranges::count_if(t.clicked, [](double ms) { return ms <= 300; });
    progress(fmt::format("{}: {} rounds; cancel given {:.0f}/{:.0f}/{:.0f} ms after the press (min/median/max), "
                         "{} within 300 ms; recordings begun {}, cancelled phases {}, recordings left running {}, "
                         "tray idle {}, overlay hidden {}, rounds that needed another click {}",
                         way_name(way), t.rounds, at(0), at(0.5), at(1), within, t.begun, t.cancelled,
                         t.left_running, t.tray_idle, t.overlay_hidden, t.more_clicks));
  }
}
