/*
 * Checks how the arguments of a later launch turn into one action in the running program, and how
 * inputs pass through the coordinator's channel. The launch tests call the handler directly on a
 * fake shell and read the effects back from the channel, a cancel counter, the main window or
 * captured log records. The cancel operation is set through a free function, not on the shell, so
 * it is shared between tests: Fixture installs a counting one and clears it at the end, and a test
 * of the default operation must run without a Fixture.
 */
#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "signal_handle/coordinator_seam.hpp"
#include "signal_handle/signal_handle.hpp"

using namespace velto;
using platform::shell::AppHandle;
using platform::shell::FakeShell;

namespace {

// The cancel operation captures this, so a Fixture must stay where it was built, and must end
// before the next one starts: its destructor would clear the newer one's operation.
struct Fixture {
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  AppHandle app{shell};
  std::shared_ptr<coordinator::TranscriptionCoordinator> coordinator;
  int cancels = 0;

  // With false the coordinator member stays null and the shell's state holds none, so such a test
  // must not read the channel.
  Fixture(bool with_coordinator = true) {
    if (with_coordinator) {
      coordinator = std::make_shared<coordinator::TranscriptionCoordinator>();
      shell->state().manage(coordinator);
    }
    platform::shell::WindowSpec main;
    main.label = "main";
    main.visible = false;
    (void)shell->create_window(main);
    // Hidden and minimized at the start, so the window can end up visible and not minimized only
    // if the handler showed it.
    shell->set_minimized("main", true);
    signal_handle::set_cancel_operation([this](const AppHandle&) { ++cancels; });
  }
  ~Fixture() { signal_handle::set_cancel_operation(nullptr); }
};

}  // namespace

TEST(SecondInstance, OneActionPerLaunchByPriority) {
  struct Case {
    std::vector<std::string> args;
    const char* binding;  // toggle sent, or nullptr
    bool cancel;
    bool shown;
  } cases[] = {
      {{"velto", "--toggle-transcription"}, "transcribe", false, false},
      {{"velto", "--toggle-post-process"}, "transcribe_with_post_process", false, false},
      {{"velto", "--toggle-transcription", "--cancel"}, "transcribe", false, false},
      {{"velto", "--cancel", "--toggle-post-process"}, "transcribe_with_post_process", false, false},
      {{"velto", "--toggle-post-process", "--toggle-transcription"}, "transcribe", false, false},
      {{"velto", "--cancel"}, nullptr, true, false},
      {{"velto"}, nullptr, false, true},
      {{}, nullptr, false, true},
      {{"velto", "--start-hidden"}, nullptr, false, true},
      {{"velto", "--CANCEL"}, nullptr, false, true},
  };
  // A new Fixture for each case starts the cancel and show counts at zero and the channel empty.
  for (const auto& c : cases) {
    Fixture f;
    std::string label;
    for (auto& a : c.args) label += a + " ";
    signal_handle::handle_second_instance_args(f.app, c.args, "/somewhere");
    auto input = f.coordinator->channel().try_recv();
    // Either toggle wins over --cancel, and --toggle-transcription wins over --toggle-post-process
    // in whatever order they come: "--cancel --toggle-post-process" sends one toggle and leaves
    // cancels at 0.
    if (c.binding) {
      ASSERT_TRUE(input.has_value()) << label;
      EXPECT_EQ(input->binding_id, c.binding);
      EXPECT_EQ(input->shortcut, "CLI");
      EXPECT_TRUE(input->pressed);
      EXPECT_FALSE(input->key_repeat);
      EXPECT_EQ(input->mode, coordinator::ActivationMode::Toggle);
      EXPECT_EQ(input->hold_threshold_ms, 0u);
      EXPECT_TRUE(input->instant);
    }
    // In a toggle case the receive above took the expected input, so one left here would be a
    // second action from the same launch.
    EXPECT_FALSE(f.coordinator->channel().try_recv().has_value()) << label;
    EXPECT_EQ(f.cancels, c.cancel ? 1 : 0) << label;
    const auto w = f.shell->window("main");
    EXPECT_EQ(w->show_count, c.shown ? 1 : 0) << label;
    if (c.shown) {
      EXPECT_TRUE(w->visible && w->focused && !w->minimized) << label;
    }
  }
}

TEST(SecondInstance, ToggleBeforeTheCoordinatorExistsIsDroppedWithAWarning) {
  Fixture f(false);
  log::Capture cap;
  signal_handle::handle_second_instance_args(f.app, {"velto", "--toggle-transcription"}, "/");
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "velto_app_lib::signal_handle");
  EXPECT_EQ(records[0].message, "TranscriptionCoordinator not initialized");
}

TEST(SecondInstance, MissingMainWindowIsLoggedWithTheLabels) {
  auto shell = std::make_shared<FakeShell>();
  platform::shell::WindowSpec overlay;
  overlay.label = "recording_overlay";
  (void)shell->create_window(overlay);
  log::Capture cap;
  // Only the overlay exists, so the lookup of "main" fails; the handler reports the labels it did
  // find and creates no window.
  signal_handle::handle_second_instance_args(AppHandle(shell), {"velto"}, "/");
  EXPECT_TRUE(cap.contains(log::Level::Error, "Main window not found. Webview labels: [\"recording_overlay\"]"));
  EXPECT_FALSE(shell->has_window("main"));
}

TEST(SecondInstance, DefaultCancelLogsTheCancellation) {
  auto shell = std::make_shared<FakeShell>();
  log::Capture cap;
  // Without a Fixture the default cancel operation runs, and it completes although no coordinator
  // was put in the shell's state.
  signal_handle::handle_second_instance_args(AppHandle(shell), {"velto", "--cancel"}, "/");
  EXPECT_TRUE(cap.contains("Initiating operation cancellation..."));
  EXPECT_TRUE(cap.contains("Operation cancellation completed - returned to idle state"));
}

TEST(CoordinatorChannel, ClosedChannelDropsWithAWarning) {
  coordinator::TranscriptionCoordinator c;
  c.channel().close();
  log::Capture cap;
  c.send_input("transcribe", "CLI", true, false, coordinator::ActivationMode::Toggle, 0, true);
  EXPECT_TRUE(cap.contains(log::Level::Warn, "Transcription coordinator channel closed"));
  EXPECT_EQ(c.channel().size(), 0u);
}

TEST(CoordinatorChannel, InputsAreStampedAndReceivedInOrder) {
  auto clock = std::make_shared<utils::VirtualClock>();
  coordinator::TranscriptionCoordinator c(clock);
  c.send_input("a", "CLI", true, false, coordinator::ActivationMode::Toggle, 0, true);
  clock->advance(std::chrono::seconds(2));
  c.send_input("b", "ctrl+space", false, false, coordinator::ActivationMode::PushToTalk, 300, false);
  // Both inputs are received after the clock moved, so a difference of exactly two seconds shows
  // that the stamp is taken on sending; stamps taken on receipt would be equal.
  auto first = c.channel().recv_for(*clock, std::chrono::seconds(1));
  auto second = c.channel().recv_for(*clock, std::chrono::seconds(1));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->binding_id, "a");
  EXPECT_EQ(second->binding_id, "b");
  EXPECT_EQ(second->stamped - first->stamped, std::chrono::seconds(2));
}
