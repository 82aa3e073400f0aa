// The velto-keys keyboard implementation over the scripted hook host: start-up
// registration, hotkey events to the handler, binding commands, key capture.
#include "shortcut/velto_keys/velto_keys.hpp"

#include <gtest/gtest.h>

#include "velto_keys/eventually.hpp"

#include <condition_variable>
#include <thread>

#include "logging/log.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "settings/settings_fixture.hpp"
#include "velto-keys/backend/fake/fake_host.hpp"
#include "velto-keys/hook/vk_table.hpp"

namespace velto::shortcut {
namespace {

using namespace std::chrono_literals;
namespace vk = keys::vk;

using velto::keys::test::eventually;

// One call of the wiring's handle_shortcut_event. The defaulted equality covers binding, keys and
// pressed, so a test can compare a whole vector of calls and catch a wrong chord text or a swapped
// press and release.
struct Call {
  std::string binding, keys;
  bool pressed;
  friend bool operator==(const Call&, const Call&) = default;
};

// Runs the real start-up, command and capture code with its edges replaced: keys come from
// scripted hosts, time from a virtual clock, and the handler, suspend and resume callbacks only
// record. Results can arrive on another thread, so tests poll with eventually instead of checking
// straight after a key.
class VeltoKeysTest : public settings::testing::SettingsStoreTest {
 protected:
  void SetUp() override {
    SettingsStoreTest::SetUp();
    shell = std::make_shared<platform::shell::FakeShell>();
    app = AppHandle(shell);
    // The wiring goes into the app state here, before a test calls init_shortcuts. Its lambdas
    // capture this, so they must not run once the fixture's members are gone.
    app.state().manage<VeltoKeysWiring>(VeltoKeysWiring{
        .handle_shortcut_event =
            [this](const AppHandle&, const std::string& b, const std::string& k, bool pressed) {
              std::lock_guard<std::mutex> g(mu);
              calls.push_back({b, k, pressed});
            },
        .suspend_all_shortcuts = [this](const AppHandle&) { ++suspended; },
        .resume_all_shortcuts = [this](const AppHandle&) { ++resumed; },
        // The first host is the manager's, later ones are capture listeners'.
        .make_host = [this]() -> std::expected<std::unique_ptr<keys::HookHost>, keys::VeltoKeysError> {
          // The post-increment gives manager_keys to the call that sees 0 and capture_keys to
          // every later one. It also leaves the number of hosts asked for in hosts_made, which
          // shows whether a second start made another.
          auto control = hosts_made++ == 0 ? manager_keys : capture_keys;
          return keys::fake::factory(control)();
        },
        .clock = clock,
    });
  }

  // Members die in reverse order of declaration, so mu, calls and the counters would go before
  // app. Replacing app here drops the fixture's handle while everything the wiring's lambdas touch
  // still exists.
  void TearDown() override {
    shell.reset();
    app = AppHandle();
    SettingsStoreTest::TearDown();
  }

  // Changes only the stored setting and registers nothing, so a test calls it before
  // init_shortcuts. The id must already be among the bindings. The text is not checked here:
  // "ctrl+foo" is stored as it is and fails later, at start-up.
  void bind(std::string_view id, std::string keys) {
    settings::update([&](settings::AppSettings& s) { s.bindings.at(std::string(id)).current_binding = keys; });
  }

  // Returns a copy made under the lock the handler takes, so the caller can compare it while
  // further calls are still being added.
  std::vector<Call> calls_now() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }

  // Rescans all the shell's events on each call and keeps their order, so an index into the result
  // stays valid as more payloads arrive.
  std::vector<std::string> emitted() {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) {
      if (e.name == "velto-keys-event") out.push_back(e.payload);
    }
    return out;
  }

  // The hotkeys the manager's listener was last asked to block.
  std::vector<std::string> blocked() {
    // Each entry is one complete list handed to the host, so the last one is the current state.
    // The result is empty both when no list was applied yet and when the last list was empty.
    // Sorting makes comparisons independent of registration order.
    auto all = manager_keys->blocking_applied();
    std::vector<std::string> out;
    if (!all.empty()) {
      for (const auto& h : all.back()) out.push_back(h.to_text());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<platform::shell::FakeShell> shell;
  AppHandle app;
  // Shared with the wiring, so advancing it here moves the time the capture measures its limit
  // with.
  std::shared_ptr<utils::VirtualClock> clock = std::make_shared<utils::VirtualClock>();
  std::shared_ptr<keys::fake::FakeHostControl> manager_keys =
      std::make_shared<keys::fake::FakeHostControl>();
  std::shared_ptr<keys::fake::FakeHostControl> capture_keys =
      std::make_shared<keys::fake::FakeHostControl>();
  // Atomic because the callbacks may change these counters on one thread while the test polls them
  // on another.
  std::atomic<int> hosts_made{0}, suspended{0}, resumed{0};
  std::mutex mu;
  std::vector<Call> calls;
};

TEST(VeltoKeysPayload, KeyEventsAsTheBindingEditorReadsThem) {
  using keys::Modifiers;
  struct Case {
    keys::KeyEvent event;
    const char* json;
  };
  const auto a = keys::Key::parse("a");
  ASSERT_TRUE(a);
  // A one-sided modifier shows up only in hotkey_string: CTRL_LEFT gives an empty modifiers array
  // and "ctrl_left". The two-sided CTRL and SHIFT appear in both places. With neither key nor
  // modifier the string is empty, not null.
  const Case cases[] = {
      {{std::nullopt, Modifiers{}, false, std::nullopt},
       R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})"},
      {{std::nullopt, Modifiers{}, true, *a}, R"({"modifiers":[],"key":"a","is_key_down":true,"hotkey_string":"a"})"},
      {{Modifiers::CTRL_LEFT, Modifiers::CTRL_LEFT, true, std::nullopt},
       R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"ctrl_left"})"},
      {{std::nullopt, Modifiers::CTRL | Modifiers::SHIFT, false, *a},
       R"({"modifiers":["ctrl","shift"],"key":"a","is_key_down":false,"hotkey_string":"ctrl+shift+a"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(velto_keys::key_event_payload(c.event), c.json);
}

TEST_F(VeltoKeysTest, StartUpRegistersTheDictationBindings) {
  // Leaves only the transcribe chord to register. With post-processing on, alt+space would be in
  // the blocked list too.
  settings::update([](settings::AppSettings& s) { s.post_process_enabled = false; });
  log::Capture cap;
  ASSERT_TRUE(velto_keys::init_shortcuts(app));
  EXPECT_TRUE(cap.contains(log::Level::Info, "velto-keys shortcuts initialized"));
  ASSERT_TRUE(app.try_state<VeltoKeysState>());
  // "cancel" never, the post-processing binding only when enabled.
  EXPECT_TRUE(eventually([&] { return blocked() == std::vector<std::string>{"alt_right"}; }));
  // A second start in the same process changes nothing.
  EXPECT_TRUE(velto_keys::init_shortcuts(app));
  // Still 1 after two starts: the second returned success without asking the wiring for another
  // host.
  EXPECT_EQ(hosts_made.load(), 1);
}

TEST_F(VeltoKeysTest, StartUpLogsBindingsThatCannotRegister) {
  bind("transcribe", "ctrl+space");
  // Spelled differently, but it parses to the same chord as "ctrl+space". The binding registered
  // first keeps it under id 0 and the second is refused, while start-up as a whole still succeeds.
  bind("transcribe_with_post_process", "Control + Space");
  log::Capture cap;
  ASSERT_TRUE(velto_keys::init_shortcuts(app));
  EXPECT_TRUE(cap.contains(
      log::Level::Error,
      "Failed to register velto-keys shortcut transcribe_with_post_process during init: Failed "
      "to register hotkey: Hotkey already registered: Ctrl+Space (id: HotkeyId(0))"));
}

TEST_F(VeltoKeysTest, StartUpLogsParseFailuresAndRegistersTheRest) {
  bind("transcribe", "ctrl+foo");
  log::Capture cap;
  ASSERT_TRUE(velto_keys::init_shortcuts(app));
  EXPECT_TRUE(cap.contains(log::Level::Error,
                           "Failed to register velto-keys shortcut transcribe during init: Failed "
                           "to parse hotkey 'ctrl+foo': Unknown key: foo"));
  // Only the post-processing chord is left, so the parse failure of one binding did not stop the
  // loop over the others.
  EXPECT_TRUE(eventually([&] { return blocked() == std::vector<std::string>{"alt+space"}; }));
}

TEST_F(VeltoKeysTest, HeldChordGivesOnePressAndOneRelease) {
  bind("transcribe", "ctrl+space");
  settings::update([](settings::AppSettings& s) { s.post_process_enabled = false; });
  ASSERT_TRUE(velto_keys::init_shortcuts(app));
  manager_keys->key(vk::LCONTROL, true);
  // Four downs without an up between them stand for one press and three auto-repeats. Only the
  // first may reach the handler.
  for (int i = 0; i < 4; ++i) manager_keys->key(32, true);
  manager_keys->key(32, false);
  manager_keys->key(vk::LCONTROL, false);
  const std::vector<Call> want = {{"transcribe", "ctrl+space", true},
                                  {"transcribe", "ctrl+space", false}};
  // The wait is needed because the handler can run after key() has returned. The comparison that
  // follows then checks order and content.
  EXPECT_TRUE(eventually([&] { return calls_now().size() >= 2; }));
  EXPECT_EQ(calls_now(), want);
}

TEST_F(VeltoKeysTest, RegisteringABindingAgainReplacesItsChord) {
  bind("transcribe", "ctrl+space");
  settings::update([](settings::AppSettings& s) { s.post_process_enabled = false; });
  ASSERT_TRUE(velto_keys::init_shortcuts(app));
  auto& state = *app.try_state<VeltoKeysState>();
  settings::ShortcutBinding b{"transcribe", "", "", "", "ctrl+a"};
  // The binding id decides what is replaced: "transcribe" held ctrl+space since start-up, and
  // afterwards ctrl+a is the only blocked chord.
  ASSERT_TRUE(velto_keys::send_register_command(state, b));
  EXPECT_TRUE(eventually([&] { return blocked() == std::vector<std::string>{"ctrl+a"}; }));
  // The same chord registered again for the same binding is fine too.
  EXPECT_TRUE(velto_keys::send_register_command(state, b));
  // Another binding cannot take it.
  auto clash = velto_keys::send_register_command(state, {"other", "", "", "", "ctrl+a"});
  ASSERT_FALSE(clash);
  // Ids are not reused: ctrl+space got 0 at start-up, ctrl+a got 1, and registering ctrl+a again
  // for the same binding got 2, which is the id named here.
  EXPECT_EQ(clash.error(), "Failed to register hotkey: Hotkey already registered: Ctrl+A (id: HotkeyId(2))");
  auto bad = velto_keys::send_register_command(state, {"other", "", "", "", "ctrl+"});
  EXPECT_TRUE(bad);  // modifier-only is valid
  EXPECT_EQ(velto_keys::send_register_command(state, {"x", "", "", "", "a+b"}).error(),
            "Failed to parse hotkey 'a+b': Invalid hotkey format: Multiple keys specified: "
            "already have a key, found 'b'");

  ASSERT_TRUE(velto_keys::send_unregister_command(app, b));
  ASSERT_TRUE(velto_keys::send_unregister_command(app, b));  // never registered: fine
  // What remains is the modifier-only chord of "other". The refused ctrl+a and the unparsable a+b
  // left nothing behind.
  EXPECT_TRUE(eventually([&] { return blocked() == std::vector<std::string>{"ctrl"}; }));
}

TEST_F(VeltoKeysTest, WithoutAManagerThereIsNoState) {
  // Must be set before init_shortcuts, which asks for the manager's host.
  manager_keys->fail_create(keys::VeltoKeysError::with_text(keys::VeltoKeysError::Kind::Platform,
                                                            "cannot open X display ':4999'"));
  auto r = velto_keys::init_shortcuts(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create HotkeyManager: Platform error: cannot open X display ':4999'");
  // A failed start leaves no state in the app, and the commands below report that as an error
  // instead of starting anything.
  EXPECT_FALSE(app.try_state<VeltoKeysState>());
  EXPECT_EQ(velto_keys::send_unregister_command(app, {"transcribe", "", "", "", "a"}).error(),
            "VeltoKeysState not initialized");
  EXPECT_EQ(start_velto_keys_recording(app, "transcribe").error(), "VeltoKeysState not initialized");
}

TEST_F(VeltoKeysTest, CaptureForwardsKeyEventsInOrder) {
  ASSERT_TRUE(velto_keys::init_shortcuts(app));
  ASSERT_TRUE(start_velto_keys_recording(app, "transcribe"));
  EXPECT_EQ(suspended.load(), 1);
  capture_keys->key(vk::LCONTROL, true);
  capture_keys->key('A', true);
  ASSERT_TRUE(eventually([&] { return emitted().size() >= 2; }));
  const std::vector<std::string> want = {
      R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"ctrl_left"})",
      R"({"modifiers":[],"key":"a","is_key_down":true,"hotkey_string":"ctrl_left+a"})"};
  EXPECT_EQ(emitted(), want);
  // Nothing is swallowed while capturing.
  for (const auto& d : capture_keys->decisions()) EXPECT_FALSE(d.swallowed);

  // A second start is refused and leaves the shortcuts suspended; the first
  // capture goes on.
  auto again = start_velto_keys_recording(app, "post");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Already recording");
  EXPECT_EQ(resumed.load(), 0);
  // The refused start for "post" did not overwrite the id of the running capture.
  EXPECT_EQ(app.try_state<VeltoKeysState>()->recording_binding_id, "transcribe");
  capture_keys->key(vk::RCONTROL, true);
  ASSERT_TRUE(eventually([&] { return emitted().size() >= 3; }));
  // With left Control still held, adding the right one merges both sides into plain "ctrl", which
  // now also appears in modifiers. The key is null although A was never released, because this
  // event is about a modifier.
  EXPECT_EQ(emitted()[2],
            R"({"modifiers":["ctrl"],"key":null,"is_key_down":true,"hotkey_string":"ctrl"})");
  EXPECT_EQ(resumed.load(), 0);

  // The stop resumes them.
  ASSERT_TRUE(stop_velto_keys_recording(app));
  EXPECT_EQ(resumed.load(), 1);
  // The capture's own host is gone after the stop, so no listener stays behind.
  EXPECT_TRUE(capture_keys->wait_destroyed());
  // Stopping when nothing runs succeeds and resumes again.
  ASSERT_TRUE(stop_velto_keys_recording(app));
  EXPECT_EQ(resumed.load(), 2);
}

TEST_F(VeltoKeysTest, CaptureEndsByItselfAfterThirtySeconds) {
  ASSERT_TRUE(velto_keys::init_shortcuts(app));
  // Taken before the capture starts. The virtual clock moves only when advanced, so this is also
  // the capture's starting instant.
  const auto started = clock->now();
  ASSERT_TRUE(start_velto_keys_recording(app, "transcribe"));
  capture_keys->key('Q', true);
  // Q's payload proves the capture is running before the clock is moved.
  ASSERT_TRUE(eventually([&] { return emitted().size() == 1; }));
  auto& state = *app.try_state<VeltoKeysState>();
  clock->advance(29s);
  // Still capturing 29 s in: a key pressed now is forwarded, and the capture
  // then waits for what is left of its 30 s.
  capture_keys->key('W', true);
  ASSERT_TRUE(eventually([&] { return emitted().size() == 2; }));
  EXPECT_TRUE(state.is_recording.load());
  // Waits until something sleeps on the clock until exactly 30 s after the start. If W had
  // restarted the limit, the deadline would be 59 s after the start instead. It also makes sure
  // the sleeper is there before the last advance.
  ASSERT_TRUE(clock->wait_for_deadline(started + 30s));
  EXPECT_TRUE(state.is_recording.load());
  // 29 s + 1 s reaches the deadline.
  clock->advance(1s);
  EXPECT_TRUE(eventually([&] { return !state.is_recording.load() && resumed.load() == 1; }));
  EXPECT_TRUE(capture_keys->wait_destroyed());
}

TEST_F(VeltoKeysTest, CaptureEndsWhenTheListenersHooksCannotBeInstalled) {
  ASSERT_TRUE(velto_keys::init_shortcuts(app));
  log::Capture logs;
  // Set before the start, which still succeeds: the failure only shows once the capture listens,
  // and ends it from there.
  capture_keys->fail_next_install("the display refused the hook");
  ASSERT_TRUE(start_velto_keys_recording(app, "transcribe"));
  // The capture does not wait (or spin) for events that cannot come: it
  // ends at once, long before its thirty seconds, and the shortcuts return.
  auto& state = *app.try_state<VeltoKeysState>();
  // The clock is never advanced in this test, so the time limit cannot be what ended the capture.
  EXPECT_TRUE(eventually([&] { return !state.is_recording.load() && resumed.load() == 1; }));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Key capture stopped: Event loop not running"));
  EXPECT_TRUE(eventually([&] { return logs.contains("Recording loop ended"); }));
  EXPECT_TRUE(emitted().empty());
}

// The shell's close request of the main window ends a running capture;
// closing another window does not.
TEST_F(VeltoKeysTest, CaptureEndsWhenTheMainWindowGoes) {
  // As in the program, a closed window only hides.
  shell->set_window_event_hook([this](std::string_view label, platform::shell::WindowEvent& e) {
    on_window_event(app, label, e);
    e.prevent_close = true;
  });
  for (const char* label : {"main", "recording_overlay"}) {
    platform::shell::WindowSpec spec;
    spec.label = label;
    ASSERT_TRUE(shell->create_window(spec));
  }
  ASSERT_TRUE(velto_keys::init_shortcuts(app));
  log::Capture logs;
  // Unlike stop_velto_keys_recording, which resumes the shortcuts even when idle, closing the main
  // window without a capture must not call resume.
  shell->request_close("main");  // nothing running: nothing happens
  EXPECT_EQ(resumed.load(), 0);

  struct Case {
    const char* closed;
    bool ends;
  };
  // Both cases share one capture, so the order matters: the overlay, which must leave it running,
  // comes before the main window, which ends it.
  const Case cases[] = {{"recording_overlay", false}, {"main", true}};
  ASSERT_TRUE(start_velto_keys_recording(app, "transcribe"));
  auto& state = *app.try_state<VeltoKeysState>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closed);
    shell->request_close(c.closed);
    // Checked without polling: the capture must have ended and the shortcuts be resumed by the
    // time request_close returns.
    EXPECT_EQ(state.is_recording.load(), !c.ends);
    EXPECT_EQ(resumed.load(), c.ends ? 1 : 0);
  }
  EXPECT_TRUE(capture_keys->wait_destroyed());
  EXPECT_TRUE(logs.contains(log::Level::Info, "Key capture stopped: the main window was closed"));
}

TEST_F(VeltoKeysTest, CaptureNeedsTheVeltoKeysImplementation) {
  ASSERT_TRUE(velto_keys::init_shortcuts(app));
  // The manager and its state exist by now, so it is the setting, read at the time of the call,
  // that makes both commands fail.
  settings::update([](settings::AppSettings& s) {
    s.keyboard_implementation = KeyboardImplementation::ShellShortcuts;
  });
  const std::string text = "velto-keys is not the active keyboard implementation";
  EXPECT_EQ(start_velto_keys_recording(app, "transcribe").error(), text);
  EXPECT_EQ(stop_velto_keys_recording(app).error(), text);
  // The refusal comes before any side effect: start suspends nothing, and stop does not resume as
  // it would when merely idle.
  EXPECT_EQ(suspended.load(), 0);
  EXPECT_EQ(resumed.load(), 0);
}

}  // namespace
}  // namespace velto::shortcut
