// Key capture on a private desktop: XTest keys become "velto-keys-event"
// payloads, and an unreachable display is reported by start-up.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/desktop_session.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "settings/settings_fixture.hpp"
#include "shortcut/velto_keys/velto_keys.hpp"
#include "velto-keys/backend/x11/x11_host.hpp"
#include "velto_keys/eventually.hpp"

// tests/velto_keys/x11_input.cpp
bool fake_keycodes(const std::string& display, std::initializer_list<std::pair<unsigned, bool>> keys);

namespace velto::shortcut {
namespace {

using velto::keys::test::eventually;

class CaptureX11Test : public settings::testing::SettingsStoreTest {
 protected:
  void SetUp() override {
    SettingsStoreTest::SetUp();
    shell = std::make_shared<platform::shell::FakeShell>();
    app = AppHandle(shell);
  }
  void TearDown() override {
    shell.reset();
    app = AppHandle();
    SettingsStoreTest::TearDown();
  }

  std::vector<std::string> emitted() {
    std::vector<std::string> out;
    for (const auto& e : shell->events()) {
      if (e.name == "velto-keys-event") out.push_back(e.payload);
    }
    return out;
  }

  std::shared_ptr<platform::shell::FakeShell> shell;
  AppHandle app;
};

// The program's wiring on `hooks`, with nothing behind the key events.
VeltoKeysWiring wiring(keys::HookHostFactory hooks) {
  return VeltoKeysWiring{.handle_shortcut_event = [](const AppHandle&, const std::string&, const std::string&, bool) {},
                         .suspend_all_shortcuts = [](const AppHandle&) {},
                         .resume_all_shortcuts = [](const AppHandle&) {},
                         .make_host = std::move(hooks)};
}

TEST_F(CaptureX11Test, ControlLeftThenAEmitTwoPayloads) {
  auto desktop = test::DesktopSession::start({.window_manager = false});
  ASSERT_TRUE(desktop) << desktop.error();
  app.state().manage<VeltoKeysWiring>(wiring(keys::x11::factory((*desktop)->display())));
  ASSERT_TRUE(velto_keys::init_shortcuts(app));
  ASSERT_TRUE(start_velto_keys_recording(app, "transcribe"));
  // Ready once a key comes through; then only what follows counts.
  bool ready = false;
  for (int i = 0; i < 20 && !ready; ++i) {
    fake_keycodes((*desktop)->display(), {{96, true}, {96, false}});  // F12
    ready = eventually([&] { return emitted().size() >= 2; });
  }
  ASSERT_TRUE(ready);
  // A key not pressed before marks the end of the readiness presses: X
  // delivers in order, so everything of theirs comes before its release.
  ASSERT_TRUE(fake_keycodes((*desktop)->display(), {{95, true}, {95, false}}));  // F11
  const auto marker = [](const std::string& p) {
    return p.find("\"key\":\"f11\"") != std::string::npos && p.find("\"is_key_down\":false") != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] {
    const auto all = emitted();
    return std::find_if(all.begin(), all.end(), marker) != all.end();
  }));
  std::size_t before = 0;
  {
    const auto all = emitted();
    before = static_cast<std::size_t>(std::find_if(all.begin(), all.end(), marker) - all.begin()) + 1;
  }
  // Control_L, a, released in the same request: the server has no time to
  // repeat the held a, so the first two payloads are the two presses.
  ASSERT_TRUE(fake_keycodes((*desktop)->display(), {{37, true}, {38, true}, {38, false}, {37, false}}));
  ASSERT_TRUE(eventually([&] { return emitted().size() >= before + 2; }));
  const auto all = emitted();
  const std::vector<std::string> got(all.begin() + static_cast<long>(before),
                                     all.begin() + static_cast<long>(before) + 2);
  const std::vector<std::string> want = {
      R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"ctrl_left"})",
      R"({"modifiers":[],"key":"a","is_key_down":true,"hotkey_string":"ctrl_left+a"})"};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(stop_velto_keys_recording(app));
  // The hook's connections go before the display does.
  shell.reset();
  app = AppHandle();
}

TEST_F(CaptureX11Test, UnreachableDisplayFailsStartUp) {
  app.state().manage<VeltoKeysWiring>(wiring(keys::x11::factory(":4999")));
  auto r = velto_keys::init_shortcuts(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create HotkeyManager: Platform error: cannot open X display ':4999'");
  EXPECT_FALSE(app.try_state<VeltoKeysState>());
}

}  // namespace
}  // namespace velto::shortcut
