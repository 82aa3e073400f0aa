// The built `velto` on a private desktop, looked at from outside: the main
// window's page draws its frame in the theme and language of the settings
// (screenshots in light and dark, English and Traditional Chinese); during a
// real dictation the overlay's level bars move with the speech the
// microphone hears, and a paste that fails shows its notice on a card as
// wide as its title plus 49 px. The overlay is looked at on a desktop with a
// compositor, which draws the see-through window onto the screen.
#include <gtest/gtest.h>

#include <pango/pangocairo.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <set>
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
    // The page's storage (it keeps the frame it drew) lies in the program's
    // own folder, none in one named after the executable.
    EXPECT_TRUE(eventually(
        [&] {
          std::error_code ec;
          return !std::filesystem::is_empty(test::program_data_dir(home.path()) / "webview", ec) && !ec;
        },
        30s));
    EXPECT_FALSE(std::filesystem::exists(home.path() / "data" / "velto"));
    (*desktop)->stop(velto, 10s);
  }
}

#ifdef VELTO_WITH_PULSE
namespace {

namespace pt = velto::pulse_testing;

// The built program on a desktop with a compositor (so that the see-through
// overlay window reaches the screen blended, as a user sees it), started
// hidden with the settings `adjust` leaves, and the microphone that hears
// one second of quiet, the speech, and half a second of quiet.
class OverlayDictation {
 public:
  explicit OverlayDictation(const std::function<void(settings::AppSettings&)>& adjust) {
    test::DesktopOptions o;
    o.compositor = true;
    auto d = test::DesktopSession::start(o);
    if (!d) {
      error_ = d.error();
      return;
    }
    desktop_ = std::move(*d);
    desktop_->apply_to_environment();
    test::use_dictation_home(home_.path());
    settings::update([&](settings::AppSettings& s) {
      s.overlay_style = OverlayStyle::Minimal;
      s.overlay_position = OverlayPosition::Bottom;
      s.theme = Theme::Light;
      adjust(s);
    });
    velto_ = desktop_->spawn({kVelto.string(), "--start-hidden", "--no-tray"});
    if (velto_ <= 0 || !eventually([&] { return !(overlay_ = window_id(*desktop_, "recording_overlay")).empty(); }, 60s))
      error_ = "no overlay window";
  }
  ~OverlayDictation() {
    if (feeder_) feeder_->stop();
    if (desktop_ && velto_ > 0) desktop_->stop(velto_, 10s);
  }
  const std::string& error() const { return error_; }
  test::DesktopSession& desktop() { return *desktop_; }

  // Starts a dictation with quiet at the microphone and, once the overlay's
  // card is on the screen, plays the speech and half a second of quiet at
  // real-time pace; true once the card shows. The quiet goes on while the
  // card is awaited, as a microphone keeps delivering.
  bool start(const std::string& words) {
    const auto speech = pt::make_speech(home_.path().string(), words, 16000);
    std::vector<std::int16_t> samples = speech.pipe_48k_stereo;
    samples.resize(samples.size() + 48000 * 2 / 2, 0);
    feeder_ = std::make_unique<pt::PipeFeeder>(pt::fixture_dir() + "/run/pipe", 1.0);
    if (!toggle()) return false;
    std::uint64_t fed = 0;
    auto quiet = [&](std::uint64_t frames) {
      feeder_->feed(std::vector<std::int16_t>(frames * 2, 0));
      fed += frames;
    };
    quiet(48000);
    const bool shown = eventually(
        [&] {
          if (feeder_->frames_written() >= fed) quiet(24000);
          return overlay_shown() && card_shown();
        },
        60s);
    if (!shown) {
      if (auto p = overlay_picture()) test::save_artefact(*p, "overlay-not-shown.png");
      return false;
    }
    frames_ = fed + samples.size() / 2;
    feeder_->feed(std::move(samples));
    return true;
  }
  bool card_shown();
  const std::filesystem::path& home() const { return home_.path(); }
  bool speech_played() const { return feeder_ && feeder_->frames_written() >= frames_; }
  bool toggle() { return desktop_->run({kVelto.string(), "--toggle-transcription"}, 20s).exit_code == 0; }
  bool overlay_shown() { return geometry(*desktop_, overlay_).viewable; }
  // The screen where the overlay lies.
  std::optional<test::Picture> overlay_picture() {
    const test::Geometry g = geometry(*desktop_, overlay_);
    return test::capture_screen(desktop_->display(), g.x, g.y, g.width, g.height);
  }

 private:
  std::string error_;
  std::unique_ptr<test::DesktopSession> desktop_;
  test::TempDir home_{"web-pages-overlay-e2e"};
  int velto_ = -1;
  std::string overlay_;
  std::unique_ptr<pt::PipeFeeder> feeder_;
  std::uint64_t frames_ = 0;
};

// The tallest run of dark (level bar) pixels between light card pixels in
// the meter's columns: 3 px at silence, up to 18 px at full level.
int tallest_bar(const test::Picture& p) {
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
}

// The width of the light card in the picture's row `y`: from its first
// light pixel to its last.
int card_width(const test::Picture& p, int y) {
  int first = -1, last = -1;
  for (int x = 0; x < p.width; ++x)
    if (p.at(x, y).luma() > 200) {
      if (first < 0) first = x;
      last = x;
    }
  return first < 0 ? 0 : last - first + 1;
}

bool OverlayDictation::card_shown() {
  auto p = overlay_picture();
  return p && p->height >= 30 && card_width(*p, p->height - 21) >= 100;
}

// The width of a one-line text at 12 px in the desktop's sans-serif face, as
// Pango lays it out (the overlay's page has no face of its own for Latin).
double text_width_12px(const std::string& text) {
  PangoFontMap* map = pango_cairo_font_map_new();
  PangoContext* context = pango_font_map_create_context(map);
  PangoLayout* layout = pango_layout_new(context);
  PangoFontDescription* font = pango_font_description_from_string("sans-serif");
  pango_font_description_set_absolute_size(font, 12 * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.c_str(), -1);
  PangoRectangle logical{};
  pango_layout_get_extents(layout, nullptr, &logical);
  pango_font_description_free(font);
  g_object_unref(layout);
  g_object_unref(context);
  g_object_unref(map);
  return static_cast<double>(logical.width) / PANGO_SCALE;
}

}  // namespace

// The dictation starts as soon as the overlay window exists, while its page
// may still be loading: the card shows all the same.
TEST(WebPagesEndToEnd, OverlayBarsFollowTheSpeechOfARealDictation) {
  OverlayDictation run([](settings::AppSettings&) {});
  ASSERT_EQ(run.error(), "");
  ASSERT_TRUE(run.start("the quick brown fox jumps over the lazy dog")) << "the overlay did not show";
  std::vector<test::Picture> shots;
  int tallest = -1;
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (!run.speech_played() && std::chrono::steady_clock::now() < until) {
    if (auto p = run.overlay_picture()) {
      const int t = tallest_bar(*p);
      if (t > tallest) {  // the picture with the tallest bar so far
        tallest = t;
        test::save_artefact(*p, "overlay-recording-real.png");
      }
      shots.push_back(std::move(*p));
    }
    std::this_thread::sleep_for(150ms);  // the pace of the pictures, not a wait for anything
  }
  EXPECT_GE(tallest, 8) << "no bar rose with the speech";
  bool moved = false;
  for (std::size_t i = 1; i < shots.size() && !moved; ++i) moved = shots[i].rgb != shots[0].rgb;
  EXPECT_TRUE(moved) << "the overlay did not change while the speech played";
  ASSERT_TRUE(run.toggle());
  EXPECT_TRUE(eventually([&] { return !run.overlay_shown(); }, 120s));
}

// With the live style and a model that transcribes while it listens, the
// card opens into its text panel as the words come, and the text grows.
TEST(WebPagesEndToEnd, OverlayShowsTheLiveTextOfARealDictation) {
  OverlayDictation run([](settings::AppSettings& s) { s.overlay_style = OverlayStyle::Live; });
  ASSERT_EQ(run.error(), "");
  ASSERT_TRUE(run.start("the quick brown fox jumps over the lazy dog")) << "the overlay did not show";
  std::set<std::vector<std::uint8_t>> opened;  // the pictures of the open panel, each different
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (!run.speech_played() && std::chrono::steady_clock::now() < until) {
    if (auto p = run.overlay_picture(); p && p->height >= 30 && card_width(*p, p->height - 21) >= 350) {
      if (opened.empty()) test::save_artefact(*p, "overlay-live-text-real.png");
      opened.insert(p->rgb);
    }
    std::this_thread::sleep_for(150ms);  // the pace of the pictures, not a wait for anything
  }
  EXPECT_GE(opened.size(), 2u) << "the text panel did not open, or its text did not change, while the speech played\n"
                               << test::program_log(run.home());
  ASSERT_TRUE(run.toggle());
  EXPECT_TRUE(eventually([&] { return !run.overlay_shown(); }, 120s));
}

// The notice follows the wider working card: drawn without compositing (as
// on this desktop), the narrower card must leave no trace of the wider one.
TEST(WebPagesEndToEnd, OverlayShowsAFailedPasteByItsTitleAtTheTitlesWidth) {
  // The paste goes through a program that fails.
  OverlayDictation run([](settings::AppSettings& s) {
    s.paste_method = PasteMethod::ExternalScript;
    s.external_script_path = "/bin/false";
  });
  ASSERT_EQ(run.error(), "");
  ASSERT_TRUE(run.start("hello world")) << "the overlay did not show";
  ASSERT_TRUE(eventually([&] { return run.speech_played(); }, 30s)) << "speech not fed";
  ASSERT_TRUE(run.toggle());
  // The title and its glyph on a card of the title's width plus 49 px and
  // the two border pixels.
  const int expected = static_cast<int>(std::ceil(text_width_12px("Failed to Paste Text"))) + 49 + 2;
  std::optional<test::Picture> shot;
  std::set<int> widths;  // every card width seen, for the failure message
  const bool shown = eventually(
      [&] {
        if (!run.overlay_shown()) return false;
        auto p = run.overlay_picture();
        if (!p || p->height < 30) return false;
        const int width = card_width(*p, p->height - 21);
        widths.insert(width);
        if (std::abs(width - expected) > 2) return false;
        shot = std::move(p);
        return true;
      },
      120s);
  if (shot) test::save_artefact(*shot, "overlay-paste-failed-real.png");
  std::string seen;
  for (int w : widths) seen += " " + std::to_string(w);
  EXPECT_TRUE(shown) << "expected a card of " << expected << " px; seen:" << seen << "\n"
                     << test::program_log(run.home());
}
#endif
