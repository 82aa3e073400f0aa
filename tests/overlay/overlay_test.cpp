/*
 * Checks the placement arithmetic as plain function calls, then the timing of shows, hides and
 * notices on a fake host and a virtual clock, so that nothing waits in real time. Calls on the
 * overlay can leave work queued on the host: run() carries it out, and advance() moves the host's
 * time so that delayed hides come due. The separate clock paces the mic levels. Results are read
 * from the host's recorded events, bounds and visibility.
 */
#include "overlay/overlay.hpp"

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "overlay/fake_overlay_host.hpp"

namespace velto::overlay {
namespace {

using namespace std::chrono_literals;
using testing::FakeOverlayHost;

TEST(OverlayPlacement, Arithmetic) {
  const Monitor m{"m", 1920, 1080, 0, 0, 1.25};
  const double t = text_scale_factor(150);
  EXPECT_DOUBLE_EQ(t, 1.5);
  // Monitor scale and text scale multiply: 266 x 1.25 x 1.5 = 498.75, rounded to 499, and 50 gives
  // 93.75, rounded to 94. The margins follow the monitor scale alone: 4 x 1.25 = 5 at the top, and
  // 1080 - 94 - 40 x 1.25 = 936 at the bottom.
  EXPECT_EQ(compute_bounds(m, 266, 50, t, OverlayPosition::Top), (Bounds{711, 5, 499, 94}));
  EXPECT_EQ(compute_bounds(m, 266, 50, t, OverlayPosition::Bottom), (Bounds{711, 936, 499, 94}));
  // The factor is held between 1.0 and 2.25, so 90 percent does not shrink the window, and an
  // unknown scale counts as 100 percent.
  EXPECT_DOUBLE_EQ(text_scale_factor(90), 1.0);
  EXPECT_DOUBLE_EQ(text_scale_factor(300), 2.25);
  EXPECT_DOUBLE_EQ(text_scale_factor(std::nullopt), 1.0);
  // Left of the primary: negative coordinates.
  EXPECT_EQ(compute_bounds(Monitor{"l", 1280, 1024, -1280, 0, 1.0}, 266, 50, 1.0, OverlayPosition::Top),
            (Bounds{-773, 4, 266, 50}));
  // Edges: the right and bottom edge belong to the next monitor.
  std::vector<Monitor> two = {{"a", 1920, 1080, 0, 0, 1.0}, {"b", 1280, 1024, 1920, 0, 1.0}};
  EXPECT_EQ(monitor_at(two, 1919, 0)->name, "a");
  EXPECT_EQ(monitor_at(two, 1920, 0)->name, "b");
  // y 1080 is one past the last row of "a", and "b" starts further right, so no monitor is found.
  EXPECT_FALSE(monitor_at(two, 0, 1080));
}

class OverlayTest : public ::testing::Test {
 protected:
  OverlayTest() {
    host_ = std::make_shared<FakeOverlayHost>();
    clock_ = std::make_shared<utils::VirtualClock>();
    overlay_ = Overlay::create(host_, [this] { return settings_; }, clock_);
    overlay_->create_window();
    // The overlay is enabled here because a disabled one drops notices and mic levels.
    overlay_->set_enabled(true);
  }
  std::shared_ptr<FakeOverlayHost> host_;
  std::shared_ptr<utils::VirtualClock> clock_;
  std::shared_ptr<Overlay> overlay_;
  OverlaySettings settings_{OverlayStyle::Live, OverlayPosition::Bottom};
};

TEST_F(OverlayTest, ShowHideAndAStaleHide) {
  overlay_->show_recording("recording");
  EXPECT_TRUE(overlay_->recording_overlay_active());
  host_->run();
  EXPECT_TRUE(host_->visible);
  EXPECT_EQ(host_->bounds, (Bounds{827, 990, 266, 50}));
  EXPECT_EQ(host_->events.back(), "show-overlay \"recording\"");
  log::Capture capture;
  overlay_->hide();
  EXPECT_EQ(host_->events.back(), "hide-overlay null");
  // The hide is 100 ms old when the new show comes. Its timer still fires during the later 300 ms
  // step, finds a newer show and logs that it was skipped.
  host_->advance(100ms);
  overlay_->show_recording("streaming");
  host_->run();
  EXPECT_EQ(host_->bounds.width, 400);
  host_->advance(300ms);
  EXPECT_TRUE(host_->visible);
  EXPECT_TRUE(capture.contains(log::Level::Debug, "Skipping stale overlay hide: a newer session is showing the overlay"));
  overlay_->hide();
  host_->advance(300ms);
  EXPECT_FALSE(host_->visible);
}

TEST_F(OverlayTest, NoticesShowForFourSecondsUnlessANewerShowComes) {
  overlay_->show_recording("streaming");
  host_->run();
  auto notice = notices::make_notice(NoticeCode::PasteFailed, NoticeSource::Dictation);
  overlay_->show_notice(notice);
  EXPECT_FALSE(overlay_->recording_overlay_active());
  host_->run();
  ASSERT_GE(host_->events.size(), 2u);
  EXPECT_EQ(host_->events[host_->events.size() - 2],
            R"(overlay:overlay-notice {"code":"PasteFailed","level":"error","source":"dictation","detail":null})");
  // The notice replaces a streaming overlay here and is shown as "live_notice". Further down
  // nothing is on screen when it comes, and the state is plain "notice".
  EXPECT_EQ(host_->events.back(), "show-overlay \"live_notice\"");
  host_->advance(3999ms);
  EXPECT_TRUE(host_->visible);
  // One more millisecond completes the 4 s and starts the hide, which needs its own 300 ms before
  // the window goes.
  host_->advance(1ms + 300ms);
  EXPECT_FALSE(host_->visible);

  // A recording within the 4 s cancels the notice's hide.
  overlay_->show_notice(notice);
  host_->run();
  EXPECT_EQ(host_->events.back(), "show-overlay \"notice\"");
  host_->advance(2s);
  overlay_->show_recording("recording");
  host_->run();
  host_->advance(5s);
  EXPECT_TRUE(host_->visible);
  // Dismissing a notice after a newer show does nothing.
  overlay_->dismiss_notice();
  host_->advance(1s);
  EXPECT_TRUE(host_->visible);
}

TEST_F(OverlayTest, TwoNoticesWithinFourSecondsHideFourSecondsAfterTheSecond) {
  const auto notice = notices::make_notice(NoticeCode::PasteFailed, NoticeSource::Dictation);
  overlay_->show_notice(notice);
  host_->run();
  host_->advance(2s);
  overlay_->show_notice(notice);
  host_->run();
  // The first notice's time is up: its timer finds the second notice's show
  // and leaves the overlay alone.
  host_->advance(2s);
  EXPECT_NE(host_->events.back(), "hide-overlay null");
  // Together with the 2 s before it, this stops 1 ms short of the second notice's own 4 s.
  host_->advance(1999ms);
  EXPECT_TRUE(host_->visible);
  EXPECT_NE(host_->events.back(), "hide-overlay null");
  host_->advance(1ms);
  EXPECT_EQ(host_->events.back(), "hide-overlay null");
  host_->advance(300ms);
  EXPECT_FALSE(host_->visible);
}

TEST_F(OverlayTest, DisabledStyleAndMicLevels) {
  settings_.style = OverlayStyle::None;
  overlay_->show_recording("recording");
  EXPECT_FALSE(overlay_->recording_overlay_active());
  EXPECT_TRUE(host_->queue.empty());
  overlay_->set_enabled(false);
  overlay_->show_notice(notices::make_notice(NoticeCode::PasteFailed, NoticeSource::Dictation));
  EXPECT_EQ(host_->events.back(), "hide-overlay null");
  const float levels[] = {0.5f, 0.25f};
  overlay_->emit_mic_level(levels);
  // The single event is the hide-overlay: neither the notice nor the level sent while disabled has
  // left one.
  EXPECT_EQ(host_->events.size(), 1u);

  overlay_->set_enabled(true);
  overlay_->emit_mic_level(levels);
  EXPECT_EQ(host_->events.back(), "overlay:mic-level [0.5,0.25]");
  // Levels are paced: 32 ms after the last emission one is dropped, at 33 ms the next goes out.
  clock_->advance(32ms);
  overlay_->emit_mic_level(levels);
  EXPECT_EQ(host_->events.size(), 2u);
  clock_->advance(1ms);
  overlay_->emit_mic_level(levels);
  EXPECT_EQ(host_->events.size(), 3u);
  // The clock set back: nothing until it has passed the last emission again.
  clock_->set_system_time(clock_->system_now() - 10s);
  overlay_->emit_mic_level(levels);
  EXPECT_EQ(host_->events.size(), 3u);

  overlay_->signal_recording_ready();
  host_->run();
  EXPECT_EQ(host_->events.back(), "overlay:recording-ready null");
}

}  // namespace
}  // namespace velto::overlay
