// The coordinator's table, driven through its thread with explicit instants
// on a virtual clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "transcription_coordinator/coordinator.hpp"
#include "transcription_coordinator/duration_text.hpp"
#include "utils/clock.hpp"

namespace tc = velto::transcription_coordinator;
using namespace std::chrono_literals;
using tc::Activation;

namespace {

// Records what the coordinator did, in order: "start:<id>", "stop:<action>/<binding>",
// and the phases it emitted.
struct FakeHost final : tc::CoordinatorHost {
  // Holds a plain pointer to its host, so the FakeHost must outlive the actions that find_action
  // hands out.
  struct Action final : tc::ShortcutAction {
    FakeHost* host;
    std::string id;
    void start(std::string_view binding, std::string_view) override {
      host->log("start:" + std::string(binding));
      // With recording_begins false the start is logged but is_recording() stays false, which is
      // how a test plays a start that failed to open a recording.
      if (host->recording_begins) host->recording = true;
    }
    void stop(std::string_view binding, std::string_view) override {
      // Action id and binding are logged apart because they can differ: a recording begun by one
      // binding may be stopped by the other's action, as in
      // "stop:transcribe_with_post_process/transcribe".
      host->log("stop:" + id + "/" + std::string(binding));
      host->recording = false;
    }
  };
  // Guards only the call list, which the coordinator's thread appends to and the test drains. The
  // two flags have no lock, so a test should change them only while no message is being handled.
  std::mutex mu;
  std::vector<std::string> calls;
  bool recording = false;
  bool recording_begins = true;

  void log(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(s));
  }
  std::shared_ptr<tc::ShortcutAction> find_action(std::string_view id) override {
    // Only the two transcription ids have an action; others give null.
    if (id != "transcribe" && id != "transcribe_with_post_process") return nullptr;
    auto a = std::make_shared<Action>();
    a->host = this;
    a->id = std::string(id);
    return a;
  }
  bool is_recording() override { return recording; }
  std::expected<void, std::string> emit_recording_state(tc::RecordingPhase p) override {
    log(std::string(tc::phase_wire_name(p)));
    return {};
  }
  // Ends the recording a start began, as the dictation's cancel does.
  bool cancel_operation() override {
    log("abandon");
    // Returns whether a recording was running and clears the flag in one step. The "abandon" entry
    // is logged even when nothing was running, so a cancel while idle still leaves a trace.
    return std::exchange(recording, false);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(mu);
    // Leaves the list empty, so each expectation covers only what happened since the previous
    // take().
    return std::exchange(calls, {});
  }
};

// Runs the real coordinator thread in lockstep with the test: each message is sent, then waited
// for through a count of handled events, so a test may check the calls right after any helper
// returns. Time moves only through at(), which makes the limits exact to the millisecond.
class Harness {
 public:
  Harness() {
    clock_ = std::make_shared<velto::utils::VirtualClock>();
    origin_ = clock_->now();
    host_ = std::make_shared<FakeHost>();
    // The callback counts handled messages and fired deadlines alike, and keeps the deadline the
    // coordinator waits for next. Both change under one lock, so at() reads a matching pair.
    coord_.emplace(tc::TranscriptionCoordinator::spawn(host_, clock_, [this](std::optional<tc::SteadyTime> d) {
      std::lock_guard<std::mutex> g(mu_);
      ++handled_;
      next_deadline_ = d;
      cv_.notify_all();
    }));
  }

  // Moves the clock to origin + t, letting a due confirmation deadline fire.
  void at(std::chrono::milliseconds t) {
    auto target = origin_ + t;
    // Times are measured from the harness's start, not from the last step, and must not decrease
    // within a test.
    ASSERT_GE(target, clock_->now());
    std::size_t n;
    bool due;
    {
      std::lock_guard<std::mutex> g(mu_);
      n = handled_;
      // Decided before the clock moves, since advancing it may wake the coordinator at once. A
      // deadline exactly at the target counts as due: with a release at 1000 ms, at(1050ms) waits
      // for the stop and at(1049ms) does not.
      due = next_deadline_ && target >= *next_deadline_;
    }
    clock_->advance(target - clock_->now());
    // Waits only if a deadline is due; otherwise no event would come and the wait would run into
    // its timeout.
    if (due) wait_handled(n + 1);
  }
  void input(const std::string& id, bool pressed, Activation a, std::chrono::milliseconds t,
             std::chrono::milliseconds threshold = 300ms, bool cli = false) {
    // The clock moves first, so a confirmation due before this input is handled before it.
    at(t);
    send([&] { coord_->send_input(id, cli ? "CLI" : "ctrl+space", pressed, a, threshold, cli); });
  }
  void press(const std::string& id, Activation a, std::chrono::milliseconds t,
             std::chrono::milliseconds threshold = 300ms) {
    input(id, true, a, t, threshold);
  }
  void release(const std::string& id, Activation a, std::chrono::milliseconds t,
               std::chrono::milliseconds threshold = 300ms) {
    input(id, false, a, t, threshold);
  }
  void pipeline_done() { send([&] { coord_->notify_pipeline_done(); }); }
  void cancel() { send([&] { coord_->notify_cancel(); }); }
  // The program's end; `done` says whether its callback ran.
  void end(bool& done) {
    send([&] { coord_->notify_end([&done] { done = true; }); });
  }

  std::vector<std::string> take() { return host_->take(); }
  FakeHost& host() { return *host_; }

 private:
  template <class F>
  void send(F f) {
    // Read before the message goes out: the coordinator may handle it before f returns, and a
    // count read afterwards would then wait for an event that never comes.
    std::size_t n;
    {
      std::lock_guard<std::mutex> g(mu_);
      n = handled_;
    }
    f();
    wait_handled(n + 1);
  }
  void wait_handled(std::size_t n) {
    std::unique_lock<std::mutex> g(mu_);
    // The 10 s are real time and only bound a hang. The predicate also covers an event handled
    // before the wait began.
    ASSERT_TRUE(cv_.wait_for(g, 10s, [&] { return handled_ >= n; })) << "coordinator did not handle the message";
  }

  std::shared_ptr<velto::utils::VirtualClock> clock_;
  velto::utils::Clock::SteadyTime origin_;
  std::shared_ptr<FakeHost> host_;
  std::optional<tc::TranscriptionCoordinator> coord_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t handled_ = 0;
  std::optional<tc::SteadyTime> next_deadline_;
};

using Calls = std::vector<std::string>;
const std::string T = "transcribe";
const std::string P = "transcribe_with_post_process";

}  // namespace

TEST(Coordinator, ToggleStartsLockedAndTheNextPressStops) {
  Harness h;
  h.press(T, Activation::Toggle, 0ms);
  EXPECT_EQ(h.take(), (Calls{"start:transcribe", "started", "locked"}));
  h.release(T, Activation::Toggle, 80ms);
  // Goes 120 ms past the release, well beyond the 50 ms confirmation, to show that a release in
  // toggle mode has no delayed effect either.
  h.at(200ms);
  EXPECT_EQ(h.take(), Calls{});
  h.press(T, Activation::Toggle, 1000ms);
  EXPECT_EQ(h.take(), (Calls{"stop:transcribe/transcribe", "stopped"}));
  // A stop leaves the coordinator busy until the pipeline reports that it is done; without this
  // call the press at 2000 ms would be remembered rather than started.
  h.pipeline_done();
  h.press(T, Activation::Toggle, 2000ms);
  EXPECT_EQ(h.take(), (Calls{"start:transcribe", "started", "locked"}));
}

TEST(Coordinator, PushToTalkStopsFiftyMillisecondsAfterTheRelease) {
  Harness h;
  h.press(T, Activation::PushToTalk, 0ms);
  EXPECT_EQ(h.take(), (Calls{"start:transcribe", "started"}));
  h.release(T, Activation::PushToTalk, 1000ms);
  // The release at 1000 ms falls due at 1050 ms, so the clock stops one millisecond short first.
  h.at(1049ms);
  EXPECT_EQ(h.take(), Calls{}) << "the release waits for its confirmation";
  h.at(1050ms);
  EXPECT_EQ(h.take(), (Calls{"stop:transcribe/transcribe", "stopped"}));
}

TEST(Coordinator, PushToTalkPressWithinFiftyMillisecondsKeepsRecording) {
  Harness h;
  h.press(T, Activation::PushToTalk, 0ms);
  h.take();
  h.release(T, Activation::PushToTalk, 1000ms);
  // Comes 40 ms after the release, inside its 50 ms window, and so withdraws the pending stop.
  // Moving on to 2000 ms then shows that no stop was merely delayed.
  h.press(T, Activation::PushToTalk, 1040ms);
  h.at(2000ms);
  EXPECT_EQ(h.take(), Calls{}) << "a spurious release/press pair changes nothing";
  // Auto-repeat while held.
  velto::log::Capture cap;
  h.press(T, Activation::PushToTalk, 2100ms);
  EXPECT_TRUE(cap.contains("Ignoring press for 'transcribe': key is held"));
  // The ignored repeat press leaves the hold intact, so this release still ends the recording.
  h.release(T, Activation::PushToTalk, 3000ms);
  h.at(3050ms);
  EXPECT_EQ(h.take(), (Calls{"stop:transcribe/transcribe", "stopped"}));
}

TEST(Coordinator, HoldOrToggleDecidesAtTheThreshold) {
  struct Row {
    std::chrono::milliseconds release_at;
    Calls after_confirm;
  };
  // Threshold 300 ms, measured from the press to the release.
  const std::vector<Row> rows = {
      {120ms, {"locked"}},
      {299ms, {"locked"}},
      {300ms, {"stop:transcribe/transcribe", "stopped"}},
      {900ms, {"stop:transcribe/transcribe", "stopped"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.release_at.count());
    Harness h;
    velto::log::Capture cap;
    h.press(T, Activation::HoldOrToggle, 0ms);
    EXPECT_EQ(h.take(), (Calls{"start:transcribe", "started"}));
    h.release(T, Activation::HoldOrToggle, row.release_at);
    // A tap waits out the same 50 ms as a hold, so even "locked" is not reported before then. For
    // the 120 ms row nothing may happen at 169 ms and the lock comes at 170 ms.
    h.at(row.release_at + 49ms);
    EXPECT_EQ(h.take(), Calls{});
    h.at(row.release_at + 50ms);
    EXPECT_EQ(h.take(), row.after_confirm);
    if (row.release_at < 300ms) {
      EXPECT_TRUE(cap.contains(velto::log::Level::Debug,
                               "Tap (" + tc::duration_debug(row.release_at) +
                                   ") for 'transcribe': recording locked on until the next press"));
      // Locked: the next press stops it.
      h.press(T, Activation::HoldOrToggle, 2000ms);
      EXPECT_EQ(h.take(), (Calls{"stop:transcribe/transcribe", "stopped"}));
    }
  }
}

TEST(Coordinator, PressesWithinThirtyMillisecondsAreDebounced) {
  Harness h;
  velto::log::Capture cap;
  h.press(T, Activation::Toggle, 0ms);
  h.take();
  // One millisecond inside the 30 ms limit counted from the press at 0 ms.
  h.press(T, Activation::Toggle, 29ms);
  EXPECT_EQ(h.take(), Calls{});
  EXPECT_TRUE(cap.contains(velto::log::Level::Debug, "Debounced press for 'transcribe'"));
  for (const auto& r : cap.records())
    if (r.message == "Debounced press for 'transcribe'") {
      EXPECT_EQ(r.target, "velto_app_lib::transcription_coordinator");
    }
  // The dropped press does not move the reference: 30 ms after the first is accepted.
  h.press(T, Activation::Toggle, 30ms);
  EXPECT_EQ(h.take(), (Calls{"stop:transcribe/transcribe", "stopped"}));
  // Whichever binding either press belongs to.
  h.pipeline_done();
  // The last accepted press was at 30 ms, so this one is 15 ms later and dropped although it
  // belongs to the other binding. The pipeline was drained first because a busy coordinator would
  // also stay silent, and the empty list would prove nothing about debouncing.
  h.press(P, Activation::Toggle, 45ms);
  EXPECT_EQ(h.take(), Calls{});
  // Command-line toggles are never debounced.
  h.input(T, true, Activation::Toggle, 50ms, 0ms, /*cli=*/true);
  // The command-line press came 20 ms after the last accepted one, so a shortcut press at that
  // instant would have been dropped.
  EXPECT_EQ(h.take(), (Calls{"start:transcribe", "started", "locked"}));
}

TEST(Coordinator, BusyRemembersAPressAndStartsItWhenThePipelineDrains) {
  Harness h;
  h.press(T, Activation::Toggle, 0ms);
  h.press(T, Activation::Toggle, 500ms);
  h.take();
  // The second press left the coordinator busy, so this third one is kept without any call or
  // phase until the drain.
  h.press(T, Activation::Toggle, 700ms);
  EXPECT_EQ(h.take(), Calls{});
  h.pipeline_done();
  EXPECT_EQ(h.take(), (Calls{"start:transcribe", "started", "locked"}));
}

TEST(Coordinator, TheAiCleanupBindingUpgradesAPlainRecording) {
  Harness h;
  velto::log::Capture cap;
  h.press(T, Activation::PushToTalk, 0ms);
  // Pressed while the first key is still held: it neither stops the recording nor starts another,
  // but changes which action will finish it. The repeat at 200 ms finds the upgrade already made,
  // hence a single log line.
  h.press(P, Activation::PushToTalk, 100ms);
  h.press(P, Activation::PushToTalk, 200ms);
  // The binding that began the recording still ends it, so the stop carries the upgraded action
  // with the original binding.
  h.release(T, Activation::PushToTalk, 1000ms);
  h.at(1050ms);
  EXPECT_EQ(h.take(), (Calls{"start:transcribe", "started", "stop:transcribe_with_post_process/transcribe", "stopped"}));
  int n = 0;
  for (const auto& r : cap.records())
    n += r.message == "AI cleanup pressed during a plain recording: this one gets AI cleanup";
  EXPECT_EQ(n, 1);
}

TEST(Coordinator, CancelReturnsToIdleAndBusyStaysBusy) {
  Harness h;
  h.press(T, Activation::Toggle, 0ms);
  h.take();
  h.cancel();
  EXPECT_EQ(h.take(), (Calls{"abandon", "cancelled"}));
  h.press(T, Activation::Toggle, 100ms);
  EXPECT_EQ(h.take(), (Calls{"start:transcribe", "started", "locked"}));
  h.press(T, Activation::Toggle, 200ms);
  h.take();
  // No recording runs here, so cancel_operation returns false, yet "cancelled" is emitted because
  // a dictation is still in the pipeline. The cancel does not end the busy state; only
  // pipeline_done does.
  h.cancel();
  EXPECT_EQ(h.take(), (Calls{"abandon", "cancelled"})) << "cancel while busy";
  h.press(T, Activation::Toggle, 300ms);
  EXPECT_EQ(h.take(), Calls{}) << "still busy: remembered";
  h.pipeline_done();
  EXPECT_EQ(h.take(), (Calls{"start:transcribe", "started", "locked"}));
  // Idle cancel without a recording emits nothing.
  h.press(T, Activation::Toggle, 400ms);
  // The press at 400 ms stopped the recording, and this drain brings the coordinator back to idle
  // with nothing remembered.
  h.pipeline_done();
  h.take();
  h.cancel();
  EXPECT_EQ(h.take(), Calls{"abandon"});
}

TEST(Coordinator, AStartThatDidNotRecordStaysIdle) {
  Harness h;
  velto::log::Capture cap;
  // The action is found and started but leaves is_recording() false, so neither "started" nor
  // "locked" may follow.
  h.host().recording_begins = false;
  h.press(T, Activation::Toggle, 0ms);
  EXPECT_EQ(h.take(), Calls{"start:transcribe"});
  EXPECT_TRUE(cap.contains("Start for 'transcribe' did not begin recording; staying idle"));
  h.host().recording_begins = true;
  h.press(T, Activation::Toggle, 100ms);
  EXPECT_EQ(h.take(), (Calls{"start:transcribe", "started", "locked"}));
  // The recording begun at 100 ms is still running, so a press from a different binding neither
  // stops it nor starts anything.
  h.press("unknown", Activation::Toggle, 0ms + 1000ms);
  EXPECT_EQ(h.take(), Calls{}) << "another binding is recording";
}

TEST(Coordinator, DurationDebugForm) {
  // Each value is shown in the largest unit that gives at least 1, without trailing zeros: 1250 ms
  // becomes 1.25s, while 300 µs stays in microseconds. Zero is given in nanoseconds.
  EXPECT_EQ(tc::duration_debug(120ms), "120ms");
  EXPECT_EQ(tc::duration_debug(1250ms), "1.25s");
  EXPECT_EQ(tc::duration_debug(std::chrono::microseconds(300)), "300µs");
  EXPECT_EQ(tc::duration_debug(std::chrono::nanoseconds(0)), "0ns");
  EXPECT_EQ(tc::duration_debug(2s), "2s");
}

TEST(Coordinator, RecordingStatePayload) {
  EXPECT_EQ(tc::recording_state_payload(tc::RecordingPhase::Cancelled), R"({"phase":"cancelled"})");
}

TEST(Coordinator, PressesWhileBusyFollowTheirActivationMode) {
  struct Row {
    Activation mode;
    // Inputs while busy: press at 1000 ms, then (optionally) a release or a
    // second press.
    std::optional<std::chrono::milliseconds> release_at;
    std::optional<std::chrono::milliseconds> second_press_at;
    Calls on_drain;
  };
  // Hold times count from the press at 1000 ms against the 300 ms threshold: a release at 1100 ms
  // is a 100 ms tap and is kept, one at 1400 ms is a 400 ms hold and is dropped.
  const std::vector<Row> rows = {
      // Push-to-talk: releasing the key while busy forgets the press.
      {Activation::PushToTalk, 1200ms, std::nullopt, {}},
      // Hold-or-toggle: a short tap while busy starts locked on.
      {Activation::HoldOrToggle, 1100ms, std::nullopt, {"start:transcribe", "started", "locked"}},
      // Hold-or-toggle: a long hold while busy is forgotten.
      {Activation::HoldOrToggle, 1400ms, std::nullopt, {}},
      // Toggle: a second press while busy forgets the first.
      {Activation::Toggle, std::nullopt, 1200ms, {}},
      // Toggle: one press is remembered and starts locked.
      {Activation::Toggle, std::nullopt, std::nullopt, {"start:transcribe", "started", "locked"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.mode));
    Harness h;
    h.press(T, Activation::Toggle, 0ms);
    // Stops the first recording, which puts the coordinator into the busy state the rows are
    // about.
    h.press(T, Activation::Toggle, 500ms);
    EXPECT_EQ(h.take(), (Calls{"start:transcribe", "started", "locked", "stop:transcribe/transcribe", "stopped"}));
    h.press(T, row.mode, 1000ms);
    if (row.release_at) {
      h.release(T, row.mode, *row.release_at);
      // Lets the release be confirmed before the pipeline drains; draining earlier would test an
      // undecided press.
      h.at(*row.release_at + 50ms);
    }
    if (row.second_press_at) h.press(T, row.mode, *row.second_press_at);
    h.at(3000ms);
    EXPECT_EQ(h.take(), Calls{});
    h.pipeline_done();
    EXPECT_EQ(h.take(), row.on_drain);
  }
}

TEST(Coordinator, AnotherBindingWhileBusyIsIgnored) {
  Harness h;
  velto::log::Capture cap;
  h.press(T, Activation::Toggle, 0ms);
  h.press(T, Activation::Toggle, 500ms);
  h.press(T, Activation::Toggle, 1000ms);
  // The press remembered first keeps its place: the other binding does not replace it, and the
  // drain starts "transcribe".
  h.press(P, Activation::Toggle, 1100ms);
  EXPECT_TRUE(cap.contains("Ignoring input for 'transcribe_with_post_process': 'transcribe' is already pending"));
  h.take();
  h.pipeline_done();
  EXPECT_EQ(h.take(), (Calls{"start:transcribe", "started", "locked"}));
}

// The program's end stops a recording still running as a stop does (the
// dictation is kept), also one whose release still waits for confirmation,
// forgets a press remembered while busy, and starts nothing afterwards.
TEST(Coordinator, TheProgramsEndKeepsARunningRecordingAndStartsNoOther) {
  struct Row {
    const char* name;
    std::function<void(Harness&)> before;
    Calls at_end;
  };
  const std::vector<Row> rows = {
      {"idle", [](Harness&) {}, {}},
      {"toggle recording", [](Harness& h) { h.press(T, Activation::Toggle, 0ms); },
       {"stop:transcribe/transcribe", "stopped"}},
      {"push-to-talk released, not yet confirmed",
       [](Harness& h) {
         h.press(T, Activation::PushToTalk, 0ms);
         // The clock stays at 1000 ms, so the end arrives while the stop due at 1050 ms is still
         // pending. It must be carried out at once and only once.
         h.release(T, Activation::PushToTalk, 1000ms);
       },
       {"stop:transcribe/transcribe", "stopped"}},
      {"upgraded to AI cleanup",
       [](Harness& h) {
         h.press(T, Activation::PushToTalk, 0ms);
         h.press(P, Activation::PushToTalk, 100ms);
       },
       {"stop:transcribe_with_post_process/transcribe", "stopped"}},
      {"busy with a remembered press",
       [](Harness& h) {
         h.press(T, Activation::Toggle, 0ms);
         h.press(T, Activation::Toggle, 500ms);
         h.press(T, Activation::Toggle, 700ms);
       },
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    row.before(h);
    h.take();
    // Set by reference from the end callback. end() returns only after the coordinator has handled
    // the message, so the flag can be read straight afterwards.
    bool done = false;
    h.end(done);
    EXPECT_TRUE(done);
    EXPECT_EQ(h.take(), row.at_end);
    // In normal running this drain would start the remembered press of the last row. It and both
    // kinds of press that follow must have no effect.
    h.pipeline_done();
    h.press(T, Activation::Toggle, 5000ms);
    h.input(T, true, Activation::Toggle, 6000ms, 0ms, /*cli=*/true);
    EXPECT_EQ(h.take(), Calls{}) << "nothing starts once the program ends";
  }
}
