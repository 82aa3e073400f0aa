// The shell implementation on a real X server: chords pressed with xdotool
// (XTest) while a GTK window of our own has the focus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "platform/input/shortcuts/linux/x11_shortcuts.hpp"
#include "shortcut_fixture.hpp"
#include "transcription_coordinator/coordinator.hpp"
#include "transcription_coordinator/seam_bridge.hpp"

namespace velto::shortcut::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace tc = transcription_coordinator;

class X11ShortcutTest : public ShortcutTest {
 protected:
  void SetUp() override {
    auto desktop = test::DesktopSession::start();
    ASSERT_TRUE(desktop) << desktop.error();
    desktop_ = std::move(*desktop);
    ShortcutTest::SetUp();
    ASSERT_TRUE(x11_);
    // Fast auto-repeat, so a held chord repeats many times.
    ASSERT_EQ(desktop_->run({"xset", "r", "on"}).exit_code, 0);
    ASSERT_EQ(desktop_->run({"xset", "r", "rate", "150", "40"}).exit_code, 0);
  }
  void TearDown() override {
    ShortcutTest::TearDown();
    x11_.reset();
    desktop_.reset();
  }
  std::shared_ptr<ps::GlobalShortcutService> installed_service() override {
    auto s = ps::X11ShortcutService::open(desktop_->display().c_str());
    EXPECT_TRUE(s) << s.error();
    if (!s) return std::make_shared<ps::FakeShortcutService>();
    x11_ = std::shared_ptr<ps::X11ShortcutService>(std::move(*s));
    return x11_;
  }

  // Starts the GTK window and gives it the focus.
  void start_witness() {
    witness_path_ = desktop_->runtime_dir() / "witness.log";
    ASSERT_GT(desktop_->spawn({KEY_WITNESS_PATH, witness_path_.string()}), 0);
    ASSERT_TRUE(wait_for_witness("ready"));
    auto found = desktop_->run({"xdotool", "search", "--sync", "--name", "velto-key-witness"});
    ASSERT_EQ(found.exit_code, 0) << found.err;
    const std::string id = found.out.substr(0, found.out.find('\n'));
    ASSERT_TRUE(velto::test::activate(*desktop_, id));
    ASSERT_EQ(desktop_->run({"xdotool", "getwindowfocus"}).out, id + "\n");
  }
  std::vector<std::string> witness_lines() {
    std::ifstream in(witness_path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool wait_for_witness(const std::string& line) {
    for (int i = 0; i < 500; ++i) {
      auto lines = witness_lines();
      if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Presses a key the grabs do not hold and waits until the window saw it,
  // so every event sent before it has been handled by the server; then a
  // key grabbed for the test alone (no modifier, so the window sees nothing
  // of it), and waits until the grab thread ran
  // its callback, so every grabbed key before it has been handled there.
  void settle(const std::string& marker = "x") {
    const auto before = witness_lines().size();
    ASSERT_EQ(xdo({"key", marker}), 0);
    for (int i = 0; i < 500 && witness_lines().size() < before + 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(wait_for_witness("release " + marker));
    if (!sentinel_) {
      sentinel_ = std::make_shared<std::atomic<int>>(0);
      auto chord = x11_->parse("f9");
      ASSERT_TRUE(chord);
      ASSERT_TRUE(x11_->register_shortcut(*chord, [count = sentinel_](const ps::Shortcut&, ps::ShortcutState st) {
        if (st == ps::ShortcutState::Released) ++*count;
      }));
    }
    const int released = sentinel_->load();
    ASSERT_EQ(xdo({"key", "F9"}), 0);
    for (int i = 0; i < 500 && sentinel_->load() == released; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(sentinel_->load(), released) << "the grab thread did not read the settling chord";
  }
  std::shared_ptr<std::atomic<int>> sentinel_;
  // Key names of modifier keys make xdotool press another modifier first
  // (Alt_R comes with Alt_L held), so right Alt is pressed by its key code, 108,
  // as the keyboard itself sends it.
  int xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return desktop_->run(args).exit_code;
  }
  // Waits (bounded) until `n` inputs reached the coordinator's channel.
  std::vector<coordinator::Input> wait_inputs(std::size_t n) {
    std::vector<coordinator::Input> out;
    while (out.size() < n) {
      auto in = coordinator_->channel().recv_for(utils::real_clock(), 5s);
      if (!in) break;
      out.push_back(std::move(*in));
    }
    return out;
  }
  static std::string describe(const coordinator::Input& in) {
    return in.binding_id + " " + in.shortcut + (in.pressed ? " down" : " up");
  }
  static std::vector<std::string> describe(const std::vector<coordinator::Input>& ins) {
    std::vector<std::string> out;
    for (const auto& in : ins) out.push_back(describe(in));
    return out;
  }

  std::unique_ptr<test::DesktopSession> desktop_;
  std::shared_ptr<ps::X11ShortcutService> x11_;
  std::filesystem::path witness_path_;
};

TEST_F(X11ShortcutTest, HeldChordGivesOnePressAndOneReleaseAndTheFocusedWindowNeverSeesIt) {
  start_witness();  // the window manager is running (and holds its keys) once it is focused
  {
    // The window manager holds alt+space (its window menu): the default
    // post-process chord is refused, and start-up goes on without it.
    log::Capture cap;
    init_shortcuts(app_);
    EXPECT_TRUE(cap.contains(log::Level::Error,
                             "Failed to register shortcut transcribe_with_post_process during init: Couldn't register "
                             "shortcut 'alt+space': The key chord 'alt+space' is already taken by another program"));
  }
  auto moved = change_binding(app_, "transcribe_with_post_process", "ctrl+shift+space");
  ASSERT_TRUE(moved && moved->success) << (moved ? *moved->error : moved.error());
  EXPECT_TRUE(x11_->detectable_auto_repeat());

  ASSERT_EQ(xdo({"keydown", "108"}), 0);
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(xdo({"keyup", "108"}), 0);
  ASSERT_EQ(xdo({"keydown", "Control_L", "keydown", "Shift_L", "keydown", "space"}), 0);
  std::this_thread::sleep_for(700ms);  // held long enough for many repeats
  ASSERT_EQ(xdo({"keyup", "space", "keyup", "Shift_L", "keyup", "Control_L"}), 0);
  settle();

  auto in = wait_inputs(4);
  EXPECT_THAT(describe(in), ElementsAre("transcribe alt_right down", "transcribe alt_right up",
                                        "transcribe_with_post_process ctrl+shift+space down",
                                        "transcribe_with_post_process ctrl+shift+space up"));
  EXPECT_TRUE(inputs().empty());
  EXPECT_GT(x11_->repeats_dropped(), 5u) << "the server repeated the held space";

  for (const auto& line : witness_lines()) {
    EXPECT_EQ(line.find("Alt_R"), std::string::npos) << line;
    EXPECT_EQ(line.find("space"), std::string::npos) << line;
  }
  EXPECT_TRUE(wait_for_witness("press x")) << "the window does receive keys that are not grabbed";
}

TEST_F(X11ShortcutTest, ActivationModeAndHoldThresholdDecideAtTheCoordinator) {
  settings::update([](settings::AppSettings& s) {
    s.shortcut_activation = ShortcutActivation::HoldOrToggle;
    s.hold_threshold_ms = 400;
  });
  start_witness();
  init_shortcuts(app_);

  // A hold past the threshold, then two taps.
  ASSERT_EQ(xdo({"keydown", "108"}), 0);
  std::this_thread::sleep_for(900ms);
  ASSERT_EQ(xdo({"keyup", "108"}), 0);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(xdo({"keydown", "108", "keyup", "108"}), 0);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(xdo({"keydown", "108", "keyup", "108"}), 0);
  settle();
  auto in = wait_inputs(6);
  ASSERT_EQ(in.size(), 6u);
  for (const auto& i : in) {
    EXPECT_EQ(i.mode, coordinator::ActivationMode::HoldOrToggle);
    EXPECT_EQ(i.hold_threshold_ms, 400u);
  }
  // Push-to-talk: the next event reads the new mode; a tap records while held.
  settings::update([](settings::AppSettings& s) { s.shortcut_activation = ShortcutActivation::PushToTalk; });
  ASSERT_EQ(xdo({"keydown", "108", "keyup", "108"}), 0);
  settle("y");
  auto ptt = wait_inputs(2);
  ASSERT_EQ(ptt.size(), 2u);
  for (const auto& i : ptt) EXPECT_EQ(i.mode, coordinator::ActivationMode::PushToTalk);
  in.insert(in.end(), ptt.begin(), ptt.end());

  // Replays the inputs, with the instants the key events were stamped at,
  // through the coordinator's state machine.
  struct Host final : tc::CoordinatorHost {
    struct Action final : tc::ShortcutAction {
      Host* host;
      void start(std::string_view id, std::string_view) override {
        host->calls.push_back("start " + std::string(id));
        host->recording = true;
      }
      void stop(std::string_view id, std::string_view) override {
        host->calls.push_back("stop " + std::string(id));
        host->recording = false;
        host->pipeline_running = true;
      }
    };
    std::vector<std::string> calls;
    bool recording = false;
    bool pipeline_running = false;
    std::shared_ptr<tc::ShortcutAction> find_action(std::string_view) override {
      auto a = std::make_shared<Action>();
      a->host = this;
      return a;
    }
    bool is_recording() override { return recording; }
    std::expected<void, std::string> emit_recording_state(tc::RecordingPhase) override { return {}; }
    bool cancel_operation() override { return std::exchange(recording, false); }
  };
  auto host = std::make_shared<Host>();
  tc::CoordinatorCore core(host);
  // The transcription after a stop finishes at once.
  auto finish_pipeline = [&] {
    if (!std::exchange(host->pipeline_running, false)) return;
    tc::CoordinatorMessage done;
    done.kind = tc::CoordinatorMessage::Kind::PipelineDone;
    core.handle(done);
  };
  for (const auto& i : in) {
    tc::CoordinatorMessage m;
    m.input = tc::from_forwarded(i);
    while (core.deadline() && *core.deadline() <= m.input.at) {
      core.on_deadline();
      finish_pipeline();
    }
    core.handle(m);
    finish_pipeline();
  }
  while (core.deadline()) {
    core.on_deadline();
    finish_pipeline();
  }
  EXPECT_THAT(host->calls, ElementsAre("start transcribe", "stop transcribe",   // held past the threshold
                                       "start transcribe", "stop transcribe",   // tap, tap: toggle
                                       "start transcribe", "stop transcribe"));  // push-to-talk tap
}

TEST_F(X11ShortcutTest, CancelKeyIsGrabbedOnlyWhileRecordingAndRefusedChangesKeepTheOldChord) {
  start_witness();
  init_shortcuts(app_);
  std::atomic<int> asked{0};
  hooks_->is_recording = [&] { return ++asked, true; };

  ASSERT_EQ(xdo({"key", "Escape"}), 0);
  ASSERT_TRUE(wait_for_witness("release Escape")) << "not grabbed before a recording";

  set_cancel_shortcut_wanted(app_, true);
  run_tasks();
  ASSERT_TRUE(cancel_shortcut_registered());
  const auto seen = witness_lines().size();
  ASSERT_EQ(xdo({"key", "Escape"}), 0);
  settle("y");
  EXPECT_EQ(asked.load(), 1) << "the cancel press reached the handler";
  EXPECT_EQ(witness_lines().size(), seen + 2) << "only the marker reached the window";

  set_cancel_shortcut_wanted(app_, false);
  run_tasks();
  ASSERT_EQ(xdo({"key", "Escape"}), 0);
  settle("z");
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(witness_lines().size(), seen + 6) << "Escape reaches the window again";

  // Another program holds ctrl+alt+k.
  auto other = ps::X11ShortcutService::open(desktop_->display().c_str());
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE((*other)->register_shortcut(*ps::parse_shortcut("ctrl+alt+k"), [](auto&, auto) {}));

  const std::string before = store_text();
  auto taken = change_binding(app_, "transcribe", "ctrl+alt+k");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (BindingResponse{false, std::nullopt,
                                     "Failed to register shortcut: Couldn't register shortcut 'ctrl+alt+k': The key "
                                     "chord 'ctrl+alt+k' is already taken by another program"}));
  EXPECT_FALSE(change_binding(app_, "transcribe", ""));
  EXPECT_FALSE(change_binding(app_, "transcribe", "ctrl+shift"));
  EXPECT_FALSE(change_binding(app_, "nope", "ctrl+j")->success);
  EXPECT_EQ(store_text(), before);

  ASSERT_EQ(xdo({"keydown", "108", "keyup", "108"}), 0);
  settle();
  EXPECT_THAT(describe(wait_inputs(2)), ElementsAre("transcribe alt_right down", "transcribe alt_right up"));

  // A change that works moves the chord.
  auto moved = change_binding(app_, "transcribe", "ctrl+alt+j");
  ASSERT_TRUE(moved && moved->success);
  ASSERT_EQ(xdo({"key", "ctrl+alt+j"}), 0);
  ASSERT_EQ(xdo({"keydown", "108", "keyup", "108"}), 0);
  settle();
  EXPECT_THAT(describe(wait_inputs(2)), ElementsAre("transcribe ctrl+alt+j down", "transcribe ctrl+alt+j up"));
  EXPECT_TRUE(wait_for_witness("press Alt_R")) << "the old chord is released";
}

}  // namespace
}  // namespace velto::shortcut::testing

namespace velto::platform::input::shortcuts {
namespace {

TEST(ShortcutServiceWithoutDisplay, RefusesRegistrationsWithTheReason) {
  auto svc = open_shortcut_service(":9999");
  auto r = svc->register_shortcut(*parse_shortcut("alt_right"), [](auto&, auto) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot open display :9999 for global shortcuts");
  EXPECT_FALSE(svc->is_registered(*parse_shortcut("alt_right")));
}

}  // namespace
}  // namespace velto::platform::input::shortcuts
