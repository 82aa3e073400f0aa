// The application's adapter to the velto-keys hook library: used when the
// settings select the velto-keys keyboard implementation.
//
// init_shortcuts creates the HotkeyManager and a manager thread that owns it,
// registers the dictation bindings, and stores VeltoKeysState in the shell's
// state. The manager thread turns hotkey events into calls of the shortcut
// handler (on that thread) and serves register and unregister commands sent
// from other threads; a caller blocks on the command's reply. Hotkey events
// are always handled before queued commands. The thread sleeps until either
// arrives (no polling).
//
// Key capture for the binding editor (start/stop_velto_keys_recording) runs
// a second listener that swallows nothing and forwards every key event to the
// web interface as "velto-keys-event". A capture runs until the interface
// stops it, and ends by itself 30 s after it started, when its listener's
// hook thread ends, or when the main window is closed (on_window_event, fed
// the shell's window events), so keys are never forwarded unbounded.
//
// What the application wires in (the shortcut handler, suspend/resume of all
// shortcuts, the hook backing and the clock) comes from a VeltoKeysWiring
// placed in the shell's state before init_shortcuts; without one the X11
// backing and the real clock are used and the handler hooks do nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/shell/shell.hpp"
#include "settings/settings.hpp"
#include "utils/channel.hpp"
#include "utils/clock.hpp"
#include "velto-keys/hook/listener.hpp"
#include "velto-keys/manager/hotkey_manager.hpp"
#include "utils/inputs.hpp"

namespace velto::shortcut {

using platform::shell::AppHandle;

inline constexpr std::string_view kVeltoKeysLogTarget = "velto_app_lib::shortcut::velto_keys";
// A capture forwards keys for at most this long.
inline constexpr std::chrono::seconds kCaptureLimit{30};

struct VeltoKeysWiring {
  // handler::handle_shortcut_event(app, binding id, key string, pressed).
  utils::Required<std::function<void(const AppHandle&, const std::string&, const std::string&, bool)>>
      handle_shortcut_event;
  utils::Required<std::function<void(const AppHandle&)>> suspend_all_shortcuts;
  utils::Required<std::function<void(const AppHandle&)>> resume_all_shortcuts;
  // Empty: X11 on $DISPLAY.
  utils::Optional<keys::HookHostFactory> make_host;
  // Empty: the real clock.
  utils::Optional<std::shared_ptr<utils::Clock>> clock;

  utils::InputStates inputs() const {
    return {utils::input("handle_shortcut_event", handle_shortcut_event),
            utils::input("suspend_all_shortcuts", suspend_all_shortcuts),
            utils::input("resume_all_shortcuts", resume_all_shortcuts), utils::input("make_host", make_host),
            utils::input("clock", clock)};
  }
};

namespace velto_keys {

using Reply = std::expected<void, std::string>;

// Answers a command once; an unanswered command closes its reply channel
// when it goes, so the waiter learns that nobody will answer.
class Responder {
 public:
  explicit Responder(std::shared_ptr<utils::Channel<Reply>> channel) : channel_(std::move(channel)) {}
  ~Responder() { channel_->close(); }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  void answer(Reply reply) {
    channel_->send(std::move(reply));
    channel_->close();
  }

 private:
  std::shared_ptr<utils::Channel<Reply>> channel_;
};

struct ManagerCommand {
  enum class Kind { Register, Unregister, Shutdown, HotkeyEvent };
  Kind kind{Kind::Shutdown};
  std::string binding_id;
  std::string key_string;
  std::shared_ptr<Responder> reply;  // Register and Unregister
};

}  // namespace velto_keys

class VeltoKeysState {
 public:
  VeltoKeysState() = default;
  // Stops (see stop()).
  ~VeltoKeysState();
  // Clears the capture flags, stops the manager thread (which closes its
  // hook and display connection) and waits for it. Later calls do nothing.
  void stop();
  VeltoKeysState(const VeltoKeysState&) = delete;
  VeltoKeysState& operator=(const VeltoKeysState&) = delete;

  std::shared_ptr<std::atomic<bool>> recording_loop_running =
      std::make_shared<std::atomic<bool>>(false);
  std::mutex command_sender_mu;
  std::shared_ptr<utils::Channel<velto_keys::ManagerCommand>> command_sender;
  std::mutex manager_thread_mu;
  std::thread manager_thread;
  std::mutex recording_listener_mu;
  std::shared_ptr<keys::KeyboardListener> recording_listener;
  std::mutex recording_binding_id_mu;
  std::optional<std::string> recording_binding_id;
  std::atomic<bool> is_recording{false};

  // Capture generation: a capture loop ends when a newer capture started.
  std::atomic<std::uint64_t> capture_generation{0};
  std::shared_ptr<VeltoKeysWiring> wiring;
  std::shared_ptr<utils::Clock> clock;
};

namespace velto_keys {

// Creates the manager and its thread, registers the bindings, stores the
// state. Error: "Failed to create HotkeyManager: {}".
std::expected<void, std::string> init_shortcuts(const AppHandle& app);
std::expected<void, std::string> send_register_command(VeltoKeysState& state,
                                                       const settings::ShortcutBinding& binding);
std::expected<void, std::string> send_unregister_command(const AppHandle& app,
                                                         settings::ShortcutBinding binding);

// Thread bodies (started by init_shortcuts and start_velto_keys_recording).
void run_manager_thread(std::weak_ptr<platform::shell::Shell> app,
                        std::shared_ptr<utils::Channel<ManagerCommand>> commands,
                        std::unique_ptr<keys::HotkeyManager> manager,
                        std::shared_ptr<VeltoKeysWiring> wiring);
void run_recording_loop(std::weak_ptr<platform::shell::Shell> app,
                        std::shared_ptr<std::atomic<bool>> running, std::uint64_t generation);

// The "velto-keys-event" payload of one key event.
std::string key_event_payload(const keys::KeyEvent& event);

}  // namespace velto_keys

// Bodies of the commands start_velto_keys_recording ({"bindingId"}) and
// stop_velto_keys_recording (no argument); reply null on success. A start
// suspends every shortcut; while a capture runs it answers "Already
// recording" and the shortcuts stay suspended until the stop, which always
// resumes them.
std::expected<void, std::string> start_velto_keys_recording(const AppHandle& app,
                                                            const std::string& binding_id);
std::expected<void, std::string> stop_velto_keys_recording(const AppHandle& app);
// For the shell's window-event hook (main thread): a close request of the
// main window ends a running capture. Other events and windows change
// nothing.
void on_window_event(const AppHandle& app, std::string_view label, const platform::shell::WindowEvent& event);

}  // namespace velto::shortcut
