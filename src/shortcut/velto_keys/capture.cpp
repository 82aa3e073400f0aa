/*
 * Runs key captures for the binding editor: a start suspends the shortcuts, opens a second
 * listener and hands a detached thread the job of emitting its events, until a stop, the time
 * limit, a dead listener or a closed main window ends it. The thread and the commands share
 * VeltoKeysState: the running flag, the listener under its mutex, and a generation number that
 * tells an old loop that a newer capture has taken over. A start that succeeds has to be followed
 * by a stop, because the stop is what resumes the shortcuts.
 */
#include <utility>

#include "ipc/records/records.hpp"
#include "logging/log.hpp"
#include "main_window/main_window.hpp"
#include "shortcut/velto_keys/velto_keys.hpp"

namespace velto::shortcut {

namespace {

constexpr std::string_view T = kVeltoKeysLogTarget;

// Gate of both commands. The setting is read at each call, so a state that is still in the shell
// after a switch to another implementation is refused too.
std::expected<std::shared_ptr<VeltoKeysState>, std::string> active_state(const AppHandle& app) {
  if (settings::get_settings().keyboard_implementation != KeyboardImplementation::VeltoKeys) {
    return std::unexpected(std::string("velto-keys is not the active keyboard implementation"));
  }
  auto state = app.try_state<VeltoKeysState>();
  if (!state) return std::unexpected(std::string("VeltoKeysState not initialized"));
  return state;
}

}  // namespace

namespace velto_keys {

std::string key_event_payload(const keys::KeyEvent& event) {
  using keys::Modifiers;
  ipc::KeyEventPayload p;
  // The order of this table is the order in the payload: an event with SHIFT and CTRL held gives
  // "ctrl", "shift".
  const std::pair<Modifiers, std::string_view> words[] = {
      {Modifiers::CTRL, "ctrl"}, {Modifiers::OPT, "alt"}, {Modifiers::SHIFT, "shift"},
      {Modifiers::CMD, "super"}, {Modifiers::FN, "fn"}};
  for (const auto& [flags, word] : words) {
    if (event.modifiers.contains(flags)) p.modifiers.emplace_back(word);
  }
  if (event.key) p.key = event.key->stored_name();
  p.is_key_down = event.is_key_down;
  // A modifier held alone still gets a text; with neither modifier nor key the field keeps its
  // default.
  if (!event.modifiers.empty() || event.key) p.hotkey_string = keys::Hotkey{event.modifiers, event.key}.to_text();
  return ipc::to_json(p);
}

// Holds the shell only weakly and locks it anew for each step, so a capture waiting for keys does
// not keep the application alive.
void run_recording_loop(std::weak_ptr<platform::shell::Shell> app,
                        std::shared_ptr<std::atomic<bool>> running, std::uint64_t generation) {
  std::shared_ptr<utils::Clock> clock;
  std::optional<utils::Clock::SteadyTime> deadline;
  while (running->load()) {
    std::shared_ptr<keys::KeyboardListener> listener;
    {
      auto shell = app.lock();
      if (!shell) break;
      auto state = AppHandle(shell).try_state<VeltoKeysState>();
      // The running flag is shared by successive captures, so a quick stop and start sets it to
      // true again before an old loop looks. The generation still differs then and ends that loop.
      if (!state || state->capture_generation.load() != generation) break;
      clock = state->clock;
      // Set on the first pass only, so key events do not extend the capture: after a key at 29 s
      // the next wait is 1 s, not 30.
      if (!deadline) deadline = clock->now() + kCaptureLimit;
      std::lock_guard<std::mutex> g(state->recording_listener_mu);
      listener = state->recording_listener;
    }
    if (!listener) break;
    // Time may pass the deadline while an event is being emitted; the wait is then zero instead of
    // negative.
    const auto left = *deadline - clock->now();
    auto event = listener->recv_timeout(left > utils::Clock::Duration::zero() ? left
                                                                               : utils::Clock::Duration::zero());
    if (event) {
      auto shell = app.lock();
      if (!shell) break;
      shell->emit("velto-keys-event", key_event_payload(*event));
      continue;
    }
    // A quiet wait goes on until the capture's time is up. Anything else (the
    // listener's hook thread has ended, as when its hooks could not be
    // installed) will not change by waiting again: the capture ends.
    const bool expired = clock->now() >= *deadline;
    if (event.error().kind == keys::VeltoKeysError::Kind::Timeout && !expired) continue;
    listener.reset();
    // Stopped meanwhile (the stop ends the listener too): nothing to end.
    if (!running->load()) break;
    if (auto shell = app.lock()) {
      AppHandle handle(shell);
      auto state = handle.try_state<VeltoKeysState>();
      // A capture started since belongs to its own loop.
      if (state && state->capture_generation.load() == generation) {
        // Both endings go through the ordinary stop, which also resumes the shortcuts; leaving the
        // loop alone would keep them suspended.
        if (expired)
          log::info(T, "Key capture stopped after {} s", kCaptureLimit.count());
        else
          log::warn(T, "Key capture stopped: {}", event.error().message());
        (void)stop_velto_keys_recording(handle);
      }
    }
    break;
  }
  log::debug(T, "Recording loop ended");
}

}  // namespace velto_keys

std::expected<void, std::string> start_velto_keys_recording(const AppHandle& app,
                                                            const std::string& binding_id) {
  auto state = active_state(app);
  if (!state) return std::unexpected(state.error());
  VeltoKeysState& s = **state;
  const VeltoKeysWiring& wiring = *s.wiring;
  wiring.suspend_all_shortcuts(app);
  // The capture that runs holds the shortcuts back until it is stopped.
  if (s.is_recording.load()) return std::unexpected(std::string("Already recording"));
  // Undoes the suspension when the listener cannot be created. The "Already recording" refusal
  // must not use it, as it would wake the shortcuts under a running capture.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    wiring.resume_all_shortcuts(app);
    return std::unexpected(std::move(text));
  };

  auto listener = keys::KeyboardListener::create(nullptr, wiring.make_host, s.clock);
  if (!listener) return fail("Failed to create keyboard listener: " + listener.error().message());
  {
    std::lock_guard<std::mutex> g(s.recording_listener_mu);
    // An old loop may still share the previous listener, so replacing the pointer alone would not
    // end it.
    if (s.recording_listener) s.recording_listener->stop();
    s.recording_listener = std::move(*listener);
  }
  {
    std::lock_guard<std::mutex> g(s.recording_binding_id_mu);
    s.recording_binding_id = binding_id;
  }
  // Flags and generation are set before the thread starts, because the loop tests them on its
  // first pass and would leave at once.
  s.is_recording.store(true);
  s.recording_loop_running->store(true);
  const std::uint64_t generation = ++s.capture_generation;
  std::thread(velto_keys::run_recording_loop, std::weak_ptr(app.shell_ptr()),
              s.recording_loop_running, generation)
      .detach();
  log::debug(T, "Started velto-keys recording mode");
  return {};
}

// Also called by the capture loop on its own thread, so it must never wait for that loop to
// finish.
std::expected<void, std::string> stop_velto_keys_recording(const AppHandle& app) {
  auto state = active_state(app);
  if (!state) return std::unexpected(state.error());
  VeltoKeysState& s = **state;
  // Cleared before the listener is stopped: a loop whose wait then fails reads the flag and leaves
  // without a second stop.
  s.is_recording.store(false);
  s.recording_loop_running->store(false);
  {
    std::lock_guard<std::mutex> g(s.recording_listener_mu);
    if (s.recording_listener) s.recording_listener->stop();
    s.recording_listener.reset();
  }
  {
    std::lock_guard<std::mutex> g(s.recording_binding_id_mu);
    s.recording_binding_id.reset();
  }
  log::debug(T, "Stopped velto-keys recording mode");
  s.wiring->resume_all_shortcuts(app);
  return {};
}

void on_window_event(const AppHandle& app, std::string_view label, const platform::shell::WindowEvent& event) {
  if (label != app::kMainWindowLabel || event.kind != platform::shell::WindowEvent::Kind::CloseRequested) return;
  auto state = app.try_state<VeltoKeysState>();
  // Without the is_recording test, closing the window with no capture running would still resume
  // the shortcuts.
  if (!state || !state->is_recording.load()) return;
  log::info(T, "Key capture stopped: the main window was closed");
  (void)stop_velto_keys_recording(app);
}

}  // namespace velto::shortcut
