/*
 * Holds hotkeys behind one mutex; each add or remove bumps a version, even when the set stays the
 * same, and runs the callback before unlocking. Readers compare versions or take a copy.
 */
#include "velto-keys/hook/blocking_set.hpp"

namespace velto::keys {

void BlockingSet::add(const Hotkey& hotkey) {
  std::lock_guard<std::mutex> g(mu_);
  hotkeys_.insert(hotkey);
  changed_locked();
}

void BlockingSet::remove(const Hotkey& hotkey) {
  std::lock_guard<std::mutex> g(mu_);
  hotkeys_.erase(hotkey);
  changed_locked();
}

bool BlockingSet::any_matches(Modifiers state, std::optional<Key> key) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const Hotkey& h : hotkeys_) {
    if (h.matches(state, key)) return true;
  }
  return false;
}

std::vector<Hotkey> BlockingSet::snapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  return {hotkeys_.begin(), hotkeys_.end()};
}

std::uint64_t BlockingSet::version() const {
  std::lock_guard<std::mutex> g(mu_);
  return version_;
}

void BlockingSet::set_on_change(std::function<void()> on_change) {
  std::lock_guard<std::mutex> g(mu_);
  on_change_ = std::move(on_change);
}

// Runs with mu_ held, and mu_ is not recursive: a callback that calls back into this set would
// deadlock.
void BlockingSet::changed_locked() {
  ++version_;
  if (on_change_) on_change_();
}

}  // namespace velto::keys
