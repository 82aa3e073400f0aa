// The overlay window on a real desktop: two XRandR monitors on Xvfb, openbox,
// a focused window that must keep the focus, and the main loop's timers.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <regex>

#include "desktop/gtk_desktop.hpp"
#include "overlay/gtk/gtk_overlay_host.hpp"
// Last: Xlib defines macros that clash with names above.
#include <gdk/gdkx.h>

namespace velto::overlay {
namespace {

using namespace std::chrono_literals;

// The -1 defaults mark a value that could not be read. The expected values in the tests leave
// `viewable` false, so tests compare field by field and never whole structs.
struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool viewable = false;
};

// Each test builds its own host and overlay on one desktop session shared by the suite. What a
// test changes on that desktop or in the settings, such as the text scale, stays for the next test
// unless it is put back.
class OverlayGtkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The monitor strings give pixels/millimetres for width and height, then the offset, so `left`
    // covers x 0 to 1279 and `right` x 1280 to 1919. The settings backend has to be chosen before
    // the process first uses GSettings, because GIO picks its default backend once.
    auto d = test::start_gtk_desktop([](test::DesktopSession& desktop) -> std::expected<void, std::string> {
      // Two monitors side by side: 1280 and 640 pixels wide.
      for (const auto& args :
           {std::vector<std::string>{"xrandr", "--setmonitor", "left", "1280/338x1080/286+0+0", "screen"},
            std::vector<std::string>{"xrandr", "--setmonitor", "right", "640/169x1080/286+1280+0", "none"}}) {
        auto r = desktop.run(args);
        if (r.exit_code != 0) return std::unexpected("xrandr: " + r.err);
      }
      // Desktop settings (the text scale) from memory, set by the tests.
      ::setenv("GSETTINGS_BACKEND", "memory", 1);
      return {};
    });
    ASSERT_TRUE(d) << d.error();
    desktop_ = std::move(*d);
  }
  static void TearDownTestSuite() { test::end_gtk_desktop(desktop_); }

  void SetUp() override {
    gtk::GtkOverlayOptions o;
    o.make_content = [this] {
      content_ = gtk_drawing_area_new();
      return content_;
    };
    // Events sent to the overlay alone are recorded with the prefix "overlay:", the others without
    // one, so a single list keeps both the order and the audience.
    o.emit_all = [this](std::string_view e, const std::string& p) { events_.push_back(std::string(e) + " " + p); };
    o.emit_to_overlay = [this](std::string_view e, const std::string& p) {
      events_.push_back("overlay:" + std::string(e) + " " + p);
    };
    host_ = std::make_shared<gtk::GtkOverlayHost>(std::move(o));
    // The settings are fetched through this callback, so a test can change `settings_` between
    // shows without rebuilding the overlay.
    overlay_ = Overlay::create(host_, [this] { return settings_; });
    overlay_->create_window();
    overlay_->set_enabled(true);
    ASSERT_TRUE(host_->has_window());
  }
  void TearDown() override {
    // The overlay goes while its host still exists, and the loop is drained after each step so
    // that sources that are ready run before the next test starts.
    overlay_.reset();
    test::drain_main_context();
    host_.reset();
    test::drain_main_context();
  }

  // Asks the X server through xwininfo and not GTK, so the answer is where the window stands after
  // the window manager has placed it. A key that is not found gives -1.
  Geometry geometry() const {
    Geometry g;
    auto r = desktop_->run({"xwininfo", "-id", std::to_string(host_->xid())});
    std::smatch m;
    auto num = [&](const char* key) {
      std::regex re(std::string(key) + ":\\s+(-?\\d+)");
      return std::regex_search(r.out, m, re) ? std::stoi(m[1]) : -1;
    };
    g.x = num("Absolute upper-left X");
    g.y = num("Absolute upper-left Y");
    g.width = num("Width");
    g.height = num("Height");
    g.viewable = r.out.find("IsViewable") != std::string::npos;
    return g;
  }
  // The result keeps the newline that xdotool prints, so an id compared with it needs the same
  // newline at its end.
  std::string focused() const { return desktop_->run({"xdotool", "getwindowfocus"}).out; }
  // Runs the loop until a marker timer armed now for `after` has fired;
  // timers fire in order, so everything armed earlier with a shorter delay
  // has run by then.
  void run_past(std::chrono::milliseconds after) {
    bool fired = false;
    host_->post_delayed(after, [&] { fired = true; });
    ASSERT_TRUE(test::iterate_until([&] { return fired; }, after + 5s));
  }

  static std::unique_ptr<test::DesktopSession> desktop_;
  std::shared_ptr<gtk::GtkOverlayHost> host_;
  std::shared_ptr<Overlay> overlay_;
  OverlaySettings settings_;
  GtkWidget* content_ = nullptr;
  std::vector<std::string> events_;
};
std::unique_ptr<test::DesktopSession> OverlayGtkTest::desktop_;

TEST_F(OverlayGtkTest, WindowIsTheUnfocusableTransparentOverlay) {
  GtkWindow* w = GTK_WINDOW(host_->window());
  EXPECT_TRUE(gtk_widget_is_ancestor(content_, GTK_WIDGET(w)));
  EXPECT_FALSE(gtk_window_get_decorated(w));
  EXPECT_FALSE(gtk_window_get_resizable(w));
  // Two separate hints: the first concerns focus at any time, the second the moment the window is
  // mapped.
  EXPECT_FALSE(gtk_window_get_accept_focus(w));
  EXPECT_FALSE(gtk_window_get_focus_on_map(w));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(w));
  EXPECT_STREQ(gtk_window_get_title(w), "Recording");
  EXPECT_EQ(gtk_widget_get_visual(host_->window()), gdk_screen_get_rgba_visual(gdk_screen_get_default()));
  EXPECT_FALSE(host_->mapped());

  const auto monitors = host_->monitors();
  ASSERT_EQ(monitors.size(), 2u) << desktop_->run({"xrandr", "--listmonitors"}).out;
  EXPECT_EQ(monitors[0].width, 1280u);
  EXPECT_EQ(monitors[1].x, 1280);
  EXPECT_DOUBLE_EQ(monitors[1].scale, 1.0);
}

TEST_F(OverlayGtkTest, ShowsOnTheCursorMonitorWithoutTakingFocusAndHidesOnTheLoop) {
  // A focused ordinary window.
  GtkWidget* editor = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(editor), 300, 200);
  gtk_widget_show_all(editor);
  gtk_window_present(GTK_WINDOW(editor));
  const std::string editor_id = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(editor))) + "\n";
  // The window manager grants focus some time after the request, so it is polled for. Without a
  // focused editor here, the later focus checks would prove nothing.
  ASSERT_TRUE(test::iterate_until([&] { return focused() == editor_id; }, 10s)) << focused();

  struct Case {
    int cursor_x, cursor_y;
    OverlayPosition position;
    Geometry expected;
  };
  // The window is centred across its monitor: (1280 - 266) / 2 = 507 on the left one, 1280 + (640
  // - 266) / 2 = 1467 on the right. At the bottom, y is 1080 - 50 - 40 = 990. The last two cursors
  // sit on edges: the right monitor's last pixel and the left one's last column.
  const std::vector<Case> cases = {
      {100, 100, OverlayPosition::Bottom, {507, 990, 266, 50}},
      {1500, 500, OverlayPosition::Bottom, {1467, 990, 266, 50}},
      {1919, 1079, OverlayPosition::Top, {1467, 4, 266, 50}},
      {1279, 0, OverlayPosition::Top, {507, 4, 266, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cursor_x) + "," + std::to_string(c.cursor_y));
    settings_.position = c.position;
    auto moved = desktop_->run({"xdotool", "mousemove", std::to_string(c.cursor_x), std::to_string(c.cursor_y)});
    ASSERT_EQ(moved.exit_code, 0);
    events_.clear();
    overlay_->show_recording("recording");
    Geometry g;
    // Mapping and placement arrive asynchronously, so the position is polled. `g` keeps the last
    // reading, and the checks after the wait print it when the window ends up elsewhere.
    EXPECT_TRUE(test::iterate_until(
        [&] {
          if (!host_->mapped()) return false;
          g = geometry();
          return g.viewable && g.x == c.expected.x && g.y == c.expected.y;
        },
        5s));
    EXPECT_EQ(g.x, c.expected.x);
    EXPECT_EQ(g.y, c.expected.y);
    EXPECT_EQ(g.width, c.expected.width);
    EXPECT_EQ(g.height, c.expected.height);
    EXPECT_EQ(events_, (std::vector<std::string>{"show-overlay \"recording\""}));
    // The window manager has taken the window in (kept above) and the
    // focus stayed where it was.
    EXPECT_TRUE(test::iterate_until(
        [&] {
          return desktop_->run({"xprop", "-id", std::to_string(host_->xid()), "_NET_WM_STATE"})
                     .out.find("_NET_WM_STATE_ABOVE") != std::string::npos;
        },
        5s));
    EXPECT_EQ(focused(), editor_id);

    // Hidden on the main loop, not before the delay.
    const auto t0 = std::chrono::steady_clock::now();
    // The event goes out at once and the window comes down later. The time is read before the
    // call, so the measured span cannot come out shorter than the delay itself.
    overlay_->hide();
    EXPECT_EQ(events_.back(), "hide-overlay null");
    ASSERT_TRUE(test::iterate_until([&] { return !host_->mapped(); }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, kHideDelay);
    EXPECT_EQ(focused(), editor_id);
  }
  gtk_widget_destroy(editor);
}

TEST_F(OverlayGtkTest, DesktopTextScaleEnlargesTheWindow) {
  GSettings* interface = g_settings_new("org.gnome.desktop.interface");
  ASSERT_TRUE(g_settings_set_double(interface, "text-scaling-factor", 1.25));
  EXPECT_EQ(host_->text_scale_percent(), 125u);
  settings_.position = OverlayPosition::Bottom;
  ASSERT_EQ(desktop_->run({"xdotool", "mousemove", "640", "540"}).exit_code, 0);
  overlay_->show_recording("recording");
  Geometry g;
  // 266 x 50 at 1.25 is 332.5 x 62.5, rounded half away from zero.
  EXPECT_TRUE(test::iterate_until(
      [&] {
        g = geometry();
        return host_->mapped() && g.viewable && g.width == 333 && g.height == 63;
      },
      5s));
  EXPECT_EQ(g.width, 333);
  EXPECT_EQ(g.height, 63);
  // Centring uses the rounded width: (1280 - 333) / 2 = 473.5, which becomes 474.
  EXPECT_EQ(g.x, 474);
  EXPECT_EQ(g.y, 1080 - 63 - 40);
  // The memory backend lasts as long as the process, so the factor is reset before another test
  // measures the window.
  g_settings_reset(interface, "text-scaling-factor");
  g_object_unref(interface);
  EXPECT_EQ(host_->text_scale_percent(), 100u);
  overlay_->hide();
  ASSERT_TRUE(test::iterate_until([&] { return !host_->mapped(); }, 5s));
}

TEST_F(OverlayGtkTest, NewerShowCancelsAnOlderHide) {
  overlay_->show_recording("recording");
  ASSERT_TRUE(test::iterate_until([&] { return host_->mapped(); }, 5s));
  overlay_->hide();
  overlay_->show_recording("transcribing");
  // The older hide's timer comes due within this wait, so a window that is still mapped shows that
  // the timer left it alone. The generation counts the two shows and not the hide between them.
  run_past(kHideDelay + 50ms);
  EXPECT_TRUE(host_->mapped());
  EXPECT_EQ(overlay_->show_generation(), 2u);
  overlay_->hide();
  ASSERT_TRUE(test::iterate_until([&] { return !host_->mapped(); }, 5s));
}

TEST_F(OverlayGtkTest, NoticeShowsAndHidesAfterItsDuration) {
  const auto t0 = std::chrono::steady_clock::now();
  overlay_->show_notice(notices::make_notice(NoticeCode::TranscriptionFailed, NoticeSource::Dictation));
  ASSERT_TRUE(test::iterate_until([&] { return host_->mapped(); }, 5s));
  // The notice's data has to reach the overlay before the event that shows it.
  ASSERT_GE(events_.size(), 2u);
  EXPECT_TRUE(events_[0].starts_with("overlay:overlay-notice {")) << events_[0];
  EXPECT_EQ(events_[1], "show-overlay \"notice\"");
  ASSERT_TRUE(test::iterate_until([&] { return !host_->mapped(); }, kNoticeDuration + 5s));
  // Two delays run one after the other, the notice's duration and then the hide delay, so the
  // window stays up for at least their sum.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kNoticeDuration + kHideDelay);
  EXPECT_EQ(events_.back(), "hide-overlay null");
}

}  // namespace
}  // namespace velto::overlay
