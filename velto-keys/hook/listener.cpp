/*
 * Runs a hook thread around a HookHost and passes its events to the owner through a channel.
 * create() builds the host on the caller's thread; run() then installs the hooks, applies the
 * blocking set when its version moves, and sleeps in pump(). Closing the channel at the end of
 * run() tells receivers that nothing more will come.
 */
#include "velto-keys/hook/listener.hpp"

#include <string>
#include <utility>

#include "velto-keys/hook/hook_state.hpp"

namespace velto::keys {

std::expected<std::unique_ptr<KeyboardListener>, VeltoKeysError> KeyboardListener::create(
    std::shared_ptr<BlockingSet> blocking, const HookHostFactory& make_host,
    std::shared_ptr<utils::Clock> clock) {
  auto host = make_host();
  if (!host) return std::unexpected(std::move(host.error()));
  std::unique_ptr<KeyboardListener> listener(new KeyboardListener());
  listener->host_ = std::move(*host);
  listener->blocking_ = std::move(blocking);
  listener->clock_ = std::move(clock);
  listener->events_ = std::make_shared<utils::Channel<KeyEvent>>();
  if (listener->blocking_) {
    HookHost* h = listener->host_.get();
    listener->blocking_->set_on_change([h] { h->wake(); });
  }
  // Started last, because run() reads the members set above without a lock. The raw pointer stays
  // valid since the destructor joins the thread.
  listener->thread_ = std::thread([l = listener.get()] { l->run(); });
  return listener;
}

KeyboardListener::~KeyboardListener() {
  // Unsubscribing comes first: it takes the set's lock, so once it returns no callback can still
  // be using the raw host pointer.
  if (blocking_) blocking_->set_on_change({});
  stop();
  if (thread_.joinable()) thread_.join();
}

void KeyboardListener::stop() {
  // Cleared before the wake; otherwise the thread could wake, still see true and go back to sleep
  // in pump().
  running_.store(false);
  host_->wake();
}

std::expected<KeyEvent, VeltoKeysError> KeyboardListener::recv_timeout(
    utils::Clock::Duration limit) {
  KeyEvent event;
  switch (events_->recv_until(*clock_, clock_->now() + limit, event)) {
    case utils::Channel<KeyEvent>::Recv::Item: return event;
    case utils::Channel<KeyEvent>::Recv::Closed:
      return std::unexpected(VeltoKeysError::of(VeltoKeysError::Kind::EventLoopNotRunning));
    case utils::Channel<KeyEvent>::Recv::Timeout: break;
  }
  return std::unexpected(VeltoKeysError::of(VeltoKeysError::Kind::Timeout));
}

std::optional<KeyEvent> KeyboardListener::try_recv() { return events_->try_recv(); }

std::optional<KeyEvent> KeyboardListener::recv() { return events_->recv(); }

void KeyboardListener::run() {
  HookHost& host = *host_;
  HookState state(host, events_, blocking_);

  auto keyboard = host.install(HookKind::Keyboard, state);
  if (!keyboard) {
    host.write_error_line("Failed to install keyboard hook: " + keyboard.error());
    events_->close();
    return;
  }
  auto mouse = host.install(HookKind::Mouse, state);
  if (!mouse) {
    host.write_error_line("Failed to install mouse hook: " + mouse.error());
    host.remove(*keyboard);
    events_->close();
    return;
  }
  HookHost::Handle kb = *keyboard, ms = *mouse;
  const bool watcher = host.open_watcher();

  std::optional<std::uint64_t> applied_version;
  while (running_.load()) {
    if (blocking_) {
      // The version is read before the snapshot, so a change in between costs one extra apply and
      // is not lost: read 4, a change makes it 5, and the next pass applies again. The empty
      // optional forces a first apply even at version 0.
      const std::uint64_t v = blocking_->version();
      if (applied_version != v) {
        applied_version = v;
        host.apply_blocking(blocking_->snapshot());
      }
    }
    const std::vector<SessionChange> changes = host.pump();
    bool resync = false, rearm = false;
    for (SessionChange c : changes) {
      resync = true;
      if (c != SessionChange::Lock) rearm = true;
    }
    if (resync) {
      // Must come before resync(), which skips swallowed modifiers and would leave a stale one
      // held.
      state.clear_consumed();
      state.resync();
    }
    if (rearm) {
      auto new_kb = host.install(HookKind::Keyboard, state);
      // Starts as an error, so a failed keyboard install also counts as a failed pair and the old
      // hooks stay in use.
      std::expected<HookHost::Handle, std::string> new_ms = std::unexpected(std::string());
      if (new_kb) {
        new_ms = host.install(HookKind::Mouse, state);
        if (!new_ms) host.remove(*new_kb);
      }
      if (new_kb && new_ms) {
        host.remove(kb);
        host.remove(ms);
        kb = *new_kb;
        ms = *new_ms;
        host.write_error_line("velto-keys: re-armed hooks after session/power change");
      } else {
        host.write_error_line("velto-keys: failed to re-install hooks after session/power change");
      }
    }
  }

  if (watcher) host.close_watcher();
  host.remove(kb);
  host.remove(ms);
  events_->close();
}

}  // namespace velto::keys
