// KeyboardListener: one hook thread that sees every key and mouse-button
// event of the session and hands them to its owner as KeyEvents.
//
// With a blocking set, events that match one of its hotkeys are swallowed
// (kept from other applications); without one nothing is swallowed. The hook
// thread sleeps in the host until input, a session change, a blocking-set
// change or the listener's release wakes it (no periodic wake-ups). After
// unlock, reconnect or resume it re-reads the physical modifier keys and
// installs its hooks again (new ones first, then the old ones go); on lock
// it only re-reads the modifiers.
//
// Messages with no caller to return to (hook installation failures, re-arm,
// menu-mask failures) go to the standard error stream through the host.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <thread>

#include "utils/channel.hpp"
#include "utils/clock.hpp"
#include "velto-keys/hook/blocking_set.hpp"
#include "velto-keys/hook/host.hpp"
#include "velto-keys/hook/key_event.hpp"

namespace velto::keys {

class KeyboardListener {
 public:
  // Creates the host (the only failure), starts the hook thread and returns
  // without waiting for the hooks.
  static std::expected<std::unique_ptr<KeyboardListener>, VeltoKeysError> create(
      std::shared_ptr<BlockingSet> blocking, const HookHostFactory& make_host,
      std::shared_ptr<utils::Clock> clock = utils::real_clock_ptr());
  // Stops the hook thread and waits for it (hooks removed).
  ~KeyboardListener();
  KeyboardListener(const KeyboardListener&) = delete;
  KeyboardListener& operator=(const KeyboardListener&) = delete;

  // The next event; Timeout when none comes within `limit` (of the clock),
  // EventLoopNotRunning once the hook thread has ended and all is drained.
  std::expected<KeyEvent, VeltoKeysError> recv_timeout(utils::Clock::Duration limit);
  // The next event without waiting.
  std::optional<KeyEvent> try_recv();
  // Waits for the next event without a time limit (bounded internally);
  // nothing once the hook thread has ended and all is drained.
  std::optional<KeyEvent> recv();

  // Asks the hook thread to end without waiting for it. Any thread.
  void stop();

 private:
  KeyboardListener() = default;
  void run();

  std::unique_ptr<HookHost> host_;
  std::shared_ptr<BlockingSet> blocking_;
  std::shared_ptr<utils::Clock> clock_;
  std::shared_ptr<utils::Channel<KeyEvent>> events_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace velto::keys
