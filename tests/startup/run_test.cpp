/*
 * Runs the whole application start through run_app against a fake shell and checks the exit
 * status, the registered services, the shared state and the log. Each test fills in RunOptions,
 * usually with an after_setup hook that looks at the state and asks the shell to exit, and
 * examines the shell once run_app has returned. Early endings, such as a forwarded launch or a
 * failed context, are recognised by that hook never running. The last test watches another test of
 * this file from outside through its system calls.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "actions/dictation.hpp"
#include "cli/cli_args.hpp"
#include "lib/app.hpp"
#include "lib/warm_up.hpp"
#include "logging/log.hpp"
#include "notices/notice_store.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "signal_handle/coordinator_seam.hpp"
#include "support/syscall_trace.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace velto;
using platform::shell::FakeShell;

namespace {

// The shell is shared between the fixture and the run, so its services and state can still be read
// after run_app returns. Its data folder lies in the temporary folder, which keeps the logs away
// from the user's own files.
class RunApp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "t";
    shell_ = std::make_shared<FakeShell>();
    shell_->set_data_dir(dir_);
    ::unsetenv("VELTO_LOG");
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::unsetenv("VELTO_LOG");
  }
  // The options hold a plain pointer to err_, so they must not outlive the fixture.
  app::RunOptions options() {
    app::RunOptions o;
    o.shell = shell_;
    o.err = &err_;
    o.process_args = {"velto"};
    o.cwd = "/";
    return o;
  }

  velto::test::TempDir tmp_;
  fs::path dir_;
  std::shared_ptr<FakeShell> shell_;
  std::ostringstream err_;
};

// The order is part of the check, because the vectors are compared element by element.
const std::vector<std::string> kAllServices = {
    "dialogs", "logging", "single-instance", "fs", "process", "updater", "os", "system-languages",
    "clipboard", "system-permissions", "opener", "store", "global-shortcut", "autostart"};

}  // namespace

TEST_F(RunApp, NormalModeRegistersServicesInOrderAndPlacesSharedState) {
  auto o = options();
  bool setup_ran = false;
  o.after_setup = [&](const platform::shell::AppHandle& app) {
    setup_ran = true;
    EXPECT_TRUE(app.state().contains<cli::CliArgs>());
    EXPECT_TRUE(app.state().get<notices::NoticeStore>().empty());
    EXPECT_TRUE(app.state().contains<coordinator::TranscriptionCoordinator>());
    // Forwarded toggles are consumed by the dictation behind the coordinator
    // (the whole road is covered by the speech end-to-end tests).
    EXPECT_TRUE(app.state().contains<actions::Dictation>());
    // The handle is captured by value because the task runs after the hook, and its reference
    // parameter, are gone. Posting makes the exit request come from a task instead of from within
    // the set-up.
    app.shell().post([app] { app.shell().request_exit(0); });
  };
  cli::CliArgs args;
  args.debug = true;
  EXPECT_EQ(app::run_app(args, std::move(o)), 0);
  EXPECT_TRUE(setup_ran);
  EXPECT_EQ(shell_->services(), kAllServices);
  EXPECT_EQ(shell_->registered_instance()->args, std::vector<std::string>{"velto"});
  EXPECT_TRUE(shell_->state().get<cli::CliArgs>().debug);
  // The log file went to the per-user log folder.
  EXPECT_TRUE(fs::exists(dir_ / "logs" / "velto.log"));
}

TEST_F(RunApp, HeadlessModeSkipsSingleInstanceAndExits) {
  cli::CliArgs args;
  args.list_models = true;
  // No hook asks for an exit here, so the headless run has to end by itself.
  EXPECT_EQ(app::run_app(args, options()), 0);
  auto expected = kAllServices;
  // Index 2 is "single-instance"; the other services must keep their order.
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(shell_->services(), expected);
  EXPECT_FALSE(shell_->registered_instance().has_value());
  EXPECT_FALSE(shell_->state().contains<coordinator::TranscriptionCoordinator>());
}

TEST_F(RunApp, ForwardedLaunchEndsWithZeroBeforeAnythingElse) {
  // Makes the fake report that another instance has taken over this launch.
  shell_->set_instance_outcome({platform::shell::InstanceRole::Forwarded, {}});
  cli::CliArgs args;
  args.toggle_transcription = true;
  auto o = options();
  o.process_args = {"velto", "--toggle-transcription"};
  bool setup_ran = false;
  o.after_setup = [&](const platform::shell::AppHandle&) { setup_ran = true; };
  EXPECT_EQ(app::run_app(args, std::move(o)), 0);
  EXPECT_FALSE(setup_ran);
  EXPECT_FALSE(shell_->state().contains<cli::CliArgs>());
  // The registration receives the raw process arguments, not the parsed CliArgs, so they have to
  // be handed over even though this run ends at once.
  EXPECT_EQ(shell_->registered_instance()->args[1], "--toggle-transcription");
}

TEST_F(RunApp, UnavailableSingleInstanceIsLoggedAndTheRunGoesOn) {
  // The second field is the reason, which must reach the warning word for word.
  shell_->set_instance_outcome({platform::shell::InstanceRole::Unavailable, "socket path too long"});
  log::Capture cap;
  auto o = options();
  o.after_setup = [&](const platform::shell::AppHandle& app) { app.shell().request_exit(0); };
  EXPECT_EQ(app::run_app(cli::CliArgs{}, std::move(o)), 0);
  EXPECT_TRUE(cap.contains(log::Level::Warn, "Single-instance forwarding unavailable: socket path too long"));
}

TEST_F(RunApp, ContextBuiltOnAnEightMegabyteStack) {
  auto o = options();
  std::size_t stack = 0;
  // The stack size is measured inside the hook because it belongs to whichever thread calls it.
  // pthread_getattr_np reads the attributes of the running thread, and they must be destroyed
  // after use.
  o.generate_context = [&]() -> std::expected<app_context::Context, std::string> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return app_context::generate();
  };
  o.after_setup = [&](const platform::shell::AppHandle& app) { app.shell().request_exit(0); };
  EXPECT_EQ(app::run_app(cli::CliArgs{}, std::move(o)), 0);
  // 8 * 1024 * 1024 = 8388608 bytes.
  EXPECT_EQ(stack, 8388608u);
}

TEST_F(RunApp, FailedContextExitsWith101AndOneLine) {
  auto o = options();
  o.generate_context = []() -> std::expected<app_context::Context, std::string> {
    return std::unexpected(std::string("bad embedded assets"));
  };
  bool setup_ran = false;
  o.after_setup = [&](const platform::shell::AppHandle&) { setup_ran = true; };
  EXPECT_EQ(app::run_app(cli::CliArgs{}, std::move(o)), 101);
  EXPECT_FALSE(setup_ran);
  // Comparing the whole stream also proves that nothing else was printed to it.
  EXPECT_EQ(err_.str(), "error: the generated application context failed during creation: bad embedded assets\n");
}

TEST_F(RunApp, RejectedLogFilterIsReportedOnceLoggingRuns) {
  ::setenv("VELTO_LOG", "velto_app_lib=chatty", 1);
  // Must exist before run_app starts, since the records of interest are logged during the set-up.
  log::Capture cap;
  auto o = options();
  o.after_setup = [&](const platform::shell::AppHandle& app) { app.shell().request_exit(0); };
  EXPECT_EQ(app::run_app(cli::CliArgs{}, std::move(o)), 0);
  bool found = false;
  // Only the start of the message is compared, so its ending may change freely. Level and target
  // must match as well.
  for (const auto& r : cap.records())
    if (r.level == log::Level::Warn && r.target == "velto_app_lib" &&
        r.message.find("Ignoring invalid VELTO_LOG value \"velto_app_lib=chatty\"") == 0)
      found = true;
  EXPECT_TRUE(found);
}

TEST_F(RunApp, SetUpLogsTheVulkanPolicy) {
  ::unsetenv("VK_LOADER_LAYERS_DISABLE");
  ::unsetenv("VELTO_KEEP_VULKAN_IMPLICIT_LAYERS");
  log::Capture cap;
  auto o = options();
  o.after_setup = [&](const platform::shell::AppHandle& app) { app.shell().request_exit(0); };
  EXPECT_EQ(app::run_app(cli::CliArgs{}, std::move(o)), 0);
  // None, not "~implicit~", shows that run_app only reports the policy. Applying it is a separate
  // call that has to come earlier in the process.
  EXPECT_TRUE(cap.contains(log::Level::Info,
                           "Vulkan layer policy: VK_LOADER_LAYERS_DISABLE=None, VELTO_KEEP_VULKAN_IMPLICIT_LAYERS=false"));
}

namespace {

// Linux lists each live thread of the process as a folder under /proc/self/task, with its name in
// "comm". A thread that ends during the walk leaves an unreadable file, hence an empty text that
// matches nothing. If the listing itself fails, the answer is false. The kernel cuts names to 15
// characters, so a longer name would never be found.
bool thread_named(std::string_view name) {
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) return true;
  }
  return false;
}

}  // namespace

// The run owns its warm-up thread: none is left when run_app returns, so the
// process can end (and its libraries clean up) without a thread inside them.
TEST_F(RunApp, NoWarmUpThreadOutlivesTheRun) {
  auto o = options();
  bool started = false;
  o.after_setup = [&](const platform::shell::AppHandle& app) {
    // Noted while the run is active: without it, the final check would also pass if no warm-up had
    // ever been started.
    started = app.state().contains<app::WarmUp>();
    app.shell().post([app] { app.shell().request_exit(0); });
  };
  EXPECT_EQ(app::run_app(cli::CliArgs{}, std::move(o)), 0);
  EXPECT_TRUE(started) << "the set-up starts the warm-up";
  EXPECT_FALSE(thread_named("warm-up"));
}

// libcurl's global set-up happens on the main thread, before the threads of
// the run start (the warm-up used to do it on its own thread, and a process
// that ended meanwhile crashed in the TLS library's clean-up). Watched from
// outside: the thread that loads libcurl is the process's main thread.
TEST(RunAppOnDisk, LibcurlIsSetUpOnTheMainThread) {
  // The traced test is chosen by its full name, so renaming it means changing this string too.
  // This test needs a suite name of its own, because googletest does not allow TEST and TEST_F to
  // share one.
  const auto trace = test::SyscallTrace::of_test("RunApp.NoWarmUpThreadOutlivesTheRun");
  ASSERT_TRUE(trace.ok()) << trace.output();
  std::optional<test::TracedCall> loaded;
  // The loader may try several folders before it finds the library. Failed attempts carry " = -1 "
  // in their line and are passed over, so the first successful open is the one kept.
  for (const auto& c : trace.calls())
    if ((c.name == "openat" || c.name == "open") && !c.paths.empty() &&
        c.paths[0].find("libcurl.so") != std::string::npos && c.line.find(" = -1 ") == std::string::npos) {
      loaded = c;
      break;
    }
  ASSERT_TRUE(loaded) << "libcurl was never loaded";
  EXPECT_EQ(loaded->pid, trace.main_thread()) << loaded->line;
}
