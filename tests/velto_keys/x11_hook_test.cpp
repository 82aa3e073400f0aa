// The X11 hook on a private desktop: what the manager reports for XTest input
// and what a focused GTK window still receives.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "velto-keys/backend/x11/x11_host.hpp"
#include "velto-keys/hook/listener.hpp"
#include "velto-keys/manager/hotkey_manager.hpp"

// x11_input.cpp
bool fake_keycodes(const std::string& display, std::initializer_list<std::pair<unsigned, bool>> keys);

namespace velto::keys {
namespace {

using namespace std::chrono_literals;

// Standard error goes to a file while alive, so that a test can read what
// another thread writes there as it happens.
class StderrToFile {
 public:
  explicit StderrToFile(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string text() const {
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

class X11HookTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = test::DesktopSession::start();
    ASSERT_TRUE(d) << d.error();
    desktop = d->release();
    desktop->apply_to_environment();
  }
  static void TearDownTestSuite() {
    delete desktop;
    desktop = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(desktop, nullptr);
    auto m = HotkeyManager::create(x11::factory(desktop->display()));
    ASSERT_TRUE(m) << m.error().message();
    manager = std::move(*m);
    sentinel = *manager->register_hotkey(*Hotkey::parse("f12"));
    wait_manager_ready();
  }

  // Returns once the manager's hooks are in (a new manager's hook thread
  // starts them on its own; a key pressed before is never seen): a marker
  // hotkey, F11, is pressed until its release arrives, then unregistered.
  // Its events still queued then are left out of `events()`.
  void wait_manager_ready() {
    marker = *manager->register_hotkey(*Hotkey::parse("f11"));
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
      xdo({"key", "F11"});
      const auto until = std::chrono::steady_clock::now() + 500ms;
      while (!seen && std::chrono::steady_clock::now() < until) {
        if (auto e = manager->try_recv())
          seen = e->id == marker && e->state == HotkeyState::Released;
        else
          std::this_thread::sleep_for(2ms);
      }
    }
    ASSERT_TRUE(seen) << "the manager's hooks saw no key";
    ASSERT_TRUE(manager->unregister(marker));
  }

  // Presses or releases exact keycodes through XTest (xdotool adds the first
  // keycode of a modifier's group to every modifier key it presses).
  void keycodes(std::initializer_list<std::pair<unsigned, bool>> keys) {
    ASSERT_TRUE(fake_keycodes(desktop->display(), keys));
  }
  static constexpr unsigned kControlL = 37, kControlR = 105, kB = 56, kA = 38;

  void xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto r = desktop->run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Hotkey events up to a press and release of the sentinel F12; done twice
  // the first time so that the hook thread has applied every registration.
  std::vector<HotkeyEvent> events() {
    std::vector<HotkeyEvent> out;
    for (int round = 0; round < 2; ++round) {
      xdo({"key", "F12"});
      const auto until = std::chrono::steady_clock::now() + 10s;
      bool done = false;
      while (!done && std::chrono::steady_clock::now() < until) {
        auto e = manager->try_recv();
        if (!e) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        if (e->id == sentinel) done = e->state == HotkeyState::Released;
        else if (e->id != marker) out.push_back(*e);
      }
      EXPECT_TRUE(done) << "the sentinel key was not seen";
    }
    return out;
  }

  // Returns once the listener reports keys (its hooks are in), with nothing
  // left queued.
  void wait_ready(KeyboardListener& listener) {
    bool ready = false;
    for (int i = 0; i < 20 && !ready; ++i) {
      xdo({"key", "F12"});
      ready = listener.recv_timeout(500ms).has_value();
    }
    ASSERT_TRUE(ready);
    // A key not pressed before marks the end of the readiness presses: X
    // delivers in order, so everything of theirs comes before its release.
    xdo({"key", "F11"});
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool marked = false;
    while (!marked && std::chrono::steady_clock::now() < until) {
      auto e = listener.recv_timeout(500ms);
      marked = e && e->key == Key::F11 && !e->is_key_down;
    }
    ASSERT_TRUE(marked) << "the marker key was not seen";
  }

  // Starts the probe window and focuses it; returns its log path.
  std::string open_probe() {
    const std::string log = (desktop->runtime_dir() / "probe.log").string();
    std::remove(log.c_str());
    probe = desktop->spawn({VELTO_BINARY_DIR "/tests/velto_keys/key_probe_window", log});
    EXPECT_GT(probe, 0);
    xdo({"search", "--sync", "--name", "velto-keys-probe", "windowactivate", "--sync"});
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (read_file(log).find("focus") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return log;
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void TearDown() override {
    manager.reset();
    if (probe > 0) desktop->stop(probe);
  }

  static test::DesktopSession* desktop;
  std::unique_ptr<HotkeyManager> manager;
  HotkeyId sentinel;
  HotkeyId marker;
  int probe = -1;
};

test::DesktopSession* X11HookTest::desktop = nullptr;

TEST_F(X11HookTest, ListenerReportsInjectedKeys) {
  manager.reset();
  auto listener = KeyboardListener::create(nullptr, x11::factory(desktop->display()));
  ASSERT_TRUE(listener);
  wait_ready(**listener);
  keycodes({{kControlR, true}, {kB, true}, {kB, false}, {kControlR, false}});
  std::vector<KeyEvent> got;
  while (got.size() < 4) {
    auto e = (*listener)->recv_timeout(10s);
    ASSERT_TRUE(e) << e.error().message();
    got.push_back(*e);
  }
  // Each carries the server's time of its key, in order; the latest any
  // listener saw is the last one.
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NE(got[i].time, 0u) << i;
    if (i > 0) {
      EXPECT_FALSE(input_time_after(got[i - 1].time, got[i].time)) << i;
    }
  }
  EXPECT_EQ(latest_input_time(), got.back().time);
  for (auto& e : got) e.time = 0;
  using M = Modifiers;
  const std::vector<KeyEvent> want = {
      {M::CTRL_RIGHT, M::CTRL_RIGHT, true, std::nullopt},
      {std::nullopt, M::CTRL_RIGHT, true, Key::B},
      {std::nullopt, M::CTRL_RIGHT, false, Key::B},
      {M::CTRL_RIGHT, M::NONE, false, std::nullopt},
  };
  EXPECT_EQ(got, want);
}

TEST_F(X11HookTest, HeldCtrlSpaceGivesOnePressAndReleaseAndNoSpace) {
  const std::string log = open_probe();
  const HotkeyId id = *manager->register_hotkey(*Hotkey::parse("ctrl+space"));
  ASSERT_TRUE(events().empty());
  // Repeated key-downs stand for auto-repeat.
  xdo({"keydown", "Control_L", "keydown", "space", "keydown", "space", "keydown", "space",
       "keyup", "space", "keyup", "Control_L", "key", "x"});
  EXPECT_EQ(events(), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed},
                                                {id, HotkeyState::Released}}));
  const std::string seen = read_file(log);
  EXPECT_NE(seen.find("key x"), std::string::npos) << seen;
  EXPECT_NE(seen.find("key Control_L"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("key space"), std::string::npos) << seen;
  // Unregistered, the chord reaches the window again.
  ASSERT_TRUE(manager->unregister(id));
  events();
  xdo({"key", "ctrl+space"});
  events();
  EXPECT_NE(read_file(log).find("key space"), std::string::npos);
}

TEST_F(X11HookTest, SideSpecificChordFiresOnlyForItsSide) {
  const HotkeyId id = *manager->register_hotkey(*Hotkey::parse("ctrl_right+a"));
  keycodes({{kControlL, true}, {kA, true}, {kA, false}, {kControlL, false}});
  EXPECT_TRUE(events().empty());
  keycodes({{kControlR, true}, {kA, true}, {kA, false}, {kControlR, false}});
  EXPECT_EQ(events(), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed},
                                                {id, HotkeyState::Released}}));
}

TEST_F(X11HookTest, MouseButtonBindingFiresAndIsKeptFromTheWindow) {
  const std::string log = open_probe();
  const HotkeyId id = *manager->register_hotkey(*Hotkey::parse("mousemiddle"));
  events();
  xdo({"search", "--name", "velto-keys-probe", "mousemove", "--window", "%1", "100", "100"});
  xdo({"click", "2"});
  EXPECT_EQ(events(), (std::vector<HotkeyEvent>{{id, HotkeyState::Pressed},
                                                {id, HotkeyState::Released}}));
  xdo({"click", "3"});
  events();
  const std::string seen = read_file(log);
  EXPECT_NE(seen.find("button 3"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("button 2"), std::string::npos) << seen;
}

TEST_F(X11HookTest, ScreensaverUnlockReArmsTheHooks) {
  manager.reset();
  auto listener = KeyboardListener::create(nullptr, x11::factory(desktop->display()));
  ASSERT_TRUE(listener);
  wait_ready(**listener);

  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      desktop->bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(owned, nullptr);
  g_variant_unref(owned);

  // A modifier goes down unseen by the stream's start, then the screen locks
  // and unlocks; the unlock re-arms the hooks (the hook thread says so on
  // standard error), and keys pressed after that still arrive.
  StderrToFile err(desktop->runtime_dir() / "hook-stderr.log");
  for (gboolean active : {gboolean{TRUE}, gboolean{FALSE}}) {
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/ScreenSaver",
                                  "org.freedesktop.ScreenSaver", "ActiveChanged",
                                  g_variant_new("(b)", active), nullptr);
  }
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  const std::string rearmed = "velto-keys: re-armed hooks after session/power change";
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (err.text().find(rearmed) == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(err.text().find(rearmed), std::string::npos) << err.text();
  xdo({"key", "b"});
  auto e = (*listener)->recv_timeout(10s);
  listener->reset();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->key, Key::B);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

TEST_F(X11HookTest, NoDisplayIsAPlatformError) {
  auto m = HotkeyManager::create(x11::factory(":4999"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "Platform error: cannot open X display ':4999'");
}

}  // namespace
}  // namespace velto::keys
