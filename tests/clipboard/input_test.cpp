// The shared input simulator: chords, typing, the initialisation command.

#include <gtest/gtest.h>

#include "clipboard/clipboard.hpp"
#include "clipboard/rig.hpp"

namespace velto::test {
namespace {

using platform::input::FakeInputSimulator;
using platform::input::TextStep;

// In the key log "+" is a press, "-" a release and "*" a click, followed by the key code in hex.
// Each case runs one chord against a fresh simulator, so the log holds that chord's keys alone.
// Nested modifiers come up in reverse order: Ctrl+Shift+V presses 0x11 then 0x10 and releases 0x10
// first.
TEST(InputChords, PressTheirKeysInOrder) {
  DeliveryRig rig;
  struct Case {
    std::function<std::expected<void, std::string>(input::Locked&)> chord;
    std::string keys;
  };
  const std::vector<Case> cases{
      {input::send_ctrl_v, "+0x11 *0x56 -0x11"},
      {input::send_shift_insert, "+0x10 *0x2D -0x10"},
      {input::send_ctrl_shift_v, "+0x11 +0x10 *0x56 -0x10 -0x11"},
      {[](input::Locked& l) { return input::press_auto_submit_key(l, AutoSubmitKey::Enter); }, "+0x0D -0x0D"},
      {[](input::Locked& l) { return input::press_auto_submit_key(l, AutoSubmitKey::CtrlEnter); },
       "+0x11 +0x0D -0x0D -0x11"},
      {[](input::Locked& l) { return input::press_auto_submit_key(l, AutoSubmitKey::CmdEnter); },
       "+0x5B +0x0D -0x0D -0x5B"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_unique<FakeInputSimulator>();
    // The state takes ownership of the fake, so the raw pointer is taken before the move and stays
    // usable only while the state lives.
    auto* sim = fake.get();
    input::InputSimulatorState state(std::move(fake), rig.clock);
    auto locked = state.lock();
    ASSERT_TRUE(locked);
    // Paste chords wait on the rig's clock before releasing their modifier, so the clock has to
    // move while the chord occupies this thread.
    ClockPump pump(rig.clock);
    ASSERT_TRUE(c.chord(*locked));
    EXPECT_EQ(sim->key_log(), c.keys);
  }
}

TEST(InputChords, PasteChordsPauseBeforeReleasing) {
  DeliveryRig rig;
  auto fake = std::make_unique<FakeInputSimulator>();
  input::InputSimulatorState state(std::move(fake), rig.clock);
  auto locked = state.lock();
  const auto start = rig.clock->now();
  // The chord blocks this thread during its pause, so a second thread moves the clock. It first
  // waits until the chord is waiting; advancing sooner could use up the step before the pause
  // began and leave the chord stuck.
  std::thread t([&] {
    rig.clock->wait_for_waiters(1);
    rig.clock->advance(std::chrono::milliseconds(100));
  });
  ASSERT_TRUE(input::send_ctrl_v(*locked));
  t.join();
  EXPECT_EQ(rig.clock->now() - start, std::chrono::milliseconds(100));
}

// A step that fails ends the chord with its message and releases what the
// chord still holds, newest first.
TEST(InputChords, FailingStepReportsItsMessageAndReleasesHeldKeys) {
  DeliveryRig rig;
  struct Case {
    std::function<std::expected<void, std::string>(input::Locked&)> chord;
    // Zero-based index of the step that fails, with a click counting as one step: for send_ctrl_v,
    // 0 is the press, 1 the click and 2 the release.
    std::size_t fail_at;
    std::string error;
    // The whole log, cleanup included. A failed press leaves no entry, so failing step 0 gives an
    // empty log, while failing step 1 of Ctrl+V leaves +0x11 and the cleanup's -0x11. Where a
    // release fails, the log equals that of a successful chord, and only the error tells them
    // apart.
    std::string keys_after;
  };
  const std::vector<Case> cases{
      {input::send_ctrl_v, 0, "Failed to press modifier key: boom", ""},
      {input::send_ctrl_v, 1, "Failed to click V key: boom", "+0x11 -0x11"},
      {input::send_ctrl_v, 2, "Failed to release modifier key: boom", "+0x11 *0x56 -0x11"},
      {input::send_shift_insert, 1, "Failed to click Insert key: boom", "+0x10 -0x10"},
      {input::send_shift_insert, 2, "Failed to release Shift key: boom", "+0x10 *0x2D -0x10"},
      {input::send_ctrl_shift_v, 1, "Failed to press Shift key: boom", "+0x11 -0x11"},
      {input::send_ctrl_shift_v, 2, "Failed to click V key: boom", "+0x11 +0x10 -0x10 -0x11"},
      {input::send_ctrl_shift_v, 3, "Failed to release Shift key: boom", "+0x11 +0x10 *0x56 -0x10 -0x11"},
      {input::send_ctrl_shift_v, 4, "Failed to release modifier key: boom", "+0x11 +0x10 *0x56 -0x10 -0x11"},
      {[](input::Locked& l) { return input::press_auto_submit_key(l, AutoSubmitKey::CtrlEnter); }, 1,
       "Failed to press Return key: boom", "+0x11 -0x11"},
      {[](input::Locked& l) { return input::press_auto_submit_key(l, AutoSubmitKey::CmdEnter); }, 0,
       "Failed to press Meta/Cmd key: boom", ""},
      {[](input::Locked& l) { return input::press_auto_submit_key(l, AutoSubmitKey::CmdEnter); }, 3,
       "Failed to release Meta/Cmd key: boom", "+0x5B +0x0D -0x0D -0x5B"},
      {[](input::Locked& l) { return input::press_auto_submit_key(l, AutoSubmitKey::Enter); }, 1,
       "Failed to release Return key: boom", "+0x0D -0x0D"},
  };
  for (const auto& c : cases) {
    auto fake = std::make_unique<FakeInputSimulator>();
    auto* sim = fake.get();
    sim->fail_at = c.fail_at;
    // The chord puts the name of its own step before this text, which is how the expected messages
    // show where it stopped.
    sim->failure = "boom";
    input::InputSimulatorState state(std::move(fake), rig.clock);
    auto locked = state.lock();
    ClockPump pump(rig.clock);
    auto r = c.chord(*locked);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(sim->key_log(), c.keys_after) << c.error;
  }
}

// Steps follow code points, not bytes: the 10 bytes here give 7 steps, the four-byte emoji being
// one. A line feed becomes key 0x0D, yet a carriage return stays a character.
TEST(InputTyping, PlansTabAndLineFeedAsKeysAndEverythingElseAsCharacters) {
  auto steps = platform::input::plan_text("a\tb\nc\r\xF0\x9F\x98\x80");
  ASSERT_TRUE(steps);
  const std::vector<TextStep> want{
      {false, 0, U'a'}, {true, 0x09, 0}, {false, 0, U'b'}, {true, 0x0D, 0}, {false, 0, U'c'},
      {false, 0, U'\r'}, {false, 0, U'\U0001F600'},
  };
  EXPECT_EQ(*steps, want);
  // Above U+FFFF a character takes two units: 0x1F600 less 0x10000 is 0xF600, whose upper ten bits
  // 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
  EXPECT_EQ(platform::input::utf16_units(U'\U0001F600'), (std::vector<std::uint16_t>{0xD83D, 0xDE00}));
  EXPECT_EQ(platform::input::utf16_units(U'é'), (std::vector<std::uint16_t>{0x00E9}));
}

TEST(InputTyping, RefusesNulBeforeTypingAnything) {
  DeliveryRig rig;
  // The explicit length keeps the null byte in the string; without it the literal would end at
  // "ab" and nothing would be refused.
  const std::string text("ab\0cd", 5);
  auto r = clipboard::type_text(rig.app, text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to send text directly: the text contained a null byte");
  // The valid "ab" ahead of the null byte is not typed either, so the whole text is checked before
  // the first action.
  EXPECT_TRUE(rig.sim->actions().empty());
}

TEST(InputTyping, TypesTheWholeTextInOneBatch) {
  DeliveryRig rig;
  ASSERT_TRUE(clipboard::type_text(rig.app, "a\tb\nc"));
  auto actions = rig.sim->actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].batch.size(), 5u);
  ASSERT_TRUE(clipboard::type_text(rig.app, ""));
  EXPECT_EQ(rig.sim->actions().size(), 1u);  // empty text: nothing typed
}

// The rig is built without a simulator here. Each call that returns an error gives the same
// message, and cursor_position, which has no message to give, comes back empty.
TEST(InputSimulator, EveryOperationFailsBeforeInitialisation) {
  DeliveryRig rig(false);
  const std::string want(input::kNotInitialized);
  EXPECT_EQ(clipboard::send_paste_chord(rig.app, PasteMethod::CtrlV).error(), want);
  EXPECT_EQ(clipboard::type_text(rig.app, "hi").error(), want);
  EXPECT_EQ(clipboard::press_auto_submit(rig.app, AutoSubmitKey::Enter).error(), want);
  EXPECT_EQ(clipboard::run_reliable_paste(rig.app, "hi", PasteMethod::CtrlV, ClipboardHandling::DontModify, false,
                                          AutoSubmitKey::Enter)
                .error(),
            want);
  EXPECT_FALSE(input::cursor_position(rig.app));
}

TEST(InputSimulator, IsCreatedOnceAndReportsTheBackingsFailure) {
  DeliveryRig rig(false);
  auto failed = input::shared_simulator(
      rig.app, []() -> std::expected<std::unique_ptr<platform::input::InputSimulator>, std::string> {
        return std::unexpected(std::string("no display"));
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no display");
  // A failed creation stores nothing in the app state, so the initialisation below can still
  // succeed.
  EXPECT_FALSE(rig.app.state().contains<input::InputSimulatorState>());

  rig.initialise_simulator();
  auto* first = rig.sim;
  // This position marks the first simulator: reading it back at the end shows that the app still
  // uses this one and not a replacement from the second factory.
  first->cursor = std::pair<std::int32_t, std::int32_t>{12, -3};
  int calls = 0;
  ASSERT_TRUE(input::shared_simulator(
      rig.app, [&]() -> std::expected<std::unique_ptr<platform::input::InputSimulator>, std::string> {
        ++calls;
        return std::make_unique<FakeInputSimulator>();
      }));
  EXPECT_EQ(calls, 0);  // the existing simulator stays
  EXPECT_EQ(input::cursor_position(rig.app), (std::pair<std::int32_t, std::int32_t>{12, -3}));
}

TEST(InputSimulator, PasteChordForAMethodWithoutChordIsRefused) {
  DeliveryRig rig;
  // Direct types its text and has no chord, so the call fails before any key goes down.
  EXPECT_EQ(clipboard::send_paste_chord(rig.app, PasteMethod::Direct).error(),
            "Invalid paste method for clipboard paste");
  EXPECT_TRUE(rig.sim->actions().empty());
}

// An exception that unwinds through a held lock makes the state unusable for good: later lock
// attempts return an error instead of waiting or succeeding.
TEST(InputSimulator, LockLeftByAFailedHolderStaysUnusable) {
  DeliveryRig rig;
  auto state = rig.app.try_state<input::InputSimulatorState>();
  try {
    // The lock must still be alive at the throw, since it is its release during unwinding that
    // marks the state.
    auto locked = state->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto r = clipboard::type_text(rig.app, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to lock input simulator: "));
  // Nobody holds the lock by now, so this refusal comes from the mark and not from contention.
  EXPECT_FALSE(state->try_lock());
}

}  // namespace
}  // namespace velto::test
