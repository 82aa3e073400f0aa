// Launches forwarded by a second process ("--toggle-transcription",
// "--cancel") drive whole dictations through the start-up module's handler.
#include <gtest/gtest.h>

#include "actions/wiring/forwarding.hpp"
#include "fakes.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "signal_handle/signal_handle.hpp"
#include "transcription_coordinator/seam_bridge.hpp"

using namespace velto::actions;
using namespace velto::actions::testing;
namespace shell = velto::platform::shell;

namespace {
struct Forwarded {
  explicit Forwarded(const std::string& name) : w(name) {
    w.start();
    app = shell::AppHandle(std::make_shared<shell::FakeShell>());
    auto seam = std::make_shared<velto::coordinator::TranscriptionCoordinator>();
    app.state().manage(seam);
    wiring::connect_forwarding(seam, w.d, *w.coord);
  }
  void launch(const std::string& arg) { velto::signal_handle::handle_second_instance_args(app, {"velto", arg}, "/"); }
  World w;
  shell::AppHandle app;
};
}  // namespace

TEST(Forwarding, TwoToggleTranscriptionLaunchesMakeOneDictation) {
  Forwarded f("fwd-toggle");
  f.launch("--toggle-transcription");
  ASSERT_TRUE(eventually([&] { return f.w.phases("locked") == 1; }));
  f.launch("--toggle-transcription");
  ASSERT_TRUE(eventually([&] { return f.w.completes() == 1; }));
  EXPECT_EQ(f.w.out->pasted_texts(), std::vector<std::string>{"hello world"});
  EXPECT_EQ(f.w.phases("started"), 1);
  EXPECT_EQ(f.w.phases("stopped"), 1);
}

TEST(Forwarding, CancelWhileRecordingGivesTheCancelledPhaseAndNoCompletion) {
  Forwarded f("fwd-cancel");
  f.launch("--toggle-transcription");
  ASSERT_TRUE(eventually([&] { return f.w.phases("locked") == 1; }));
  f.launch("--cancel");
  ASSERT_TRUE(eventually([&] { return f.w.phases("cancelled") == 1; }));
  EXPECT_TRUE(f.w.j.has("cancel_recording"));
  ASSERT_TRUE(f.w.d->wait_quiet(std::chrono::seconds(10)));
  EXPECT_EQ(f.w.completes(), 0);
  EXPECT_EQ(f.w.j.count_prefix("transcribe:"), 0);
}

TEST(Forwarding, ForwardedInputsKeepTheirInstants) {
  velto::coordinator::Input in;
  in.binding_id = "transcribe_with_post_process";
  in.shortcut = "CLI";
  in.pressed = true;
  in.mode = velto::coordinator::ActivationMode::HoldOrToggle;
  in.hold_threshold_ms = 300;
  in.instant = true;
  in.stamped = std::chrono::steady_clock::time_point(std::chrono::seconds(42));
  auto b = velto::transcription_coordinator::from_forwarded(in);
  EXPECT_EQ(b.binding_id, "transcribe_with_post_process");
  EXPECT_EQ(b.at, in.stamped);
  EXPECT_TRUE(b.skip_debounce);
  EXPECT_EQ(b.hold_threshold, std::chrono::milliseconds(300));
  EXPECT_EQ(b.activation, velto::transcription_coordinator::Activation::HoldOrToggle);
}

TEST(Forwarding, TheShellSurfaceSendsEventsToThePages) {
  auto fake = std::make_shared<shell::FakeShell>();
  wiring::ShellEventSurface surface{shell::AppHandle(fake)};
  ASSERT_TRUE(surface.emit("recording-state-event", R"({"phase":"started"})"));
  ASSERT_EQ(fake->events().size(), 1u);
  EXPECT_EQ(fake->events()[0].name, "recording-state-event");
  EXPECT_EQ(fake->events()[0].payload, R"({"phase":"started"})");
  EXPECT_FALSE(wiring::ShellEventSurface{shell::AppHandle()}.emit("x", "{}"));
}
