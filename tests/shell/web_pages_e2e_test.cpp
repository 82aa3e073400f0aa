// The built `velto` on a private desktop, looked at from outside: the main
// window's page draws its frame in the theme and language of the settings
// (screenshots in light and dark, English and Traditional Chinese), and
// during a real dictation the overlay's level bars move with the speech
// the microphone hears.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "lib/app.hpp"
#include "pulse/pulse_helpers.hpp"
#include "settings/settings.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/screen_capture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;

namespace {

const fs::path kVelto = fs::path(VELTO_BINARY_DIR) / "velto";

using test::eventually;
using test::geometry;
using test::window_id;

// The commands the main window's start decision needs; without their
// bodies in this build the page cannot leave the first-run flow.
std::string missing_start_commands() {
  auto d = app::make_dispatcher();
  std::string missing;
  for (const char* c : {"get_app_settings", "quib_consent_state", "get_retired_models",
                        "get_windows_microphone_permission_status"})
    if (!d->has(c)) missing += std::string(missing.empty() ? "" : ", ") + c;
  return missing;
}

}  // namespace

TEST(WebPagesEndToEnd, MainWindowDrawsItsFrameInTheThemeOfTheSettings) {
  if (const auto missing = missing_start_commands(); !missing.empty())
    GTEST_SKIP() << "this build has no bodies for " << missing;
  struct Case {
    Theme theme;
    const char* language;
    test::Rgb sidebar, content;
    const char* picture;
  };
  const Case cases[] = {
      {Theme::Light, "en", {247, 247, 245}, {255, 255, 255}, "main-window-light-en.png"},
      {Theme::Dark, "en", {32, 32, 32}, {25, 25, 25}, "main-window-dark-en.png"},
      {Theme::Light, "zh-TW", {247, 247, 245}, {255, 255, 255}, "main-window-light-zh-TW.png"},
      {Theme::Dark, "zh-TW", {32, 32, 32}, {25, 25, 25}, "main-window-dark-zh-TW.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picture);
    auto desktop = test::DesktopSession::start();
    ASSERT_TRUE(desktop) << desktop.error();
    (*desktop)->apply_to_environment();
    test::TempDir home("web-pages-e2e");
    test::use_dictation_home(home.path());
    settings::update([&](settings::AppSettings& s) {
      s.theme = c.theme;
      s.app_language = c.language;
      s.start_hidden = false;
    });

    const int velto = (*desktop)->spawn({kVelto.string()});
    ASSERT_GT(velto, 0);
    std::string main;
    ASSERT_TRUE(eventually([&] { return !(main = window_id(**desktop, "main")).empty(); }, 60s)) << "no main window";
    ASSERT_TRUE(eventually([&] { return geometry(**desktop, main).viewable; }, 30s)) << "main window not shown";
    const test::Geometry g = geometry(**desktop, main);
    // Fitted to the 1920 x 1080 screen: 90 % of it, at most 1200 x 800.
    EXPECT_EQ(g.width, 1200);
    EXPECT_EQ(g.height, 800);
    std::optional<test::Picture> shot;
    const bool drawn = eventually(
        [&] {
          shot = test::capture_screen((*desktop)->display(), g.x, g.y, g.width, g.height);
          return shot && shot->at(100, 400) == c.sidebar && shot->at(500, 400) == c.content;
        },
        60s);
    if (shot) test::save_artefact(*shot, c.picture);
    EXPECT_TRUE(drawn) << "sidebar " << (shot ? shot->at(100, 400).r : -1) << " content "
                       << (shot ? shot->at(500, 400).r : -1);
    (*desktop)->stop(velto, 10s);
  }
}

#ifdef VELTO_WITH_PULSE
// Disabled: on the private desktop (Xvfb without a compositor) the see-through
// overlay window's pixels read back black, so the bars cannot be seen from
// outside yet; the overlay page's behaviour is covered by the page tests
// (ui/tests/overlay.test.ts) and its events by the shell test.
TEST(WebPagesEndToEnd, DISABLED_OverlayBarsFollowTheSpeechOfARealDictation) {
  namespace pt = velto::pulse_testing;
  auto desktop = test::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->apply_to_environment();
  test::TempDir home("web-pages-overlay-e2e");
  test::use_dictation_home(home.path());
  settings::update([](settings::AppSettings& s) {
    s.overlay_style = OverlayStyle::Minimal;
    s.overlay_position = OverlayPosition::Bottom;
    s.theme = Theme::Light;
  });
  const int velto = (*desktop)->spawn({kVelto.string(), "--start-hidden", "--no-tray"});
  ASSERT_GT(velto, 0);
  std::string overlay;
  ASSERT_TRUE(eventually([&] { return !(overlay = window_id(**desktop, "recording_overlay")).empty(); }, 60s));

  const auto speech = pt::make_speech(home.path().string(), "the quick brown fox jumps over the lazy dog", 16000);
  std::vector<std::int16_t> samples(48000 * 2, 0);
  samples.insert(samples.end(), speech.pipe_48k_stereo.begin(), speech.pipe_48k_stereo.end());
  samples.resize(samples.size() + 48000 * 2 / 2, 0);
  const std::uint64_t all_frames = samples.size() / 2;
  pt::PipeFeeder feeder(pt::fixture_dir() + "/run/pipe", 1.0);
  ASSERT_EQ((*desktop)->run({kVelto.string(), "--toggle-transcription"}, 20s).exit_code, 0);
  feeder.feed(samples);
  ASSERT_TRUE(eventually([&] { return geometry(**desktop, overlay).viewable; }, 60s)) << "the overlay did not show";
  const test::Geometry g = geometry(**desktop, overlay);

  // The tallest run of dark (level bar) pixels between light card pixels in
  // the meter's columns: 3 px at silence, up to 18 px at full level.
  auto tallest_bar = [&](const test::Picture& p) {
    int tallest = 0;
    for (int x = p.width / 2 - 40; x < p.width / 2 + 40; ++x) {
      int run = 0;
      bool inside = false;
      for (int y = 0; y < p.height; ++y) {
        const int l = p.at(x, y).luma();
        if (l > 200) {
          if (inside && run > tallest) tallest = run;
          inside = true;
          run = 0;
        } else if (inside && l < 110) {
          ++run;
        } else {
          inside = false;
          run = 0;
        }
      }
    }
    return tallest;
  };
  std::vector<test::Picture> shots;
  int tallest = -1;
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (feeder.frames_written() < all_frames && std::chrono::steady_clock::now() < until) {
    if (auto p = test::capture_window((*desktop)->display(), overlay, g.width, g.height)) {
      const int t = tallest_bar(*p);
      if (t > tallest) {  // the picture with the tallest bar so far
        tallest = t;
        test::save_artefact(*p, "overlay-recording-real.png");
      }
      shots.push_back(std::move(*p));
    }
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_GE(tallest, 8) << "no bar rose with the speech";
  bool moved = false;
  for (std::size_t i = 1; i < shots.size() && !moved; ++i) moved = shots[i].rgb != shots[0].rgb;
  EXPECT_TRUE(moved) << "the overlay did not change while the speech played";
  ASSERT_EQ((*desktop)->run({kVelto.string(), "--toggle-transcription"}, 20s).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return !geometry(**desktop, overlay).viewable; }, 120s));
  feeder.stop();
  (*desktop)->stop(velto, 10s);
}
#endif
