/*
 * Plays the desktop's side of the StatusNotifier protocol on a bus: it accepts tray items and then
 * reads and clicks their menus over D-Bus. Incoming registrations and property reads are served by
 * a private main loop on its own thread, which appends to the list of items under a mutex.
 * Outgoing calls start on the test's thread and wait by iterating the main context there. A choice
 * by label takes the newest item, asks for its Menu path, fetches the layout, finds the entry's id
 * and sends a click. start() must succeed before the rest is used.
 */
#include "tray/status_notifier_watcher.hpp"

#include <cstdio>
#include <optional>

#include "desktop/main_loop.hpp"

namespace velto::test {
namespace {

// serve() exports the first interface of this description. GDBus checks incoming arguments against
// it, which is what lets on_method unpack a single string for either method.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Strings and object paths are returned bare, because g_variant_print would put quotes around
// them: a label must come out as Quit, not 'Quit', to match a search. Other types use their
// printed form, such as false or 1.
std::string printed(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) return g_variant_get_string(v, nullptr);
  gchar* s = g_variant_print(v, FALSE);
  std::string out = s;
  g_free(s);
  return out;
}

// Copies one (id, properties, children) tuple and its whole subtree into plain C++ values, so the
// result does not depend on the reply it was read from. The caller keeps its own reference to
// node.
DbusMenuNode parse_node(GVariant* node) {
  DbusMenuNode out;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The @ formats hand over props and children as whole values with references of their own,
  // released at the end.
  g_variant_get(node, "(i@a{sv}@av)", &out.id, &props, &children);
  GVariantIter it;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&it, props);
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    // key is borrowed from props and gets copied into the map; value is a new reference on each
    // round and has to be released.
    out.props[key] = printed(value);
    g_variant_unref(value);
  }
  g_variant_iter_init(&it, children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(&it, "v", &child)) {
    // Each child is boxed in a variant; unpacking with "v" yields the inner tuple, which has the
    // same shape as node.
    out.children.push_back(parse_node(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

}  // namespace

std::expected<std::unique_ptr<StatusNotifierWatcher>, std::string> StatusNotifierWatcher::start(
    const std::string& bus_address) {
  std::unique_ptr<StatusNotifierWatcher> w(new StatusNotifierWatcher());
  // The exported object and the name's callbacks belong to the context that
  // is the thread's default when they are set up: the watcher thread's.
  w->context_ = g_main_context_new();
  w->loop_ = g_main_loop_new(w->context_, FALSE);
  g_main_context_push_thread_default(w->context_);
  auto served = w->serve(bus_address);
  // Pushing a context also acquires it, and one thread at a time can own it. It is given back here
  // before the new thread pushes it.
  g_main_context_pop_thread_default(w->context_);
  // The thread starts even if serve() failed. The error is returned just below, and the destructor
  // of w then stops the thread and releases whatever had been set up.
  w->thread_ = std::thread([loop = w->loop_, context = w->context_] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  if (!served) return std::unexpected(served.error());
  auto* raw = w.get();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Both flags are set by callbacks on the watcher's thread. lost_ ends the wait early when the
  // name cannot be had; otherwise it gives up after 5 seconds.
  while (!raw->acquired_ && !raw->lost_ && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!w->acquired_) return std::unexpected(std::string("cannot own org.kde.StatusNotifierWatcher"));
  return w;
}

// Connects, exports the object and then asks for the name, in that order: a program that sees the
// name appear can call the object straight away. On failure the members already set are left for
// the destructor.
std::expected<void, std::string> StatusNotifierWatcher::serve(const std::string& bus_address) {
  GError* error = nullptr;
  // A connection of its own instead of the process's shared one, so the destructor can close it
  // without cutting off other users. The message bus flag makes it register with the bus, which
  // owning a name requires.
  conn_ = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!conn_) {
    std::string msg = error->message;
    g_error_free(error);
    return std::unexpected("cannot connect to the session bus: " + msg);
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // There is no setter because the description declares its properties as read only.
  static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
  registration_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info->interfaces[0],
                                                    &vtable, this, nullptr, &error);
  // The registration holds its own reference to the interface, so the parsed description can go,
  // whether or not the export worked.
  g_dbus_node_info_unref(info);
  if (!registration_) {
    std::string msg = error->message;
    g_error_free(error);
    return std::unexpected("cannot export the watcher: " + msg);
  }
  owner_ = g_bus_own_name_on_connection(
      conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusNotifierWatcher*>(self)->acquired_ = true; },
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusNotifierWatcher*>(self)->lost_ = true; },
      this, nullptr);
  return {};
}

// Tears down in reverse: name, object and connection first, while the loop still runs, then the
// loop. Each step checks its member, so a watcher whose serve() stopped halfway is cleaned up as
// well.
StatusNotifierWatcher::~StatusNotifierWatcher() {
  if (owner_) g_bus_unown_name(owner_);
  if (registration_) g_dbus_connection_unregister_object(conn_, registration_);
  if (conn_) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  if (thread_.joinable()) {
    g_main_context_invoke(
        context_,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // The loop and its context may be released only after the thread has left them.
    thread_.join();
  }
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
  drain_main_context();
}

// Returns a copy, since a registration on the watcher's thread can grow the list, and move its
// elements, at any moment.
std::vector<StatusNotifierWatcher::Item> StatusNotifierWatcher::items() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_;
}

void StatusNotifierWatcher::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                                      gpointer self) {
  auto* w = static_cast<StatusNotifierWatcher*>(self);
  const gchar* service = nullptr;
  // service points into params and is not freed here; the item below copies it.
  g_variant_get(params, "(&s)", &service);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // Items register either with their object path or with a bus name.
    Item item;
    // A path needs the caller's bus name to be reachable: "/Foo" from ":1.7" becomes {":1.7",
    // "/Foo"}. A bus name such as "org.x" gets the default path: {"org.x", "/StatusNotifierItem"}.
    if (service[0] == '/') {
      item = {sender, service};
    } else {
      item = {service, "/StatusNotifierItem"};
    }
    {
      // Held for the append only; the signal goes out after the lock is released.
      std::lock_guard<std::mutex> lock(w->mu_);
      w->items_.push_back(item);
    }
    g_dbus_connection_emit_signal(w->conn_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (item.sender + item.path).c_str()), nullptr);
  }
  // Both methods get an empty reply. Registering a host has no other effect.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                             const gchar* name, GError**, gpointer self) {
  auto* w = static_cast<StatusNotifierWatcher*>(self);
  // Reports a host at all times, so that programs which look for one before showing an item find
  // it.
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The remaining property is the list of items. Each is written as bus name and path joined, for
  // example ":1.7/Foo", the same form the registration signal carries.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : w->items()) g_variant_builder_add(&b, "s", (i.sender + i.path).c_str());
  return g_variant_builder_end(&b);
}

// Checks the node itself, then its children depth first, so the first match in menu order wins
// when a label occurs twice. The result points into node's tree and is valid only as long as that
// tree.
const DbusMenuNode* find_menu_label(const DbusMenuNode& node, const std::string& label) {
  if (auto it = node.props.find("label"); it != node.props.end() && it->second == label) return &node;
  for (const auto& c : node.children)
    if (auto* f = find_menu_label(c, label)) return f;
  return nullptr;
}

bool StatusNotifierWatcher::choose(const std::string& label, std::chrono::milliseconds limit) {
  return choose_entry(label, limit, false);
}

bool StatusNotifierWatcher::quit(std::chrono::milliseconds limit) { return choose_entry("Quit", limit, true); }

// Repeats the whole sequence until a click is accepted or the limit passes. why holds the reason
// of the latest failed step and ends up in the message on stderr.
bool StatusNotifierWatcher::choose_entry(const std::string& label, std::chrono::milliseconds limit,
                                         bool ends_program) {
  // The menu is laid out again when the program's state changes (a notice,
  // a model that loaded): an entry read from the layout before that has an
  // id the item no longer knows, and the click is refused. The entry is
  // then read again and clicked under its new id, as a tray does once it
  // has the new layout.
  std::string why = "no item registered";
  std::optional<Item> clicked_on;  // the item a click was sent to
  const bool chosen = iterate_until(
      [&] {
        // A click that ends the program was taken when the program is gone
        // after it, whatever became of its answer.
        if (ends_program && clicked_on && !on_bus(*clicked_on)) {
          fprintf(stderr, "tray: \"%s\" was taken, the program has left the bus (%s)\n", label.c_str(), why.c_str());
          return true;
        }
        const auto registered = items();
        if (registered.empty()) return false;
        const Item item = registered.back();
        auto m = menu_layout(item);
        if (!m) {
          why = "the menu could not be read: " + m.error();
          return false;
        }
        auto* n = find_menu_label(*m, label);
        if (!n) {
          why = "the menu holds no entry of that label; its entries:";
          for (const auto& c : m->children) why += " \"" + (c.props.contains("label") ? c.props.at("label") : "") + "\"";
          return false;
        }
        // Noted before the click is sent, because a program that quits may leave the bus without
        // answering, and the next round needs to know that a click went out.
        clicked_on = item;
        auto clicked = menu_event(item, n->id, "clicked");
        if (!clicked) why = "the click failed: " + clicked.error();
        return clicked.has_value();
      },
      limit);
  if (!chosen) fprintf(stderr, "tray: cannot choose \"%s\" (%zu items): %s\n", label.c_str(), items().size(), why.c_str());
  return chosen;
}

// False covers three cases: no item, a menu that could not be read, and a menu without the label.
bool StatusNotifierWatcher::menu_has(const std::string& label) {
  const auto registered = items();
  if (registered.empty()) return false;
  const Item item = registered.back();
  auto m = menu_layout(item);
  return m && find_menu_label(*m, label) != nullptr;
}

// With present set to false, a menu that cannot be read also counts as the entry being gone,
// because menu_has() is false for it.
bool StatusNotifierWatcher::wait_for_entry(const std::string& label, bool present, std::chrono::milliseconds limit) {
  return iterate_until([&] { return menu_has(label) == present; }, limit);
}

bool StatusNotifierWatcher::wait_for_item(std::chrono::milliseconds limit) {
  return iterate_until([this] { return !items().empty(); }, limit);
}

// Makes an asynchronous call look synchronous while the main context keeps being served, so a
// program or handler that depends on that context is not blocked. On success the caller owns the
// returned value and must unref it.
std::expected<GVariant*, std::string> StatusNotifierWatcher::call(const std::string& dest, const std::string& path,
                                                                  const std::string& iface,
                                                                  const std::string& method, GVariant* params,
                                                                  std::chrono::milliseconds limit) {
  struct Pending {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
    GDBusConnection* conn = nullptr;
  };
  auto pending = std::make_shared<Pending>();
  pending->conn = conn_;
  // The callback gets its own share of pending. If the wait below gives up first, a late reply
  // still writes to live memory, and the callback then deletes the holder.
  auto* holder = new std::shared_ptr<Pending>(pending);
  g_dbus_connection_call(
      conn_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(limit.count()), nullptr,
      [](GObject*, GAsyncResult* res, gpointer data) {
        auto* h = static_cast<std::shared_ptr<Pending>*>(data);
        GError* error = nullptr;
        (*h)->reply = g_dbus_connection_call_finish((*h)->conn, res, &error);
        if (error) {
          (*h)->error = error->message;
          g_error_free(error);
        }
        (*h)->done = true;
        delete h;
      },
      holder);
  // GDBus applies limit itself and reports a timeout through the callback. The extra second lets
  // that error arrive first: with a limit of 5 s the wait lasts up to 6 s.
  if (!iterate_until([&] { return pending->done; }, limit + std::chrono::seconds(1))) {
    return std::unexpected(method + ": no reply");
  }
  if (!pending->reply) return std::unexpected(method + ": " + pending->error);
  return pending->reply;
}

// Get wraps its answer in a variant inside a tuple; both layers are removed here. The caller owns
// the returned value.
std::expected<GVariant*, std::string> StatusNotifierWatcher::item_property(const Item& item,
                                                                           const std::string& name) {
  auto r = call(item.sender, item.path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), std::chrono::seconds(5));
  if (!r) return r;
  GVariant* value = nullptr;
  g_variant_get(*r, "(v)", &value);
  g_variant_unref(*r);
  return value;
}

std::expected<std::string, std::string> StatusNotifierWatcher::item_string(const Item& item,
                                                                           const std::string& name) {
  auto v = item_property(item, name);
  if (!v) return std::unexpected(v.error());
  std::string out = printed(*v);
  g_variant_unref(*v);
  return out;
}

// Takes two round trips, as the menu lives at a path that the item names in its Menu property, on
// the same bus name. Each has its own limit of 5 seconds.
std::expected<DbusMenuNode, std::string> StatusNotifierWatcher::menu_layout(const Item& item) {
  auto menu = item_string(item, "Menu");
  if (!menu) return std::unexpected(menu.error());
  const gchar* none[] = {nullptr};
  auto r = call(item.sender, *menu, "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii^as)", 0, -1, none), std::chrono::seconds(5));
  if (!r) return std::unexpected(r.error());
  guint revision = 0;
  GVariant* layout = nullptr;
  // The @ keeps the layout as one tuple, the form parse_node expects.
  g_variant_get(*r, "(u@(ia{sv}av))", &revision, &layout);
  DbusMenuNode root = parse_node(layout);
  g_variant_unref(layout);
  g_variant_unref(*r);
  return root;
}

// Sends one event as a group of one. Unlike Event, EventGroup can succeed and still refuse
// entries, whose ids it returns, so the reply has to be inspected as well.
std::expected<void, std::string> StatusNotifierWatcher::menu_event_group(const Item& item, int id,
                                                                         const std::string& event,
                                                                         std::chrono::milliseconds limit) {
  auto menu = item_string(item, "Menu");
  if (!menu) return std::unexpected(menu.error());
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", id, event.c_str(), g_variant_new_int32(0), 0u);
  auto r = call(item.sender, *menu, "com.canonical.dbusmenu", "EventGroup", g_variant_new("(a(isvu))", &events),
                limit);
  if (!r) return std::unexpected(r.error());
  // The first value of the reply is the list of unknown ids. With one event sent, any content
  // means that id was refused.
  GVariant* unknown = g_variant_get_child_value(*r, 0);
  const std::size_t refused = g_variant_n_children(unknown);
  g_variant_unref(unknown);
  g_variant_unref(*r);
  if (refused != 0) return std::unexpected("EventGroup: the menu does not know the entry " + std::to_string(id));
  return {};
}

// Asks the bus itself, so the answer does not depend on the program still responding. Assuming
// true on failure keeps choose_entry from taking a silent bus for a program that has quit.
bool StatusNotifierWatcher::on_bus(const Item& item) {
  auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                g_variant_new("(s)", item.sender.c_str()), std::chrono::seconds(5));
  if (!r) return true;  // no answer from the bus: nothing is known to be gone
  gboolean owned = FALSE;
  g_variant_get(*r, "(b)", &owned);
  g_variant_unref(*r);
  return owned;
}

// The menu path is read afresh for each event. The reply carries nothing to inspect, so a refusal
// shows up only as a D-Bus error, which choose_entry takes as a reason to read the layout again.
std::expected<void, std::string> StatusNotifierWatcher::menu_event(const Item& item, int id,
                                                                   const std::string& event,
                                                                   std::chrono::milliseconds limit) {
  auto menu = item_string(item, "Menu");
  if (!menu) return std::unexpected(menu.error());
  auto r = call(item.sender, *menu, "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, event.c_str(), g_variant_new_int32(0), 0u), limit);
  if (!r) return std::unexpected(r.error());
  g_variant_unref(*r);
  return {};
}

}  // namespace velto::test
