// A small StatusNotifier watcher for tests: owns org.kde.StatusNotifierWatcher
// on the session bus through a connection of its own, accepts
// RegisterStatusNotifierItem, and reads what a registered item exports
// (properties, and its menu over com.canonical.dbusmenu). Everything runs on
// the default main context; calls are asynchronous and waited for by
// iterating it, so an item living in the same process still answers.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velto::test {

struct DbusMenuNode {
  int id = 0;
  std::map<std::string, std::string> props;  // printed values ("label" unquoted)
  std::vector<DbusMenuNode> children;
};

// The entry labelled `label` in `node` or below it, or null.
const DbusMenuNode* find_menu_label(const DbusMenuNode& node, const std::string& label);

class StatusNotifierWatcher {
 public:
  // Connects to `bus_address` and owns the watcher name (bounded wait).
  static std::expected<std::unique_ptr<StatusNotifierWatcher>, std::string> start(const std::string& bus_address);
  ~StatusNotifierWatcher();

  struct Item {
    std::string sender;  // the item's unique bus name
    std::string path;    // its object path
  };
  const std::vector<Item>& items() const { return items_; }
  bool wait_for_item(std::chrono::milliseconds limit);

  // A property of the org.kde.StatusNotifierItem interface of `item`.
  std::expected<GVariant*, std::string> item_property(const Item& item, const std::string& name);
  std::expected<std::string, std::string> item_string(const Item& item, const std::string& name);
  // The item's whole menu layout.
  std::expected<DbusMenuNode, std::string> menu_layout(const Item& item);
  // Sends a dbusmenu event ("clicked") for the entry `id`.
  std::expected<void, std::string> menu_event(const Item& item, int id, const std::string& event);
  // Clicks the entry labelled `label` in the newest item's menu, as the
  // desktop's tray does when the user chooses it; waits (bounded by
  // `limit`) for the entry to appear. False when it did not.
  bool choose(const std::string& label, std::chrono::milliseconds limit);
  // Whether the newest item's menu holds an entry labelled `label` now.
  bool menu_has(const std::string& label);
  // Waits (bounded by `limit`, serving the default main context) until the
  // newest item's menu holds, or no longer holds, the entry `label`.
  bool wait_for_entry(const std::string& label, bool present, std::chrono::milliseconds limit);

  // A method call waited for on the default main context.
  std::expected<GVariant*, std::string> call(const std::string& dest, const std::string& path,
                                             const std::string& iface, const std::string& method,
                                             GVariant* params, std::chrono::milliseconds limit);

 private:
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer self);

  GDBusConnection* conn_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool acquired_ = false;
  bool lost_ = false;
  std::vector<Item> items_;
};

}  // namespace velto::test
