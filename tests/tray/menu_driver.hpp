// Reading and choosing entries of a tray item's menu the way a desktop's tray
// does, through the test's StatusNotifier watcher. The watcher's calls are
// answered on the default main context, so every wait here iterates it.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tray/status_notifier_watcher.hpp"

namespace velto::test {

// Polls `done` while serving the default main context, until it holds or
// `bound` has passed.
inline bool eventually_serving(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    for (int i = 0; i < 20 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

inline const DbusMenuNode* find_label(const DbusMenuNode& node, const std::string& label) {
  if (auto it = node.props.find("label"); it != node.props.end() && it->second == label) return &node;
  for (const auto& c : node.children)
    if (auto* f = find_label(c, label)) return f;
  return nullptr;
}

class TrayMenu {
 public:
  explicit TrayMenu(StatusNotifierWatcher& watcher) : watcher_(watcher) {}

  // The newest registration of the item. A copy: the list grows while a
  // call waits, when the item registers again.
  std::optional<StatusNotifierWatcher::Item> item() const {
    if (watcher_.items().empty()) return std::nullopt;
    return watcher_.items().back();
  }
  std::optional<DbusMenuNode> layout() const {
    auto it = item();
    if (!it) return std::nullopt;
    auto m = watcher_.menu_layout(*it);
    if (!m) return std::nullopt;
    return *m;
  }
  bool has(const std::string& label) const {
    auto m = layout();
    return m && find_label(*m, label) != nullptr;
  }
  // Chooses the entry with `label` (waiting up to 20 s for it to appear).
  bool choose(const std::string& label) {
    std::optional<int> id;
    eventually_serving(
        [&] {
          auto m = layout();
          if (m)
            if (auto* n = find_label(*m, label)) id = n->id;
          return id.has_value();
        },
        std::chrono::seconds(20));
    if (!id) return false;
    auto it = item();
    return it && watcher_.menu_event(*it, *id, "clicked").has_value();
  }

 private:
  StatusNotifierWatcher& watcher_;
};

}  // namespace velto::test
