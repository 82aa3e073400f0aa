// Launches forwarded by a second process ("--toggle-transcription",
// "--cancel") drive whole dictations through the start-up module's handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "actions/wiring/forwarding.hpp"
#include "fakes.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "signal_handle/signal_handle.hpp"
#include "transcription_coordinator/seam_bridge.hpp"

using namespace velto::actions;
using namespace velto::actions::testing;
namespace shell = velto::platform::shell;

namespace {
// A full World behind a shell handle. A launch goes through the second-instance handler to the
// seam kept in the app's state, and from there to the coordinator thread that drives the
// dictation.
struct Forwarded {
  explicit Forwarded(const std::string& name) : w(name) {
    // Must come before the connection below: w.d is null and w.coord is empty until start() fills
    // them.
    w.start();
    app = shell::AppHandle(std::make_shared<shell::FakeShell>());
    // Two classes share this name. The one in velto::coordinator is the seam that takes inputs;
    // the one in velto::transcription_coordinator, held by World, acts on them.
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
  // Waits for the locked phase before the second launch, so that launch meets a recording that is
  // under way and ends it.
  ASSERT_TRUE(eventually([&] { return f.w.phases("locked") == 1; }));
  f.launch("--toggle-transcription");
  ASSERT_TRUE(eventually([&] { return f.w.completes() == 1; }));
  // The transcriber's default text, pasted once, shows that the two launches made one dictation
  // and not two.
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
  // The checks below are for things that must not happen, which proves something only after the
  // background threads have finished.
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
  // A fixed instant far from the present: if the conversion stamped the input anew, the comparison
  // with b.at would fail.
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
  // A handle with no shell behind it must report a failed emit rather than crash.
  EXPECT_FALSE(wiring::ShellEventSurface{shell::AppHandle()}.emit("x", "{}"));
}

namespace {
// Records the coordinator's calls and phases in order.
struct OrderHost final : velto::transcription_coordinator::CoordinatorHost {
  struct Action final : velto::transcription_coordinator::ShortcutAction {
    // A plain pointer, so the host has to outlive its actions. The test holds the host in a
    // shared_ptr declared before the coordinator, which is therefore destroyed first.
    OrderHost* host;
    void start(std::string_view binding, std::string_view) override { host->log("start:" + std::string(binding)); }
    void stop(std::string_view binding, std::string_view) override { host->log("stop:" + std::string(binding)); }
  };
  // The coordinator's thread appends to calls while the test polls it, so both go through log()
  // and snapshot().
  std::mutex mu;
  std::vector<std::string> calls;
  void log(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  std::shared_ptr<velto::transcription_coordinator::ShortcutAction> find_action(std::string_view id) override {
    if (id != "transcribe") return nullptr;
    auto a = std::make_shared<Action>();
    a->host = this;
    return a;
  }
  bool is_recording() override { return false; }
  std::expected<void, std::string> emit_recording_state(velto::transcription_coordinator::RecordingPhase p) override {
    // Logged as the bare phase name, which keeps "cancelled" apart from the "start:" and "stop:"
    // lines in the same list.
    log(std::string(velto::transcription_coordinator::phase_wire_name(p)));
    return {};
  }
  // Every cancel finds the recording its press began.
  bool cancel_operation() override { return true; }
};
}  // namespace

// A press that reached the seam before a cancel is handled before it: both
// go onto the coordinator's one channel on the sender's thread, so the
// cancel never overtakes it (it ends the recording the press started).
TEST(Forwarding, ACancelNeverOvertakesAPressSentBeforeIt) {
  auto host = std::make_shared<OrderHost>();
  auto coordinator = velto::transcription_coordinator::TranscriptionCoordinator::spawn(host);
  velto::coordinator::TranscriptionCoordinator seam;
  velto::transcription_coordinator::connect_seam(seam, coordinator);
  constexpr int kRounds = 50;
  // No wait between press and cancel, nor between rounds: the test leaves the ordering entirely to
  // the channel, and repeating it gives a wrong order many chances to show.
  for (int i = 0; i < kRounds; ++i) {
    seam.send_input("transcribe", "CLI", true, false, velto::coordinator::ActivationMode::Toggle, 0, true);
    coordinator.notify_cancel();
  }
  // Once the last cancel has been logged, the presses sent before it have been handled too, so the
  // snapshot taken next is complete.
  ASSERT_TRUE(eventually([&] { return std::ranges::count(host->snapshot(), std::string("cancelled")) == kRounds; }))
      << ::testing::PrintToString(host->snapshot());
  const auto calls = host->snapshot();
  EXPECT_EQ(std::ranges::count(calls, std::string("start:transcribe")), kRounds);
  // Every start is followed by its cancel before the next start.
  int open = 0;
  for (const auto& c : calls) {
    if (c == "start:transcribe") {
      // Compares the value from before the increment. The sequence start, cancelled, start reads 0
      // both times, while two starts in a row would read 1 at the second.
      EXPECT_EQ(open++, 0) << ::testing::PrintToString(calls);
    }
    if (c == "cancelled") --open;
  }
}

// Inputs sent before the coordinator is connected wait on the seam and go
// first, in their order, when it is.
TEST(Forwarding, InputsSentBeforeTheCoordinatorIsConnectedGoFirst) {
  velto::coordinator::TranscriptionCoordinator seam;
  for (const char* id : {"a", "b"})
    seam.send_input(id, "CLI", true, false, velto::coordinator::ActivationMode::Toggle, 0, true);
  std::vector<std::string> got;
  // got is read right after this without a lock or a wait, so the held inputs must be delivered
  // inside connect(), on this thread.
  seam.connect([&](velto::coordinator::Input in) { got.push_back(in.binding_id); });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  seam.send_input("c", "CLI", true, false, velto::coordinator::ActivationMode::Toggle, 0, true);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"})) << "a connected seam hands inputs on at once";
}
