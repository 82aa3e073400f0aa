// The hotkeys a listener keeps from other applications, shared between the
// hotkey manager (which adds and removes) and the listener's hook thread
// (which decides per event, and re-applies key grabs when the set changes).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "velto-keys/hotkey/hotkey.hpp"

namespace velto::keys {

class BlockingSet {
 public:
  void add(const Hotkey& hotkey);
  void remove(const Hotkey& hotkey);
  // True when some hotkey of the set matches the state and key.
  bool any_matches(Modifiers state, std::optional<Key> key) const;
  std::vector<Hotkey> snapshot() const;
  // Bumped by every change.
  std::uint64_t version() const;
  // Called (under the set's lock, so it must be quick) after every change;
  // an empty function unsubscribes.
  void set_on_change(std::function<void()> on_change);

 private:
  void changed_locked();

  mutable std::mutex mu_;
  std::unordered_set<Hotkey> hotkeys_;
  std::uint64_t version_{0};
  std::function<void()> on_change_;
};

}  // namespace velto::keys
