// The built `velto` in German and in Arabic, as a user of each language
// sees it: the home page over a week of dictation, the custom words, the
// history, the account menu, every tab of the settings dialog, and a new
// user's first run up to the key warm-up. Everything is reached through the
// accessibility bus by its name in that language, as a screen reader finds
// it; each page must show its own words, the Arabic pages laid out from the
// right, and each is photographed into the build's artefacts
// ("<language>-<page>-real.png"). A sidebar row's tooltip stands beside the
// row, and in the settings the keys Tab and Shift+Tab, pressed on the
// keyboard, move past the language choices of a user who speaks three
// languages. The words are read from the interface's tables, so the test
// follows them.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "json/json.hpp"
#include "settings/settings.hpp"
#include "shell/accessible_page.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/screen_capture.hpp"
#include "shell/ui_texts.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/eventually.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;

namespace {

using test::eventually;

// Today in the local calendar, YYYY-MM-DD, `ago` days back.
std::string local_day(int ago) {
  const std::time_t now = std::time(nullptr) - static_cast<std::time_t>(ago) * 86'400;
  std::tm tm{};
  localtime_r(&now, &tm);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return out;
}

// A week of dictation as the program keeps it: this morning, and yesterday
// afternoon the most.
void write_statistics(const fs::path& data_dir) {
  fs::create_directories(data_dir);
  auto hours = [](int at, int words, int at2, int words2) {
    std::string h;
    for (int i = 0; i < 24; ++i) h += (i ? "," : "") + std::to_string(i == at ? words : i == at2 ? words2 : 0);
    return "[" + h + "]";
  };
  std::ofstream(data_dir / "quib_stats.json")
      << R"({"days":{")" << local_day(1) << R"(":{"ms":300000,"chars":820,"count":9,"ai_chars":0,"hours":)"
      << hours(14, 600, 15, 220) << R"(},")" << local_day(0) << R"(":{"ms":90000,"chars":210,"count":3,"ai_chars":0,"hours":)"
      << hours(9, 150, 10, 60) << R"(}},"unsynced":[]})";
}

struct Language {
  std::string code;
  bool right_to_left;
  std::string dictation;  // a dictation in the language, for the history
};

const Language kGerman{"de", false, "Bitte bringt morgen eine Trinkflasche und eine Regenjacke mit."};
const Language kArabic{"ar", true, "من فضلكم أحضروا غدًا قارورة ماء ومعطفًا واقيًا من المطر."};

class LanguagesEndToEnd : public ::testing::TestWithParam<Language> {
 protected:
  void TearDown() override {
    if (HasFailure() && desktop_ && velto_ > 0)
      std::fprintf(stderr, "on screen:\n%s\nprogram output:\n%s\n", app().texts().c_str(),
                   test::read_file(home_.path() / "velto-output.txt").c_str());
    if (velto_ > 0) desktop_->stop(velto_, 10s);
    desktop_.reset();
  }

  test::AccessibleApp app() const { return test::AccessibleApp(*desktop_, velto_); }
  bool shows(const std::string& text) const { return app().texts().find(text) != std::string::npos; }
  bool wait_shows(const std::string& text, std::chrono::milliseconds bound = 30s) const {
    return eventually([&] { return shows(text); }, bound, 250ms);
  }
  // Presses an element (role and name) as soon as it is there.
  bool press(const std::string& role, const std::string& name) const {
    return eventually([&] { return app().press(role, name); }, 30s, 250ms);
  }

  void start_velto() {
    velto_ = test::start_velto(*desktop_, home_.path() / "velto-output.txt");
    ASSERT_GT(velto_, 0);
    ASSERT_TRUE(eventually([&] { return !(main_ = test::window_id(*desktop_, "main")).empty(); }, 60s)) << "no main window";
    ASSERT_TRUE(eventually([&] { return test::geometry(*desktop_, main_).viewable; }, 30s)) << "main window not shown";
  }

  // A picture of the main window, "<language>-<what>-real.png".
  void picture(const std::string& what) const {
    const auto g = test::geometry(*desktop_, main_);
    auto p = test::capture_screen(desktop_->display(), g.x, g.y, g.width, g.height);
    ASSERT_TRUE(p) << "no picture of the main window";
    test::save_artefact(*p, GetParam().code + "-" + what + "-real.png");
  }

  // The element stands in the window's half where the language begins its
  // lines: the right half for Arabic, the left for German.
  void expect_on_start_side(const std::string& role, const std::string& name) const {
    std::optional<test::ScreenRect> r;
    ASSERT_TRUE(eventually([&] { return (r = app().find(role, name)).has_value(); }, 30s)) << role << " " << name;
    const auto g = test::geometry(*desktop_, main_);
    const bool right = r->x + r->w / 2 > g.x + g.width / 2;
    EXPECT_EQ(right, GetParam().right_to_left) << name << " at x " << r->x << " in a window at " << g.x << " wide " << g.width;
  }

  test::TempDir home_{"languages-e2e"};
  std::unique_ptr<test::DesktopSession> desktop_;
  std::string main_;
  int velto_ = -1;
};

TEST_P(LanguagesEndToEnd, EveryPageAndSettingsTabSpeaksTheLanguage) {
  const Language& language = GetParam();
  const test::UiTexts text(language.code);
  auto d = test::accessible_desktop(home_.path());
  ASSERT_TRUE(d) << d.error();
  desktop_ = std::move(*d);
  settings::update([&](settings::AppSettings& s) {
    s.app_language = language.code;
    s.custom_words = {"Kubernetes", "O'Brien", "Quibquibquib"};
    s.spoken_languages = {"en", "de", "fr"};
  });
  const fs::path data = test::program_data_dir(home_.path());
  write_statistics(data);
  start_velto();

  // Home: the week's summary in the language, the sections from its start side.
  ASSERT_TRUE(wait_shows(text("quib.home.title"), 60s)) << "no home page in " << language.code;
  EXPECT_TRUE(wait_shows(text("quib.home.chars")));
  expect_on_start_side("push button", text("quib.sidebar.home"));
  picture("home");

  // Pointed at, a sidebar row shows its tooltip beside it, where the row's
  // text ends, leaving the rows under it in view.
  {
    std::optional<test::ScreenRect> row, tip;
    ASSERT_TRUE(eventually([&] { return (row = app().find("push button", text("sidebar.history"))).has_value(); }, 30s));
    desktop_->run({"xdotool", "mousemove", "--sync", std::to_string(row->x + row->w / 2), std::to_string(row->y + row->h / 2)});
    ASSERT_TRUE(eventually([&] { return (tip = app().find("tool tip", "")).has_value(); }, 30s, 250ms)) << "no tooltip";
    if (language.right_to_left) {
      EXPECT_LE(tip->x + tip->w, row->x) << "tooltip at x " << tip->x << " over a row at " << row->x;
    } else {
      EXPECT_GE(tip->x, row->x + row->w) << "tooltip at x " << tip->x << " over a row ending at " << row->x + row->w;
    }
    EXPECT_LT(tip->y, row->y + row->h);
    EXPECT_GT(tip->y + tip->h, row->y);
    picture("sidebar-tooltip");
    const auto g = test::geometry(*desktop_, main_);
    desktop_->run({"xdotool", "mousemove", "--sync", std::to_string(g.x + g.width / 2), std::to_string(g.y + g.height - 20)});
  }

  // In a window of 800 x 600 the home page scrolls, beside its scroll bar;
  // pushed sideways with the wheel it stays where it is (it has nothing to
  // the side), while it follows the wheel up and down.
  {
    const auto g = test::geometry(*desktop_, main_);
    ASSERT_EQ(desktop_->run({"xdotool", "windowsize", "--sync", main_, "800", "600"}).exit_code, 0);
    // The card of the words dictated, by its whole name ("<label>: <count>").
    std::string card;
    ASSERT_TRUE(eventually(
        [&] {
          std::istringstream in(app().texts());
          for (std::string line; std::getline(in, line);)
            if (line.starts_with(text("quib.home.chars") + ": ")) card = line;
          return !card.empty();
        },
        30s, 500ms));
    std::optional<test::ScreenRect> before, after;
    ASSERT_TRUE(eventually(
        [&] {
          after = app().find("", card);
          const bool still = after && before && after->x == before->x && after->y == before->y;
          before = after;
          return still;
        },
        30s, 500ms))
        << "the home page did not settle at 800 x 600";
    desktop_->run({"xdotool", "mousemove", "--sync", std::to_string(before->x + before->w / 2), std::to_string(before->y + before->h / 2)});
    // Sideways both ways, then down: once the page has gone down, the
    // sideways pushes before it have been taken.
    for (const char* button : {"6", "7", "6"}) desktop_->run({"xdotool", "click", "--repeat", "3", "--delay", "40", button});
    desktop_->run({"xdotool", "click", "5"});
    ASSERT_TRUE(eventually(
        [&] {
          const auto now = app().find("", card);
          const bool settled = now && after && now->y < before->y && now->y == after->y && now->x == after->x;
          after = now;
          return settled;
        },
        30s, 500ms))
        << "the home page did not scroll down";
    EXPECT_EQ(after->x, before->x) << "the page scrolled sideways";
    picture("home-800x600-scrolled");
    desktop_->run({"xdotool", "windowsize", "--sync", main_, std::to_string(g.width), std::to_string(g.height)});
  }

  // The history, with a dictation in the language and one in English.
  const std::string db = (data / "history.db").string();
  const std::string insert =
      "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) VALUES "
      "('velto-1.wav', " + std::to_string(std::time(nullptr) - 3600) + ", 0, '', 'Meet me at the cafe at two.'), "
      "('velto-2.wav', " + std::to_string(std::time(nullptr) - 60) + ", 0, '', '" + language.dictation + "');";
  ASSERT_TRUE(eventually([&] { return desktop_->run({"sqlite3", db, insert}).exit_code == 0; }, 30s, 250ms));
  ASSERT_TRUE(press("push button", text("sidebar.history")));
  ASSERT_TRUE(wait_shows(language.dictation)) << "the history does not list the dictations";
  EXPECT_TRUE(wait_shows("Meet me at the cafe at two."));
  picture("history");

  // The custom words.
  ASSERT_TRUE(press("push button", text("quib.sidebar.customWords")));
  ASSERT_TRUE(wait_shows(text("quib.customWords.addTitle")));
  EXPECT_TRUE(wait_shows("Kubernetes"));
  picture("custom-words");

  // The account menu with its "Learn more" submenu, then every tab of the
  // settings dialog, from the menu.
  ASSERT_TRUE(press("combo box", text("quib.menu.guest")));
  ASSERT_TRUE(press("menu item", text("quib.menu.learnMore")));
  ASSERT_TRUE(wait_shows(text("quib.menu.privacy")));
  picture("account-menu");
  ASSERT_TRUE(press("menu item", text("quib.menu.settings")));
  const std::vector<std::pair<std::string, std::string>> tabs = {
      {"account", "quib.account.description"},
      {"improve", "quib.improve.join"},
      {"usage", "quib.usage.title"},
      {"preferences", "appLanguage.title"},
      {"about", "quib.about.website.description"},
  };
  for (const auto& [tab, shown] : tabs) {
    SCOPED_TRACE(tab);
    const std::string label = tab == "improve" ? text("quib.improve.title") : text("quib.settingsTabs." + tab);
    ASSERT_TRUE(press("page tab", label)) << app().names("page tab").size() << " tabs";
    ASSERT_TRUE(wait_shows(text(shown))) << "the " << tab << " tab does not show " << text(shown);
    picture("settings-" + tab);
  }

  // By keyboard, on the preferences tab: Tab goes on from "Application
  // Language" to the spoken languages' "Remove" buttons, and Shift+Tab
  // comes back the same way, each press moving the focus.
  ASSERT_TRUE(press("page tab", text("quib.settingsTabs.preferences")));
  ASSERT_TRUE(test::activate(*desktop_, main_));
  const std::string app_language = text("appLanguage.title");
  ASSERT_TRUE(eventually([&] { return app().focus("", app_language) && app().focused() == app_language; }, 30s, 500ms))
      << "the focus does not go to " << app_language << "; it is on " << app().focused().value_or("nothing");
  const std::string remove = text("languagePicker.remove");
  const auto placeholder = remove.find("{{language}}");
  ASSERT_NE(placeholder, std::string::npos);
  const auto removes = [&](const std::string& name) {
    const std::string before = remove.substr(0, placeholder), after = remove.substr(placeholder + 12);
    return name.size() > before.size() + after.size() && name.starts_with(before) && name.ends_with(after);
  };
  std::vector<std::string> way{app_language};
  const auto moves = [&](const char* key, const std::string& from, const std::string& to) {
    std::string now;
    desktop_->run({"xdotool", "key", key});
    const bool moved = eventually([&] { return (now = app().focused().value_or("")) != from && !now.empty(); }, 15s, 250ms);
    EXPECT_TRUE(moved) << key << " left the focus on " << from;
    if (moved && !to.empty()) {
      EXPECT_EQ(now, to) << key << " from " << from;
    }
    return now;
  };
  while (way.size() < 12 && !removes(way.back()) && !HasFailure()) way.push_back(moves("Tab", way.back(), ""));
  ASSERT_TRUE(removes(way.back())) << "Tab did not reach a \"Remove\" button from " << app_language;
  picture("settings-preferences-keyboard");
  for (std::size_t i = way.size() - 1; i > 0 && !HasFailure(); --i) moves("shift+Tab", way[i], way[i - 1]);
}

TEST_P(LanguagesEndToEnd, ANewUserFirstRunSpeaksTheLanguage) {
  const Language& language = GetParam();
  const test::UiTexts text(language.code);
  auto d = test::DesktopSession::start({.accessibility = true});
  ASSERT_TRUE(d) << d.error();
  desktop_ = std::move(*d);
  desktop_->apply_to_environment();
  test::use_private_home(home_.path());
  ::unsetenv("NO_AT_BRIDGE");  // the pages are pressed through the accessibility bus
  settings::update([&](settings::AppSettings& s) {
    s.app_language = language.code;
    s.theme = Theme::Light;
  });
  start_velto();

  ASSERT_TRUE(wait_shows(text("quib.onboarding.welcome.title"), 60s)) << "no welcome screen in " << language.code;
  picture("first-run-1-welcome");
  ASSERT_TRUE(press("push button", text("quib.onboarding.welcome.start")));

  ASSERT_TRUE(wait_shows(text("quib.consent.title")));
  picture("first-run-2-consent");
  // The terms (the second box): the improvement programme stays off.
  ASSERT_TRUE(eventually([&] { return app().press("check box", "", 1); }, 30s, 250ms));
  ASSERT_TRUE(eventually(
      [&] { return shows(text("quib.onboarding.role.title")) || (app().press("push button", text("quib.consent.start")), false); },
      60s, 500ms))
      << "the consent page did not go on";

  expect_on_start_side("push button", text("quib.onboarding.role.teacher"));
  picture("first-run-3-role");
  ASSERT_TRUE(press("push button", text("quib.onboarding.role.other")));

  ASSERT_TRUE(wait_shows(text("quib.onboarding.setup.modelReady"), 60s)) << "the bundled model is not ready";
  picture("first-run-4-setup");
  ASSERT_TRUE(eventually(
      [&] { return shows(text("quib.onboarding.privacy.title")) || (app().press("push button", text("quib.onboarding.setup.continue")), false); },
      60s, 500ms));

  picture("first-run-5-privacy");
  ASSERT_TRUE(eventually(
      [&] { return shows(text("quib.onboarding.warmup.title")) || (app().press("push button", text("quib.onboarding.privacy.continue")), false); },
      60s, 500ms));
  picture("first-run-6-warmup");
}

INSTANTIATE_TEST_SUITE_P(GermanAndArabic, LanguagesEndToEnd, ::testing::Values(kGerman, kArabic),
                         [](const auto& info) { return info.param.code; });

}  // namespace
