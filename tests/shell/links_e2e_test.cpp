// The built `velto` on a desktop where no program is registered for web or
// mail addresses or for folders (its application folders hold no entries:
// what GIO opens an address or a folder with is not there), worked from
// outside through the accessibility bus and the pointer: About's website and
// e-mail buttons say that the link cannot be opened, with the address (a
// mail link's e-mail address); About's data and log folder buttons and
// History's recordings folder button say that the folder cannot be opened,
// with its path. The toast's button, clicked, puts the address or the path
// on the clipboard. Nothing inside the program is set up by the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "shell/accessible_page.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/screen_capture.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;

namespace {

// A toast's title and hint, each on a line of its own, as the screen reads.
constexpr const char* kUnopened =
    "This link can\u2019t be opened on this computer\nCopy the address into your web browser or email program.\n";
constexpr const char* kFolderUnopened =
    "This folder can\u2019t be opened on this computer\nCopy the path and open it in your file manager.\n";

// The system's data folders as they are, less their application entries:
// `home`/share holds a link to everything else in each of them.
void without_registered_programs(const fs::path& home) {
  const char* set = std::getenv("XDG_DATA_DIRS");
  const std::string dirs = set && *set ? set : "/usr/local/share:/usr/share";
  const fs::path share = home / "share";
  fs::create_directories(share);
  std::size_t from = 0;
  while (from <= dirs.size()) {
    const std::size_t colon = std::min(dirs.find(':', from), dirs.size());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dirs.substr(from, colon - from), ec)) {
      const fs::path name = entry.path().filename();
      if (name != "applications" && !fs::exists(share / name)) fs::create_directory_symlink(entry.path(), share / name);
    }
    from = colon + 1;
  }
  ::setenv("XDG_DATA_DIRS", share.c_str(), 1);
}

}  // namespace

class LinksEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_data_dirs_ = std::getenv("XDG_DATA_DIRS") ? std::optional<std::string>(std::getenv("XDG_DATA_DIRS")) : std::nullopt;
    auto desktop = test::accessible_desktop(home_.path());
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    without_registered_programs(home_.path());
    // What GIO itself says on this desktop.
    const auto gio = desktop_->run({"gio", "open", VELTO_WEBSITE_URL});
    ASSERT_NE(gio.exit_code, 0) << "a program opened " << VELTO_WEBSITE_URL;
    ASSERT_NE(gio.err.find("Operation not supported"), std::string::npos) << gio.err;
    velto_ = test::start_velto(*desktop_, home_.path() / "velto-output.txt");
    ASSERT_GT(velto_, 0);
    app_.emplace(*desktop_, velto_);
    ASSERT_TRUE(test::eventually([&] { return !(main_ = test::window_id(*desktop_, "main")).empty(); }, 60s));
  }
  void TearDown() override {
    if (desktop_ && velto_ > 0) desktop_->stop(velto_, 10s);
    if (saved_data_dirs_) ::setenv("XDG_DATA_DIRS", saved_data_dirs_->c_str(), 1);
    else ::unsetenv("XDG_DATA_DIRS");
  }
  void screenshot(const std::string& name) const { test::save_window_artefact(*desktop_, main_, name); }
  std::string clipboard() const {
    const auto r = desktop_->run({"xclip", "-o", "-selection", "clipboard"});
    return r.exit_code == 0 ? r.out : std::string();
  }
  // Whether the screen shows the toast `texts` (its title and hint) with
  // `address` (a link's address or a folder's path) under them.
  bool toast_with(const std::string& address, const std::string& texts = kUnopened) const {
    return ("\n" + app_->texts()).find("\n" + texts + address + "\n") != std::string::npos;
  }
  // Clicks the first button named `name` on the screen with the pointer.
  void click(const std::string& name) const {
    std::optional<test::ScreenRect> button;
    ASSERT_TRUE(test::eventually([&] { return (button = app_->find("push button", name)).has_value(); }, 20s, 250ms))
        << app_->texts();
    desktop_->run({"xdotool", "mousemove", "--sync", std::to_string(button->x + button->w / 2),
                   std::to_string(button->y + button->h / 2), "click", "1"});
  }

  test::TempDir home_{"links-e2e"};
  std::optional<std::string> saved_data_dirs_;
  std::unique_ptr<test::DesktopSession> desktop_;
  int velto_ = 0;
  std::optional<test::AccessibleApp> app_;
  std::string main_;
};

TEST_F(LinksEndToEnd, ALinkOrAFolderNothingOpensShowsItsAddressOrPathToCopy) {
  const test::AccessibleApp& app = *app_;
  ASSERT_EQ(app.press_in_turn({{"combo box", "Guest"}, {"menu item", "Settings"}, {"page tab", "About"},
                               {"push button", "Open website"}},
                              60s),
            "");
  ASSERT_TRUE(test::eventually([&] { return toast_with(VELTO_WEBSITE_URL); }, 30s, 250ms)) << app.texts();
  screenshot("link-unopened-website-real.png");

  // Copied with the toast's button, clicked with the pointer.
  ASSERT_NO_FATAL_FAILURE(click("Copy address"));
  EXPECT_TRUE(test::eventually([&] { return clipboard() == VELTO_WEBSITE_URL; }, 20s, 250ms)) << "[" << clipboard() << "]";
  EXPECT_TRUE(test::eventually([&] { return app.count("push button", "Copied") == 1; }, 20s, 250ms)) << app.texts();
  // A mail link: a second toast, with the e-mail address to copy.
  ASSERT_EQ(app.press_in_turn({{"push button", "Email"}}, 30s), "");
  EXPECT_TRUE(test::eventually([&] { return toast_with(VELTO_SUPPORT_EMAIL); }, 30s, 250ms)) << app.texts();
  EXPECT_EQ(app.texts().find(std::string("mailto:") + VELTO_SUPPORT_EMAIL), std::string::npos);
  screenshot("link-unopened-email-real.png");

  // The folders: nothing on this desktop opens one either.
  const fs::path data = test::program_data_dir(home_.path());
  ASSERT_NE(desktop_->run({"gio", "open", data.string()}).exit_code, 0) << "a program opened " << data;
  ASSERT_EQ(app.press_in_turn({{"push button", "Open"}}, 30s), "");
  ASSERT_TRUE(test::eventually([&] { return toast_with(data.string(), kFolderUnopened); }, 30s, 250ms)) << app.texts();
  ASSERT_NO_FATAL_FAILURE(click("Copy path"));
  EXPECT_TRUE(test::eventually([&] { return clipboard() == data.string(); }, 20s, 250ms)) << "[" << clipboard() << "]";
  EXPECT_TRUE(test::eventually([&] { return app.count("push button", "Copied") == 2; }, 20s, 250ms)) << app.texts();
  ASSERT_TRUE(app.press("push button", "Open", 1)) << app.texts();
  EXPECT_TRUE(test::eventually([&] { return toast_with((data / "logs").string(), kFolderUnopened); }, 30s, 250ms))
      << app.texts();
  screenshot("folder-unopened-about-real.png");

  // History's recordings folder, with the settings closed.
  desktop_->run({"xdotool", "windowactivate", "--sync", main_, "key", "Escape"});
  ASSERT_TRUE(test::eventually([&] { return app.count("page tab", "About") == 0; }, 20s, 250ms)) << app.texts();
  ASSERT_EQ(app.press_in_turn({{"push button", "History"}, {"push button", "Open Recordings Folder"}}, 30s), "");
  const std::string recordings = (data / "recordings").string();
  ASSERT_TRUE(test::eventually([&] { return toast_with(recordings, kFolderUnopened); }, 30s, 250ms)) << app.texts();
  ASSERT_NO_FATAL_FAILURE(click("Copy path"));
  EXPECT_TRUE(test::eventually([&] { return clipboard() == recordings; }, 20s, 250ms)) << "[" << clipboard() << "]";
  // The picture: the toasts, taller than the window by now, with the pointer
  // away from them.
  const auto g = test::geometry(*desktop_, main_);
  desktop_->run({"xdotool", "mousemove", "--sync", std::to_string(g.x + 300), std::to_string(g.y + g.height - 50)});
  screenshot("folder-unopened-history-real.png");
}
