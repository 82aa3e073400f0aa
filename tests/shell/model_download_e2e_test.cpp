// The models page and the settings dialog's About and improvement tabs of
// the built `velto`, reached and pressed from outside through the
// accessibility bus, with a model hub of the test's own: a loopback HTTP
// server that the program reaches through HF_ENDPOINT, which records every
// request and answers each with 500, and a browser of the test's own that
// writes down the addresses the desktop opens with it. This build's engine
// runs only the bundled English model: the catalog's models are listed,
// each row saying that this version cannot run it, none is recommended,
// pressing one fetches nothing, and the bundled model is the one in use;
// About names that model as the program loaded it and credits its engine.
// The improvement programme's "Learn more" opens the programme's page in
// the browser. Nothing inside the program is set up by the test.
#include <gtest/gtest.h>

#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_session.hpp"
#include "quib_cloud/test_browser.hpp"
#include "shell/accessible_page.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/screen_capture.hpp"
#include "shell/velto_on_desktop.hpp"
#include "support/eventually.hpp"
#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;

namespace {

// A catalog model, as the page names it.
constexpr const char* kModel = "Parakeet Unified English 0.6B";
// What its row says.
constexpr const char* kCannotRun = "can\u2019t run this model";

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "] ";
  return out;
}

// A hub that refuses everything, and remembers what it was asked.
class RefusingHub {
 public:
  RefusingHub() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        paths_.push_back(req.path);
      }
      res.status = 500;
      res.set_content("no", "text/plain");
    });
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~RefusingHub() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() const {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> paths_;
};

}  // namespace

// The built program on a desktop with the accessibility bus, its model hub
// the refusing one and its browser the recording one; its main window
// shown.
class ModelsPageEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = test::accessible_desktop(home_.path());
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    ::setenv("HF_ENDPOINT", hub_.base().c_str(), 1);
    ::unsetenv("HF_HOME");
    test::install_recording_browser(home_.path(), browsed_);
    velto_ = test::start_velto(*desktop_, home_.path() / "velto-output.txt");
    ASSERT_GT(velto_, 0);
    app_.emplace(*desktop_, velto_);
    ASSERT_TRUE(test::eventually([&] { return !(main_ = test::window_id(*desktop_, "main")).empty(); }, 60s));
  }
  void TearDown() override {
    if (desktop_ && velto_ > 0) desktop_->stop(velto_, 10s);
  }
  void screenshot(const std::string& name) const { test::save_window_artefact(*desktop_, main_, name); }

  test::TempDir home_{"models-page-e2e"};
  // The addresses the desktop's browser was opened with, one a line.
  std::filesystem::path browsed_ = home_.path() / "browsed.txt";
  RefusingHub hub_;
  std::unique_ptr<test::DesktopSession> desktop_;
  int velto_ = 0;
  std::optional<test::AccessibleApp> app_;
  std::string main_;
};

TEST_F(ModelsPageEndToEnd, ModelsThisBuildCannotRunSayWhyAndAreNeverRecommendedOrFetched) {
  const test::AccessibleApp& app = *app_;
  // The models page, from the account menu at the sidebar's foot.
  const std::string path = app.press_in_turn(
      {{"combo box", "Guest"}, {"menu item", "Settings"}, {"page tab", "Preferences"}, {"push button", "Manage models"}},
      60s);
  ASSERT_EQ(path, "");
  // Each row is a radio button whose name holds what the row shows.
  auto row_name = [&] {
    for (const auto& n : app.names("radio button"))
      if (n.starts_with(kModel)) return n;
    return std::string();
  };
  std::string row;
  ASSERT_TRUE(test::eventually([&] { return !(row = row_name()).empty(); }, 30s, 250ms))
      << "no row for " << kModel << ": " << joined(app.names("radio button"));
  EXPECT_NE(row.find(kCannotRun), std::string::npos) << row;
  const auto rows = app.names("radio button");
  for (const auto& r : rows) {
    EXPECT_EQ(r.find("Recommended"), std::string::npos) << r;
    EXPECT_EQ(r.find("Download and use"), std::string::npos) << r;
  }
  // The bundled model is on this computer and in use; it alone runs.
  std::size_t runnable = 0;
  for (const auto& r : rows) runnable += r.find(kCannotRun) == std::string::npos;
  EXPECT_EQ(runnable, 1u) << joined(rows);
  screenshot("models-page-cannot-run-real.png");

  // Pressing the row starts nothing: no stop button, no request to the hub.
  ASSERT_TRUE(app.press("radio button", row)) << row;
  const std::string stop = std::string("Stop downloading ") + kModel;
  EXPECT_FALSE(test::eventually([&] { return app.count("push button", stop) > 0 || !hub_.paths().empty(); }, 3s, 250ms))
      << "a download started: " << joined(hub_.paths());
  EXPECT_NE(row_name().find(kCannotRun), std::string::npos) << row_name();
}

// About names the speech model the program loaded, by the name the program
// gives it, and credits the engine it runs on; no model or library that is
// not there.
TEST_F(ModelsPageEndToEnd, AboutNamesTheLoadedModelAndCreditsItsEngine) {
  const test::AccessibleApp& app = *app_;
  ASSERT_EQ(app.press_in_turn({{"combo box", "Guest"}, {"menu item", "Settings"}, {"page tab", "About"}}, 60s), "");
  ASSERT_TRUE(test::eventually([&] { return app.count("push button", "View PocketSphinx") > 0; }, 30s, 250ms))
      << app.texts();
  // Its button focused, the engine's credit is scrolled into view, with the
  // model's row above it.
  ASSERT_TRUE(app.focus("push button", "View PocketSphinx"));
  std::string shown;
  EXPECT_TRUE(test::eventually(
      [&] {
        shown = app.texts();
        return shown.find("The speech model in use is PocketSphinx English (US).") != std::string::npos &&
               shown.find("CMU PocketSphinx and SphinxBase with their US English model") != std::string::npos &&
               shown.find("BSD 2-Clause License") != std::string::npos;
      },
      30s, 250ms))
      << shown;
  screenshot("settings-about-pocketsphinx-real.png");
  // Down to the last credit: no other model or library is named.
  EXPECT_EQ(app.count("push button", "View model"), 0u);
  ASSERT_TRUE(app.focus("", "OFL license")) << app.texts();
  EXPECT_TRUE(test::eventually([&] { return (shown = app.texts()).find("Noto Sans CJK") != std::string::npos; }, 20s, 250ms))
      << shown;
  for (const char* absent : {"Breeze", "MediaTek", "ggml"}) EXPECT_EQ(shown.find(absent), std::string::npos) << absent;
}

// The improvement programme's line: "Learn more" is a link that opens the
// programme's page, on the build's website, in the desktop's browser.
TEST_F(ModelsPageEndToEnd, LearnMoreOpensTheImprovementProgrammesPageInTheBrowser) {
  const test::AccessibleApp& app = *app_;
  ASSERT_EQ(app.press_in_turn({{"combo box", "Guest"}, {"menu item", "Settings"}, {"page tab", "Improvement Program"},
                               {"link", "Learn more"}},
                              60s),
            "");
  std::string browsed;
  EXPECT_TRUE(test::eventually([&] { return (browsed = test::read_file(browsed_)).ends_with('\n'); }, 30s, 100ms))
      << "the browser was not opened";
  // On the website the build names.
  EXPECT_EQ(browsed, VELTO_WEBSITE_URL "/improve\n");
  screenshot("settings-improve-learn-more-real.png");
}
