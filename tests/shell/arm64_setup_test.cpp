// The program's set-up on a machine whose emulation probe says ARM64 (the
// probe is the one fact a test can change here): the transcription manager
// learns it when it is created, so GPU acceleration is off from the start
// and only the CPU is offered. Its own process: the answer is read once per
// process.
#include <gtest/gtest.h>

#include "lib/app.hpp"
#include "logging/log.hpp"
#include "managers/transcription/manager.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "platform/system/system.hpp"
#include "support/temp_dir.hpp"

using namespace velto;

TEST(Arm64SetUp, TheTranscriptionManagerUsesTheCpuOnly) {
  test::TempDir dir("setup-arm64");
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  platform::system::set_native_machine_probe([]() -> std::optional<std::uint16_t> { return 0xAA64; });
  auto shell = std::make_shared<platform::shell::FakeShell>();
  shell->set_data_dir(dir.path() / "data");
  log::Capture logs;
  std::vector<std::string> offered;
  app::RunOptions o;
  o.shell = shell;
  o.process_args = {"velto"};
  o.after_setup = [&](const platform::shell::AppHandle& app) {
    offered = app.state_of<transcription::TranscriptionManager>().available_accelerators().transcribe;
    app.shell().request_exit(0);
  };
  ASSERT_EQ(app::run_app(cli::CliArgs{}, std::move(o)), 0);
  platform::system::set_native_machine_probe({});
  EXPECT_EQ(offered, std::vector<std::string>{"cpu"});
  // The warm-up's GPU policy (ended with the run) said why.
  EXPECT_TRUE(logs.contains(log::Level::Warn, "running under emulation on an ARM64 host"));
}
