// The hook state's decisions, driven literally with virtual-key scripts.
#include "velto-keys/hook/hook_state.hpp"

#include <gtest/gtest.h>

#include "velto-keys/backend/fake/fake_host.hpp"
#include "velto-keys/hook/vk_table.hpp"

namespace velto::keys {
namespace {

using M = Modifiers;

// Wires a HookState to a fake host. Tests set the physical key state through control, read what
// was reported from events and choose what is swallowed through blocking. state is declared last
// because it is built from the members above it.
class HookStateTest : public ::testing::Test {
 protected:
  // The parse result is dereferenced unchecked, so the text must be a valid hotkey.
  void block(std::string_view text) { blocking->add(*Hotkey::parse(text)); }

  // A key event as the system reports it; physical state follows modifier keys.
  bool key(std::uint16_t code, bool down, std::uint16_t scan = 0, bool extended = false,
           std::uintptr_t extra = 0) {
    // Set before the event is handled, so that the host and the event agree. Tests that need them
    // to disagree call set_key_down on control themselves.
    if (vk::modifier_flag(code)) control->set_key_down(code, down);
    // True means the key is swallowed, false that it passes on to the system.
    return state.keyboard(KeyboardInput{code, scan, extended, down, extra, 0});
  }

  // Empties the channel, so a later call returns only what was reported since this one.
  std::vector<KeyEvent> drain() {
    std::vector<KeyEvent> out;
    while (auto e = events->try_recv()) out.push_back(*e);
    return out;
  }

  std::shared_ptr<fake::FakeHostControl> control = std::make_shared<fake::FakeHostControl>();
  fake::FakeHost host{control};
  std::shared_ptr<utils::Channel<KeyEvent>> events = std::make_shared<utils::Channel<KeyEvent>>();
  std::shared_ptr<BlockingSet> blocking = std::make_shared<BlockingSet>();
  HookState state{host, events, blocking};
};

TEST_F(HookStateTest, CtrlSpaceSwallowsSpaceWhileCtrlHeld) {
  block("ctrl+space");
  EXPECT_FALSE(key(vk::LCONTROL, true));
  EXPECT_TRUE(key(32, true));
  EXPECT_TRUE(key(32, true));  // repeat
  EXPECT_TRUE(key(32, true));
  EXPECT_TRUE(key(32, false));
  EXPECT_FALSE(key(vk::LCONTROL, false));

  // Each entry holds the modifier that changed, the modifiers held after the change, down or up,
  // and the key. Swallowed presses and their repeats are still reported.
  const std::vector<KeyEvent> want = {
      {M::CTRL_LEFT, M::CTRL_LEFT, true, std::nullopt},
      {std::nullopt, M::CTRL_LEFT, true, Key::Space},
      {std::nullopt, M::CTRL_LEFT, true, Key::Space},
      {std::nullopt, M::CTRL_LEFT, true, Key::Space},
      {std::nullopt, M::CTRL_LEFT, false, Key::Space},
      {M::CTRL_LEFT, M::NONE, false, std::nullopt},
  };
  EXPECT_EQ(drain(), want);
  EXPECT_TRUE(control->menu_masks().empty());

  // Ctrl released first: the later Space release passes.
  EXPECT_FALSE(key(vk::RCONTROL, true));
  // A hotkey written with plain ctrl accepts the right Ctrl as well as the left.
  EXPECT_TRUE(key(32, true));
  EXPECT_FALSE(key(vk::RCONTROL, false));
  EXPECT_FALSE(key(32, false));
}

TEST_F(HookStateTest, ModifierOnlyChordSwallowsItsModifierAndMasksOnce) {
  block("ctrl+super");
  EXPECT_FALSE(key(vk::LCONTROL, true));
  // Win completes the chord, so its press is the one swallowed. Ctrl had already passed before the
  // chord existed, so its release passes too.
  EXPECT_TRUE(key(vk::LWIN, true));
  EXPECT_EQ(control->menu_masks(), std::vector<std::uintptr_t>{kMenuMaskMarker});
  EXPECT_TRUE(key(vk::LWIN, true));  // repeat: swallowed, no event
  EXPECT_TRUE(key(vk::LWIN, false));
  EXPECT_FALSE(key(vk::LCONTROL, false));
  EXPECT_EQ(control->menu_masks().size(), 1u);
  // Releasing the swallowed modifier ends its consumed state and rearms the mask for the next
  // hold.
  EXPECT_EQ(state.consumed_modifiers(), M::NONE);
  EXPECT_FALSE(state.menu_mask_sent());

  const std::vector<KeyEvent> want = {
      {M::CTRL_LEFT, M::CTRL_LEFT, true, std::nullopt},
      {M::CMD_LEFT, M::CTRL_LEFT | M::CMD_LEFT, true, std::nullopt},
      {M::CMD_LEFT, M::CTRL_LEFT, false, std::nullopt},
      {M::CTRL_LEFT, M::NONE, false, std::nullopt},
  };
  EXPECT_EQ(drain(), want);
}

TEST_F(HookStateTest, SuperChordMasksOncePerHold) {
  block("super+a");
  // Win alone matches nothing blocked and passes. The mask is sent when the first A is swallowed,
  // and the second A in the same hold adds none.
  EXPECT_FALSE(key(vk::LWIN, true));
  EXPECT_TRUE(key('A', true));
  EXPECT_TRUE(key('A', false));
  EXPECT_TRUE(key('A', true));
  EXPECT_TRUE(key('A', false));
  EXPECT_EQ(control->menu_masks().size(), 1u);
  EXPECT_FALSE(key(vk::LWIN, false));
  // The mask's own key passes untouched and produces no event.
  drain();
  EXPECT_FALSE(key(vk::MENU_MASK, true, 0, false, kMenuMaskMarker));
  EXPECT_TRUE(drain().empty());

  // Next hold masks again; a failed injection is reported, the key stays swallowed.
  control->set_menu_mask_result(1);
  key(vk::RWIN, true);
  EXPECT_TRUE(key('A', true));
  // The list is cumulative: one mask from the first hold and one attempt from this one, recorded
  // even though it fails.
  EXPECT_EQ(control->menu_masks().size(), 2u);
  EXPECT_EQ(control->error_lines(),
            std::vector<std::string>{"velto-keys: menu mask injection failed"});
}

TEST_F(HookStateTest, AltGrCompanionCtrlIsIgnored) {
  block("altgr+q");
  control->set_key_down(vk::LCONTROL, true);  // the synthetic Ctrl is physically down
  // This scan code marks the Ctrl that accompanies AltGr: it only raises a flag and gives no
  // event.
  EXPECT_FALSE(state.keyboard({vk::LCONTROL, vk::ALTGR_CTRL_SCAN, false, true, 0}));
  EXPECT_TRUE(state.altgr_ctrl_down());
  EXPECT_FALSE(key(vk::RMENU, true));
  EXPECT_TRUE(key('Q', true));
  // Left Ctrl is physically down but must not be counted: as an extra modifier it would keep
  // altgr+q from matching.
  EXPECT_EQ(state.modifiers(), M::OPT_RIGHT);
  const auto events = drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].changed_modifier, M::OPT_RIGHT);
  EXPECT_EQ(events[1].modifiers, M::OPT_RIGHT);
  EXPECT_EQ(events[1].key, Key::Q);
  // Once the companion is physically up, resync clears its flag.
  control->set_key_down(vk::LCONTROL, false);
  state.resync();
  EXPECT_FALSE(state.altgr_ctrl_down());
}

TEST_F(HookStateTest, ResyncReleasesMissedModifiersAndAddsHeldOnes) {
  key(vk::LSHIFT, true);
  key(vk::RCONTROL, true);
  drain();
  // Both released while the hook was away; Alt went down unseen.
  control->set_key_down(vk::LSHIFT, false);
  control->set_key_down(vk::RCONTROL, false);
  control->set_key_down(vk::LMENU, true);
  // The B press first brings the modifiers in line with the host. The two missed releases are
  // reported one by one, so the first still shows Ctrl held; the unseen Alt gets no event of its
  // own and only appears in B's modifiers.
  EXPECT_FALSE(key('B', true));
  const std::vector<KeyEvent> want = {
      {M::SHIFT_LEFT, M::CTRL_RIGHT, false, std::nullopt},
      {M::CTRL_RIGHT, M::NONE, false, std::nullopt},
      {std::nullopt, M::OPT_LEFT, true, Key::B},
  };
  EXPECT_EQ(drain(), want);

  // A consumed modifier is never released by resync.
  blocking->add(*Hotkey::parse("alt+shift"));
  // Alt is still held, so this press completes alt+shift and is swallowed, which makes the right
  // Shift a consumed modifier.
  EXPECT_TRUE(key(vk::RSHIFT, true));
  control->set_key_down(vk::RSHIFT, false);
  state.resync();
  EXPECT_TRUE(state.modifiers().contains(M::SHIFT_RIGHT));
  // Once the consumed mark is cleared, the same physical state makes the next resync drop the
  // Shift.
  state.clear_consumed();
  state.resync();
  EXPECT_FALSE(state.modifiers().intersects(M::SHIFT_RIGHT));
}

TEST_F(HookStateTest, ReleaseNeverSeenPressedGivesNoEvent) {
  // Nothing was recorded as held, so listeners are spared a release without a press, and the
  // system still gets the key.
  EXPECT_FALSE(key(vk::RSHIFT, false));
  EXPECT_TRUE(drain().empty());
}

TEST_F(HookStateTest, MouseButtons) {
  using MM = MouseMessage;
  EXPECT_FALSE(state.mouse({MM::LeftDown, 0}));
  EXPECT_FALSE(state.mouse({MM::RightUp, 0}));
  EXPECT_TRUE(drain().empty());  // a bare click is never a hotkey

  block("mouse4");
  block("ctrl+mouseleft");
  // For XDown the second value picks the side button: 1 is MouseX1, 2 is MouseX2. Only the first
  // is blocked, yet both are reported.
  EXPECT_TRUE(state.mouse({MM::XDown, 1}));
  EXPECT_FALSE(state.mouse({MM::XDown, 2}));
  EXPECT_FALSE(state.mouse({MM::XDown, 3}));  // neither side button: no event
  EXPECT_FALSE(state.mouse({MM::MiddleDown, 0}));
  EXPECT_FALSE(state.mouse({MM::Other, 0}));
  key(vk::LCONTROL, true);
  EXPECT_TRUE(state.mouse({MM::LeftDown, 0}));
  // The release is swallowed along with its press, so the system sees neither half of the click.
  EXPECT_TRUE(state.mouse({MM::LeftUp, 0}));
  EXPECT_FALSE(state.mouse({MM::XDown, 1}));  // Ctrl defeats the bare mouse4

  std::vector<std::optional<Key>> keys;
  for (const KeyEvent& e : drain()) keys.push_back(e.key);
  // The nullopt is the Ctrl press. MouseLeft appears twice, for down and up; the unknown side
  // button and the Other message leave no entry.
  const std::vector<std::optional<Key>> want = {
      Key::MouseX1, Key::MouseX2, Key::MouseMiddle, std::nullopt,
      Key::MouseLeft, Key::MouseLeft, Key::MouseX1};
  EXPECT_EQ(keys, want);
}

TEST_F(HookStateTest, CaptureListenerNeverSwallows) {
  // Without a blocking set there is nothing to match, so every event below passes while still
  // being reported.
  HookState capture(host, events, nullptr);
  control->set_key_down(vk::LCONTROL, true);
  EXPECT_FALSE(capture.keyboard({vk::LCONTROL, 0x1D, false, true, 0}));
  EXPECT_FALSE(capture.keyboard({32, 0x39, false, true, 0}));
  // Reported because Ctrl is held; a bare left click would give no event and the count below would
  // be 2.
  EXPECT_FALSE(capture.mouse({MouseMessage::LeftDown, 0}));
  EXPECT_EQ(drain().size(), 3u);
}

TEST(VirtualKeyTable, Translation) {
  struct Case {
    std::uint16_t vk, scan;
    bool extended;
    std::optional<Key> key;
  };
  // For OEM keys the scan code wins and the virtual key is the fallback: 186 gives LeftBracket
  // with scan 0x1A, but Semicolon with 0x99, which matches no known position. The extended flag
  // separates Return from KeypadEnter, both virtual key 13 with scan 0x1C.
  const std::vector<Case> cases = {
      {189, 0x0C, false, Key::Minus},        {187, 0x0D, false, Key::Equal},
      {186, 0x1A, false, Key::LeftBracket},  // OEM key: the scan code decides
      {221, 0x1B, false, Key::RightBracket}, {192, 0x27, false, Key::Semicolon},
      {222, 0x28, false, Key::Quote},        {220, 0x29, false, Key::Grave},
      {226, 0x2B, false, Key::Backslash},    {188, 0x33, false, Key::Comma},
      {190, 0x34, false, Key::Period},       {191, 0x35, false, Key::Slash},
      {226, 0x56, false, Key::Section},      {186, 0x99, false, Key::Semicolon},
      {223, 0x00, false, Key::Grave},        {191, 0x35, true, Key::Slash},
      {13, 0x1C, false, Key::Return},        {13, 0x1C, true, Key::KeypadEnter},
      {3, 0x46, true, Key::Pause},           {19, 0x45, false, Key::Pause},
      {8, 0x0E, false, Key::Delete},         {46, 0x53, true, Key::ForwardDelete},
      {12, 0x4C, false, Key::KeypadClear},   {'0', 0x0B, false, Key::Num0},
      {'Z', 0x2C, false, Key::Z},            {96, 0x52, false, Key::Keypad0},
      {105, 0x49, false, Key::Keypad9},      {111, 0x35, true, Key::KeypadDivide},
      {112, 0x3B, false, Key::F1},           {135, 0x76, false, Key::F24},
      {93, 0x5D, true, Key::ContextMenu},    {179, 0x22, true, Key::PlayPause},
      {176, 0x19, true, Key::NextTrack},     {44, 0x37, true, Key::PrintScreen},
      {108, 0x53, false, std::nullopt},      // VK_SEPARATOR
      {173, 0x20, true, std::nullopt},       // volume mute
      {0xE8, 0x00, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vk::translate(c.vk, c.scan, c.extended), c.key) << c.vk << "/" << c.scan;
  }
  // The codes without a side, 16 to 18, count as the left key.
  EXPECT_EQ(vk::modifier_flag(16), M::SHIFT_LEFT);
  EXPECT_EQ(vk::modifier_flag(17), M::CTRL_LEFT);
  EXPECT_EQ(vk::modifier_flag(18), M::OPT_LEFT);
  EXPECT_EQ(vk::modifier_flag(165), M::OPT_RIGHT);
  EXPECT_EQ(vk::modifier_flag(92), M::CMD_RIGHT);
  // An ordinary key gives no flag, which is how the fixture's key() tells modifiers apart.
  EXPECT_EQ(vk::modifier_flag(32), std::nullopt);
}

}  // namespace
}  // namespace velto::keys
