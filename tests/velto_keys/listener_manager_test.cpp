// The hook thread's lifecycle and the hotkey manager, over the scripted host.
#include <gtest/gtest.h>

#include "velto_keys/eventually.hpp"

#include <condition_variable>
#include <mutex>

#include "velto-keys/backend/fake/fake_host.hpp"
#include "velto-keys/hook/listener.hpp"
#include "velto-keys/hook/vk_table.hpp"
#include "velto-keys/manager/hotkey_manager.hpp"

namespace velto::keys {
namespace {

using namespace std::chrono_literals;
using M = Modifiers;

using test::eventually;

// Each test scripts keys, session changes and install failures through this object while the host
// that `fake::factory` builds from it does the work, so both sides share ownership.
std::shared_ptr<fake::FakeHostControl> make_control() {
  return std::make_shared<fake::FakeHostControl>();
}

TEST(KeyboardListener, DeliversEventsAndStopsCleanly) {
  auto control = make_control();
  auto listener = KeyboardListener::create(nullptr, fake::factory(control));
  ASSERT_TRUE(listener);
  control->key(vk::LCONTROL, true);
  // The key passes through the hook thread, so the test waits with a bound here; an immediate
  // `try_recv` could run before the event is queued.
  auto first = (*listener)->recv_timeout(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->changed_modifier, M::CTRL_LEFT);
  EXPECT_EQ((*listener)->try_recv(), std::nullopt);
  // One keyboard hook and one mouse hook.
  EXPECT_EQ(control->installed_hooks(), 2u);
  EXPECT_TRUE(control->watcher_open());
  // This resets the `unique_ptr` held inside the `expected`, which destroys the listener. The
  // counts below are read only after the host is reported destroyed.
  listener->reset();
  EXPECT_TRUE(control->wait_destroyed());
  EXPECT_EQ(control->installed_hooks(), 0u);
  EXPECT_FALSE(control->watcher_open());
  // With a null blocking set there is nothing to match, so the key is passed on.
  EXPECT_FALSE(control->decisions().front().swallowed);
}

TEST(KeyboardListener, IdlesWithoutWakingUp) {
  auto control = make_control();
  auto listener = KeyboardListener::create(nullptr, fake::factory(control));
  ASSERT_TRUE(listener);
  control->key('A', true);
  ASSERT_TRUE(control->wait_handled(1));
  ASSERT_TRUE((*listener)->recv_timeout(5s));
  // The count is taken only after the key was handled and its event received, so that a pump in
  // the next 50 ms would have to be an idle wake-up.
  const std::size_t pumps = control->pumps();
  // Nothing arrives: the thread stays inside one pump.
  EXPECT_EQ((*listener)->recv_timeout(50ms).error().kind, VeltoKeysError::Kind::Timeout);
  EXPECT_EQ(control->pumps(), pumps);
}

TEST(KeyboardListener, KeyboardHookFailureEndsTheThread) {
  auto control = make_control();
  control->fail_next_install("Access is denied. (os error 5)");
  auto listener = KeyboardListener::create(nullptr, fake::factory(control));
  // Creation succeeds although the hook will fail: installation happens on the hook thread, so its
  // failure reaches the caller through the receive calls and the error log.
  ASSERT_TRUE(listener);
  auto r = (*listener)->recv_timeout(5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Event loop not running");
  // `try_recv` gives nullopt for an ended loop just as for an empty queue; only `recv_timeout`
  // tells the two apart.
  EXPECT_EQ((*listener)->try_recv(), std::nullopt);
  EXPECT_EQ(control->error_lines(),
            std::vector<std::string>{"Failed to install keyboard hook: Access is denied. (os error 5)"});
  EXPECT_EQ(control->installed_hooks(), 0u);
}

TEST(KeyboardListener, MouseHookFailureRemovesKeyboardHook) {
  auto control = make_control();
  // The first install (keyboard) succeeds, the second (mouse) fails.
  struct SecondFails : fake::FakeHost {
    using fake::FakeHost::FakeHost;
    int calls = 0;
    std::expected<Handle, std::string> install(HookKind kind, HookProcedures& p) override {
      // Counting before comparing sends call 1 on to the base class, so a keyboard hook is really
      // in place when call 2 fails.
      if (++calls == 2) return std::unexpected(std::string("no mouse"));
      return fake::FakeHost::install(kind, p);
    }
  };
  auto listener = KeyboardListener::create(
      nullptr, [control]() -> std::expected<std::unique_ptr<HookHost>, VeltoKeysError> {
        return std::make_unique<SecondFails>(control);
      });
  ASSERT_TRUE(listener);
  EXPECT_EQ((*listener)->recv_timeout(5s).error().kind, VeltoKeysError::Kind::EventLoopNotRunning);
  EXPECT_EQ(control->error_lines(), std::vector<std::string>{"Failed to install mouse hook: no mouse"});
  // Zero, not one: the hook from call 1 has to be taken out again, and before the end of the loop
  // is reported, since nothing waits in between.
  EXPECT_EQ(control->installed_hooks(), 0u);
}

TEST(KeyboardListener, HostCreationFailureIsReturned) {
  auto control = make_control();
  // Unlike a hook failure, an error from the host factory comes back from `create` itself.
  // `message()` puts "Platform error: " before the given text.
  control->fail_create(VeltoKeysError::with_text(VeltoKeysError::Kind::Platform, "cannot open display"));
  auto listener = KeyboardListener::create(nullptr, fake::factory(control));
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().message(), "Platform error: cannot open display");
}

TEST(KeyboardListener, SessionChangesResyncAndRearm) {
  auto control = make_control();
  auto listener = KeyboardListener::create(nullptr, fake::factory(control));
  ASSERT_TRUE(listener);
  control->key(vk::LSHIFT, true);
  ASSERT_TRUE((*listener)->recv_timeout(5s));
  ASSERT_TRUE(control->wait_handled(1));

  // Shift released behind a lock screen: the lock resyncs but does not re-arm.
  control->set_key_down(vk::LSHIFT, false);
  // The key state was changed without any key event, so the release received next can only come
  // from the resync that the lock triggers.
  control->push(SessionChange::Lock);
  auto released = (*listener)->recv_timeout(5s);
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, (KeyEvent{M::SHIFT_LEFT, M::NONE, false, std::nullopt}));
  // Still the two installs of the start, keyboard and mouse.
  EXPECT_EQ(control->installs(), 2u);

  control->push(SessionChange::Unlock);
  // `installs` counts every install made so far: 2 at the start plus 2 for the re-arm.
  // `installed_hooks` below stays at 2 because the old pair is removed.
  ASSERT_TRUE(eventually([&] { return control->installs() == 4; }));
  control->key('A', true);  // handled by the new hook
  ASSERT_TRUE((*listener)->recv_timeout(5s));
  // Handled so far are the shift press, the lock, the unlock and A, which puts A's decision at
  // index 3.
  ASSERT_TRUE(control->wait_handled(4));
  EXPECT_TRUE(control->decisions()[3].hooked);
  EXPECT_EQ(control->installed_hooks(), 2u);
  EXPECT_EQ(control->error_lines(),
            std::vector<std::string>{"velto-keys: re-armed hooks after session/power change"});

  // A failed re-arm keeps the old hooks.
  control->fail_next_install("busy");
  control->push(SessionChange::Resume);
  // The first line is the one from the successful re-arm above, so the failure makes it two.
  ASSERT_TRUE(eventually([&] { return control->error_lines().size() == 2; }));
  EXPECT_EQ(control->error_lines().back(),
            "velto-keys: failed to re-install hooks after session/power change");
  control->key('B', true);
  ASSERT_TRUE((*listener)->recv_timeout(5s));
  EXPECT_EQ(control->installed_hooks(), 2u);
}

TEST(KeyboardListener, BlockingSetChangesReachTheHost) {
  auto control = make_control();
  auto blocking = std::make_shared<BlockingSet>();
  auto listener = KeyboardListener::create(blocking, fake::factory(control));
  ASSERT_TRUE(listener);
  // The hotkey is added after the listener was created, so the change has to reach a host that is
  // already in use.
  blocking->add(*Hotkey::parse("ctrl+space"));
  const std::vector<Hotkey> want{*Hotkey::parse("ctrl+space")};
  // Only the latest applied set counts, as earlier ones may be recorded too; the empty check keeps
  // `back()` off an empty vector.
  auto applied = [&] {
    auto all = control->blocking_applied();
    return !all.empty() && all.back() == want;
  };
  EXPECT_TRUE(eventually(applied));
}

// ---- HotkeyManager ----------------------------------------------------------

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = HotkeyManager::create(fake::factory(control), [this] {
      // The callback may run while the test thread waits in `events()`, so the counter changes
      // under the mutex that wait uses.
      std::lock_guard<std::mutex> g(mu);
      ++notified;
      cv.notify_all();
    });
    ASSERT_TRUE(m);
    manager = std::move(*m);
  }

  void key(std::uint16_t code, bool down) {
    // `held` mirrors the modifiers that are down, side by side: after LCONTROL goes down it is
    // CTRL_LEFT, and `events()` builds its sentinel from that. Keys sent past this helper leave
    // `held` stale.
    if (auto flag = vk::modifier_flag(code)) {
      held = down ? (held | *flag) : (held & ~*flag);
    }
    control->key(code, down);
  }

  // Every hotkey event up to a press and release of a sentinel hotkey (the
  // modifiers held now plus F24), which marks that the manager has handled
  // everything before it.
  std::vector<HotkeyEvent> events() {
    // Registered afresh on each call because chords match their modifiers exactly and `held`
    // differs between calls.
    sentinel = *manager->register_hotkey(Hotkey{held, Key::F24});
    // Unregisters on both ways out, the sentinel's release and the timeout, so the next call can
    // register the same chord again.
    struct Unregister {
      HotkeyManager& m;
      HotkeyId id;
      ~Unregister() { (void)m.unregister(id); }
    } cleanup{*manager, sentinel};
    key(135, true);
    key(135, false);
    std::vector<HotkeyEvent> out;
    std::unique_lock<std::mutex> g(mu);
    for (;;) {
      // The queue is drained without the mutex, so the callback is never held up by it. A
      // notification that arrives meanwhile is not lost: if `seen` is 3 and the callback raises
      // `notified` to 4, the wait below returns at once.
      g.unlock();
      while (auto e = manager->try_recv()) {
        if (e->id == sentinel) {
          if (e->state == HotkeyState::Released) return out;
          continue;
        }
        out.push_back(*e);
      }
      g.lock();
      if (!cv.wait_for(g, 5s, [&] { return notified > seen; })) {
        ADD_FAILURE() << "no sentinel";
        return out;
      }
      seen = notified;
    }
  }

  std::shared_ptr<fake::FakeHostControl> control = make_control();
  std::unique_ptr<HotkeyManager> manager;
  HotkeyId sentinel;
  Modifiers held;
  std::mutex mu;
  std::condition_variable cv;
  // `notified` only grows and `seen` carries over between calls; a leftover difference costs one
  // extra pass over an empty queue.
  int notified = 0, seen = 0;
};

TEST_F(ManagerTest, IdsAndRegistrationErrors) {
  const Hotkey ctrl_space = *Hotkey::parse("ctrl+space");
  EXPECT_EQ(manager->register_hotkey(*Hotkey::parse("f1")), HotkeyId{0});
  EXPECT_EQ(manager->register_hotkey(ctrl_space), HotkeyId{1});
  // Parsing ignores case and spaces and takes "Control" for "ctrl", so this is the same hotkey as
  // id 1.
  auto dup = manager->register_hotkey(*Hotkey::parse("Control + Space"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "Hotkey already registered: Ctrl+Space (id: HotkeyId(1))");
  // A side-specific chord is a different hotkey from the generic one, so no duplicate, even though
  // left Ctrl+Space satisfies both.
  EXPECT_EQ(manager->register_hotkey(*Hotkey::parse("ctrl_left+space")), HotkeyId{2});
  ASSERT_TRUE(manager->unregister(HotkeyId{1}));
  auto again = manager->unregister(HotkeyId{1});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Hotkey with id HotkeyId(1) not found");
  // The freed id 1 is not handed out again, so a stale id cannot name a newer hotkey.
  EXPECT_EQ(manager->register_hotkey(ctrl_space), HotkeyId{3});
}

TEST_F(ManagerTest, OnePressAndOneReleaseUnderRepeat) {
  const HotkeyId id = *manager->register_hotkey(*Hotkey::parse("ctrl+space"));
  key(vk::LCONTROL, true);
  for (int i = 0; i < 5; ++i) key(32, true);
  key(32, false);
  key(vk::LCONTROL, false);
  EXPECT_EQ(events(), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed},
                                                {id, HotkeyState::Released}}));
  // Swallowed while the chord held: the space presses and their release.
  ASSERT_TRUE(control->wait_handled(8 + 2));
  int swallowed = 0;
  // Ten keys were handled: Ctrl's two pass through, five space presses and one release are
  // swallowed, and the sentinel adds two.
  for (const auto& d : control->decisions()) swallowed += d.swallowed;
  EXPECT_EQ(swallowed, 6 + 2);  // plus the sentinel's press and release
}

TEST_F(ManagerTest, ModifierReleaseBreaksTheChord) {
  const HotkeyId id = *manager->register_hotkey(*Hotkey::parse("ctrl+space"));
  key(vk::LCONTROL, true);
  key(32, true);
  // The release is reported here, with space still down; the later space release must not add a
  // second one.
  key(vk::LCONTROL, false);
  key(32, false);
  EXPECT_EQ(events(), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed},
                                                {id, HotkeyState::Released}}));
  // Space alone and Shift+Ctrl+Space do nothing.
  key(32, true);
  key(32, false);
  key(vk::LSHIFT, true);
  key(vk::RCONTROL, true);
  // The generic Ctrl accepts the right key, but the extra Shift spoils the match: modifiers beyond
  // those of the chord are not ignored.
  key(32, true);
  key(32, false);
  key(vk::RCONTROL, false);
  key(vk::LSHIFT, false);
  EXPECT_TRUE(events().empty());
}

TEST_F(ManagerTest, SideSpecificAndGenericFireTogether) {
  const HotkeyId generic = *manager->register_hotkey(*Hotkey::parse("ctrl+a"));
  const HotkeyId left = *manager->register_hotkey(*Hotkey::parse("ctrl_left+a"));
  key(vk::RCONTROL, true);
  key('A', true);
  key('A', false);
  key(vk::RCONTROL, false);
  EXPECT_EQ(events(), (std::vector<HotkeyEvent>{{generic, HotkeyState::Pressed},
                                                {generic, HotkeyState::Released}}));
  key(vk::LCONTROL, true);
  key('A', true);
  key('A', false);
  key(vk::LCONTROL, false);
  auto got = events();
  // Two hotkeys with a press and a release each. The order between the two ids is left open, so
  // the loop only counts.
  ASSERT_EQ(got.size(), 4u);
  int pressed = 0;
  for (const auto& e : got) {
    EXPECT_TRUE(e.id == generic || e.id == left);
    pressed += e.state == HotkeyState::Pressed;
  }
  EXPECT_EQ(pressed, 2);
}

TEST_F(ManagerTest, ModifierOnlyHotkey) {
  const HotkeyId id = *manager->register_hotkey(*Hotkey::parse("ctrl+super"));
  key(vk::LCONTROL, true);
  key(vk::LWIN, true);
  key('A', true);  // a main key in between releases nothing
  key('A', false);
  key(vk::LSHIFT, true);  // a press never releases
  key(vk::LSHIFT, false);
  EXPECT_EQ(events(), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}}));
  // Losing either modifier ends the chord; the Ctrl release that follows adds nothing.
  key(vk::LWIN, false);
  key(vk::LCONTROL, false);
  EXPECT_EQ(events(), (std::vector<HotkeyEvent>{{id, HotkeyState::Released}}));
}

TEST_F(ManagerTest, UnregisterWhileHeldGivesNoRelease) {
  const Hotkey h = *Hotkey::parse("alt+x");
  const HotkeyId id = *manager->register_hotkey(h);
  key(vk::LMENU, true);
  key('X', true);
  EXPECT_EQ(events(), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}}));
  ASSERT_TRUE(manager->unregister(id));
  key('X', false);
  EXPECT_TRUE(events().empty());
  const HotkeyId again = *manager->register_hotkey(h);
  EXPECT_NE(again, id);
  // Alt has stayed down since before the first registration, so a new X press alone completes the
  // chord under its new id.
  key('X', true);
  EXPECT_EQ(events(), (std::vector<HotkeyEvent>{{again, HotkeyState::Pressed}}));
  key('X', false);
  key(vk::LMENU, false);
  EXPECT_EQ(events(), (std::vector<HotkeyEvent>{{again, HotkeyState::Released}}));
}

// The keys that were just captured as a new chord: another listener (the
// capture's) saw them before the chord was registered, and the manager's
// own listener reads them only afterwards. They start nothing; the next
// press of the chord does.
TEST_F(ManagerTest, APressSeenBeforeTheHotkeyWasRegisteredStartsNothing) {
  auto capture_control = make_control();
  auto capture = KeyboardListener::create(nullptr, fake::factory(capture_control));
  ASSERT_TRUE(capture);
  // Input times are compared across listeners, so the script starts well past the latest time any
  // listener in this process has seen.
  const std::uint32_t t = latest_input_time() + 1000;
  capture_control->key_at(t, vk::LCONTROL, true);
  capture_control->key_at(t + 5, 'D', true);
  // Both events must be received before registering, so that the latest seen time has reached t +
  // 5 and the manager's copies at t and t + 5 count as old.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE((*capture)->recv_timeout(5s));
  const HotkeyId id = *manager->register_hotkey(*Hotkey::parse("ctrl+d"));
  control->key_at(t, vk::LCONTROL, true);
  control->key_at(t + 5, 'D', true);
  control->key_at(t + 20, 'D', false);
  // `key_at` bypasses the fixture's `key`, so `held` is set by hand to keep the sentinel matching.
  held = M::CTRL_LEFT;
  EXPECT_TRUE(events().empty());
  // At t + 900 this press is newer than the registration, and Ctrl, though pressed before it,
  // still counts as held.
  control->key_at(t + 900, 'D', true);
  control->key_at(t + 950, 'D', false);
  control->key_at(t + 960, vk::LCONTROL, false);
  held = M::NONE;
  EXPECT_EQ(events(), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed}, {id, HotkeyState::Released}}));
}

}  // namespace
}  // namespace velto::keys
