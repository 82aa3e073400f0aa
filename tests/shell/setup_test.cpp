// The normal-mode set-up on the recording shell: the main window's
// properties and size, the managers in the shared state, the recordings
// folder in the asset scope, and the main window decision.
#include <gtest/gtest.h>

#include "actions/dictation.hpp"
#include "lib/app.hpp"
#include "managers/audio/manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/manager.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "support/temp_dir.hpp"

using namespace velto;
using platform::shell::FakeShell;

namespace {

struct Outcome {
  std::optional<FakeShell::Window> main;
  bool managers = false;
  std::vector<std::filesystem::path> scope;
};

Outcome run(cli::CliArgs args, bool tray_host, const std::filesystem::path& data) {
  auto shell = std::make_shared<FakeShell>();
  shell->set_data_dir(data);
  shell->set_monitor(platform::shell::MonitorInfo{0, 0, 1920, 1080, 1.0});
  shell->set_tray_host_reachable(tray_host);
  Outcome out;
  app::RunOptions o;
  o.shell = shell;
  o.process_args = {"velto"};
  o.after_setup = [&](const platform::shell::AppHandle& app) {
    out.main = shell->window("main");
    out.managers = app.state().contains<managers::audio::AudioRecordingManager>() &&
                   app.state().contains<model::ModelManager>() &&
                   app.state().contains<transcription::TranscriptionManager>() &&
                   app.state().contains<actions::Dictation>();
    out.scope = shell->asset_scope().allowed();
    app.shell().request_exit(0);
  };
  EXPECT_EQ(app::run_app(args, std::move(o)), 0);
  return out;
}

}  // namespace

TEST(NormalSetUp, BuildsTheMainWindowAndPlacesTheManagers) {
  test::TempDir dir("setup");
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  const auto out = run(cli::CliArgs{}, false, dir.path() / "data");
  ASSERT_TRUE(out.main);
  EXPECT_EQ(out.main->spec.title, "Quibquibquib");
  EXPECT_EQ(out.main->spec.url, "/");
  EXPECT_EQ(out.main->spec.min_width, 720);
  EXPECT_EQ(out.main->spec.min_height, 600);
  EXPECT_FALSE(out.main->spec.visible) << "created hidden, shown by the decision";
  ASSERT_TRUE(out.main->size);
  EXPECT_EQ(*out.main->size, std::make_pair(1200.0, 800.0));
  EXPECT_TRUE(out.main->centred);
  EXPECT_TRUE(out.main->visible);
  EXPECT_TRUE(out.managers);
  ASSERT_EQ(out.scope.size(), 1u);
  EXPECT_EQ(out.scope[0].filename(), "recordings");
}

TEST(NormalSetUp, StartsHiddenOnlyWithATrayIconToComeBackFrom) {
  test::TempDir dir("setup-hidden");
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  struct Case {
    bool start_hidden, no_tray, tray_host, visible;
  };
  const Case cases[] = {
      {true, false, true, false},
      {true, true, true, true},
      {true, false, false, true},  // no tray host reachable counts as --no-tray
      {false, false, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    cli::CliArgs args;
    args.start_hidden = c.start_hidden;
    args.no_tray = c.no_tray;
    const auto out = run(args, c.tray_host, dir.path() / ("data" + std::to_string(n++)));
    ASSERT_TRUE(out.main);
    EXPECT_EQ(out.main->visible, c.visible) << c.start_hidden << c.no_tray << c.tray_host;
  }
}
