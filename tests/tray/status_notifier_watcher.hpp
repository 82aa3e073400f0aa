// A small StatusNotifier watcher for tests: owns org.kde.StatusNotifierWatcher
// on the session bus through a connection of its own, accepts
// RegisterStatusNotifierItem, and reads what a registered item exports
// (properties, and its menu over com.canonical.dbusmenu). The watcher's own
// name is served by a thread of its own, so that it answers an item at any
// time, as a desktop's does, whatever the test is doing; an item that gets
// no answer in time gives up its tray. The calls the test makes are
// asynchronous and waited for by iterating the default main context, so an
// item living in the test's process still answers them.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
  // The registrations so far, oldest first (a copy: the watcher's thread
  // adds to them).
  std::vector<Item> items() const;
  bool wait_for_item(std::chrono::milliseconds limit);

  // A property of the org.kde.StatusNotifierItem interface of `item`.
  std::expected<GVariant*, std::string> item_property(const Item& item, const std::string& name);
  std::expected<std::string, std::string> item_string(const Item& item, const std::string& name);
  // The item's whole menu layout.
  std::expected<DbusMenuNode, std::string> menu_layout(const Item& item);
  // Sends a dbusmenu event ("clicked") for the entry `id` with "Event", and
  // waits (bounded by `limit`) for its answer.
  std::expected<void, std::string> menu_event(const Item& item, int id, const std::string& event,
                                              std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The same event as a group of one with "EventGroup"; an id the menu
  // does not know is an error.
  std::expected<void, std::string> menu_event_group(const Item& item, int id, const std::string& event,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether the program behind `item` is still on the bus (its unique name
  // has an owner).
  bool on_bus(const Item& item);
  // Clicks the entry labelled `label` in the newest item's menu, as the
  // desktop's tray does when the user chooses it; waits (bounded by
  // `limit`) for the entry to appear. False when it did not.
  bool choose(const std::string& label, std::chrono::milliseconds limit);
  // Chooses "Quit" as `choose` does. A program that took the click may be
  // gone before its answer reached the tray: a click sent after which the
  // program has left the bus counts as taken. (Whether it ended well is the
  // caller's to wait for.)
  bool quit(std::chrono::milliseconds limit);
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
  bool choose_entry(const std::string& label, std::chrono::milliseconds limit, bool ends_program);
  // Connects, exports the watcher and asks for its name, on the context
  // that is the calling thread's default.
  std::expected<void, std::string> serve(const std::string& bus_address);
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer self);

  GDBusConnection* conn_ = nullptr;
  GMainContext* context_ = nullptr;  // the watcher thread's
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  guint registration_ = 0;
  guint owner_ = 0;
  std::atomic<bool> acquired_{false};
  std::atomic<bool> lost_{false};
  mutable std::mutex mu_;
  std::vector<Item> items_;
};

}  // namespace velto::test
