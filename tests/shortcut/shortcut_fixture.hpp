/*
 * Builds the surroundings a shortcut test runs in and lets the test script them and look at the
 * results. Setup places each fake in the shell's shared state, where the code under test reaches
 * it through the app handle, while the fixture keeps typed pointers to the same objects. Started
 * tasks are queued, not run, so a test decides when they happen; the hooks that report a change
 * append short texts to a list. One mutex guards both the queue and the list. The settings store
 * has to be set up first, because the last setup step writes to it.
 */
#pragma once
// A settings store in a temporary folder, a recording shell, the scripted
// global-shortcut service and hook manager, the coordinator's input channel
// and recording follow-up hooks, all placed in the shell's shared state.

#include <deque>
#include <fstream>
#include <sstream>

#include "actions/dictation.hpp"
#include "platform/input/shortcuts/fake/fake_shortcuts.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "settings/settings_fixture.hpp"
#include "shortcut/fake/fake_velto_keys.hpp"
#include "shortcut/registration_internal.hpp"
#include "shortcut/settings_commands.hpp"
#include "shortcut/shortcut.hpp"
#include "signal_handle/coordinator_seam.hpp"
#include "utils/clock.hpp"

namespace velto::shortcut::testing {

namespace ps = platform::input::shortcuts;

class ShortcutTest : public settings::testing::SettingsStoreTest {
 protected:
  void SetUp() override {
    SettingsStoreTest::SetUp();
    shell_ = std::make_shared<platform::shell::FakeShell>();
    app_ = AppHandle(shell_);
    app_.state().manage<ps::GlobalShortcutService>(installed_service());
    keys_ = std::make_shared<FakeVeltoKeys>();
    app_.state().manage<VeltoKeysPort>(keys_);
    coordinator_ = std::make_shared<coordinator::TranscriptionCoordinator>();
    app_.state().manage(coordinator_);
    // Copied into the hooks below, each copy holding the fixture's address, so the hooks must not
    // be called after the fixture is gone. It takes mu_ itself; calling it with mu_ held would
    // deadlock.
    auto note = [this](std::string s) {
      std::lock_guard<std::mutex> g(mu_);
      follow_ups_.push_back(std::move(s));
    };
    clock_ = std::make_shared<utils::VirtualClock>(utils::Clock::SystemTime(std::chrono::milliseconds(1700000000123)));
    // The lambdas read recording_, gpu_marked_ and updater_disabled_ when called, so a test can
    // change them after setup. Clearing the GPU mark returns its former value: with the mark set,
    // a first call gives true and a second gives false.
    hooks_ = std::make_shared<ShortcutHooks>(ShortcutHooks{
        .is_recording = [this] { return recording_.load(); },
        .set_window_theme = [note](std::string_view label, Theme t) -> std::expected<void, std::string> {
          note("theme " + std::string(label) + " " + std::string(json::wire_name(t)));
          return {};
        },
        .autostart = [note](bool on) -> std::expected<void, std::string> {
          note(on ? "autostart on" : "autostart off");
          return {};
        },
        .tray_sync = [note] { note("tray"); },
        .overlay_refresh = [note] { note("overlay"); },
        .words_upload = [note] { note("words upload"); },
        .set_debug_mode = [note](bool on) { note(on ? "debug on" : "debug off"); },
        .set_overlay_enabled = [note](bool on) { note(on ? "overlay enabled" : "overlay disabled"); },
        .mark_engine_settings_changed = [note] { note("engine settings changed"); },
        .clear_gpu_unavailable = [this] { return gpu_marked_.exchange(false); },
        .updater_disabled = [this] { return updater_disabled_; },
        .spawn =
            [this](std::function<void()> task) {
              std::lock_guard<std::mutex> g(mu_);
              tasks_.push_back(std::move(task));
            },
        .clock = clock_,
    });
    app_.state().manage(hooks_);
    actions::install_action_map(std::make_shared<actions::ActionMap>(nullptr));
    // The cancel-key state is reset without an app handle: it lives outside this fixture and would
    // otherwise carry over from the previous test.
    reset_cancel_state_for_tests();
    use_implementation(KeyboardImplementation::ShellShortcuts);
  }

  // The global-shortcut service placed in the shared state (the fake by default).
  virtual std::shared_ptr<ps::GlobalShortcutService> installed_service() {
    // service_ is filled in here alone. A derived fixture that overrides this without setting it
    // leaves service_ null, and tests using service_ would crash.
    service_ = std::make_shared<ps::FakeShortcutService>();
    return service_;
  }

  void TearDown() override {
    actions::install_action_map(nullptr);
    SettingsStoreTest::TearDown();
  }

  void use_implementation(KeyboardImplementation impl) {
    // Writes the setting and nothing else; no key is registered or released until a test calls the
    // shortcut code.
    settings::update([&](settings::AppSettings& s) { s.keyboard_implementation = impl; });
  }
  void set_binding(const std::string& id, const std::string& text) {
    settings::update([&](settings::AppSettings& s) { s.bindings[id].current_binding = text; });
  }
  std::string stored_binding(const std::string& id) { return settings::get_settings().bindings.at(id).current_binding; }

  // Inputs queued for the coordinator so far.
  std::vector<coordinator::Input> inputs() {
    // Drains the channel, so a second call returns just what arrived since the first.
    std::vector<coordinator::Input> out;
    while (auto in = coordinator_->channel().try_recv()) out.push_back(std::move(*in));
    return out;
  }
  // Runs the tasks started so far, in order.
  void run_tasks() {
    for (;;) {
      std::function<void()> t;
      {
        // The lock ends before the task runs. A task may therefore start another one, which needs
        // mu_, and the loop picks that one up too.
        std::lock_guard<std::mutex> g(mu_);
        if (tasks_.empty()) return;
        t = std::move(tasks_.front());
        tasks_.pop_front();
      }
      t();
    }
  }
  std::vector<std::string> follow_ups() {
    // Runs the shell's pending work before taking mu_, since that work may end in a hook that
    // locks mu_ itself.
    shell_->run_pending();
    std::lock_guard<std::mutex> g(mu_);
    return follow_ups_;
  }
  std::string store_text() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) out.push_back(e.name + " " + e.payload);
    return out;
  }

  std::shared_ptr<platform::shell::FakeShell> shell_;
  AppHandle app_;
  std::shared_ptr<ps::FakeShortcutService> service_;
  std::shared_ptr<FakeVeltoKeys> keys_;
  std::shared_ptr<coordinator::TranscriptionCoordinator> coordinator_;
  std::shared_ptr<ShortcutHooks> hooks_;
  std::shared_ptr<utils::VirtualClock> clock_;
  std::atomic<bool> recording_{false};
  std::atomic<bool> gpu_marked_{false};
  bool updater_disabled_ = false;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::string> follow_ups_;
};

}  // namespace velto::shortcut::testing
