// A Secret Service of the test's own on a session bus, as some desktops have
// one: started on demand with no keyring to keep a secret in, it answers
// the connection, its sessions and its searches (nothing found), but a
// store is taken and never finished (no reply, no error). While the test
// holds its searches (a busy machine), they are taken and answered only
// when it lets go. While the test has it refuse, it answers every call
// with an error, as a service does that will not serve this program. It
// owns org.freedesktop.secrets through a connection of its own and serves
// it on a thread of its own, so that it answers whatever the test's thread
// does. It counts the calls, stores and searches it was asked for.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velto::test {

class FakeSecretService {
 public:
  static std::expected<std::unique_ptr<FakeSecretService>, std::string> start(const std::string& bus_address) {
    std::unique_ptr<FakeSecretService> s(new FakeSecretService);
    s->thread_ = std::thread([p = s.get(), bus_address] { p->serve(bus_address); });
    std::unique_lock lock(s->mu_);
    if (!s->cv_.wait_for(lock, std::chrono::seconds(30), [&] { return s->started_; }))
      return std::unexpected(std::string("the fake Secret Service did not start within 30 s"));
    if (!s->error_.empty()) return std::unexpected(s->error_);
    return s;
  }

  ~FakeSecretService() {
    stopping_ = true;
    {
      std::lock_guard lock(mu_);
      if (context_) g_main_context_wakeup(context_);
    }
    if (thread_.joinable()) thread_.join();
  }

  // Stores asked for (an item or a collection to be made).
  int stores() const { return stores_; }
  // Searches asked for (each lookup of a secret is one), held ones too.
  int searches() const { return searches_; }
  // Every call of a method or read of a property, refused ones too.
  int calls() const { return calls_; }

  // From now on every call is answered with an error (or no longer).
  void refuse(bool on) { refusing_ = on; }

  // Searches from now on are held until `hold_searches(false)`, which
  // answers the held ones (nothing found).
  void hold_searches(bool on) {
    holding_searches_ = on;
    if (on) return;
    std::lock_guard lock(mu_);
    if (!context_) return;
    g_main_context_invoke(context_, &FakeSecretService::answer_held_searches, this);
  }

 private:
  static constexpr const char* kXml = R"XML(
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="CreateCollection">
      <arg type="a{sv}" direction="in"/><arg type="s" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/>
      <arg type="ao" direction="out"/><arg type="ao" direction="out"/>
    </method>
    <method name="Unlock">
      <arg type="ao" direction="in"/>
      <arg type="ao" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg type="ao" direction="in"/><arg type="o" direction="in"/>
      <arg type="a{o(oayays)}" direction="out"/>
    </method>
    <method name="ReadAlias">
      <arg type="s" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/><arg type="b" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/>
      <arg type="ao" direction="out"/>
    </method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
</node>)XML";
  static constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";

  FakeSecretService() = default;

  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    {
      std::lock_guard lock(mu_);
      context_ = context;
    }
    GError* error = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GDBusNodeInfo* node = conn ? g_dbus_node_info_new_for_xml(kXml, &error) : nullptr;
    std::vector<guint> registrations;
    if (node) {
      static const GDBusInterfaceVTable vtable = {&FakeSecretService::on_method, &FakeSecretService::on_property,
                                                  nullptr, {}};
      const std::pair<const char*, int> objects[] = {{"/org/freedesktop/secrets", 0},
                                                     {"/org/freedesktop/secrets/aliases/default", 1},
                                                     {kCollection, 1}};
      for (const auto& [path, iface] : objects) {
        const guint id =
            g_dbus_connection_register_object(conn, path, node->interfaces[iface], &vtable, this, nullptr, &error);
        if (id == 0) break;
        registrations.push_back(id);
      }
    }
    bool owned = false;
    if (registrations.size() == 3) {
      // DO_NOT_QUEUE: 1 is "the primary owner now".
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned = code == 1;
        g_variant_unref(r);
      }
    }
    {
      std::lock_guard lock(mu_);
      if (!owned)
        error_ = std::string("the fake Secret Service could not take its name: ") +
                 (error ? error->message : "the name is taken");
      started_ = true;
    }
    if (error) g_error_free(error);
    cv_.notify_all();
    if (owned)
      while (!stopping_) g_main_context_iteration(context, TRUE);
    for (GDBusMethodInvocation* held : held_)
      g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.Failed", "the service stopped");
    held_.clear();
    for (const auto& [held, service] : held_searches_)
      g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.Failed", "the service stopped");
    held_searches_.clear();
    for (guint id : registrations) g_dbus_connection_unregister_object(conn, id);
    if (conn) {
      g_dbus_connection_flush_sync(conn, nullptr, nullptr);
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
    {
      std::lock_guard lock(mu_);
      context_ = nullptr;
    }
    g_main_context_unref(context);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeSecretService*>(data);
    ++self->calls_;
    if (self->refusing_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "this service serves no one");
      return;
    }
    const std::string m = method;
    const bool service = std::string(iface) == "org.freedesktop.Secret.Service";
    if (m == "CreateItem" || m == "CreateCollection") {
      // Taken, and never finished.
      ++self->stores_;
      self->held_.push_back(invocation);
      return;
    }
    if (service && m == "OpenSession") {
      const gchar* algorithm = nullptr;
      GVariant* input = nullptr;
      g_variant_get(params, "(&sv)", &algorithm, &input);
      const bool plain = std::string(algorithm) == "plain";
      g_variant_unref(input);
      if (!plain) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                   "only plain sessions here");
        return;
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
      return;
    }
    if (m == "SearchItems") {
      ++self->searches_;
      if (self->holding_searches_) {
        self->held_searches_.emplace_back(invocation, service);
        return;
      }
      answer_search(invocation, service);
      return;
    }
    if (service && m == "Unlock") {
      GVariant* objects = g_variant_get_child_value(params, 0);
      GVariant* reply = g_variant_new("(@aoo)", objects, "/");
      g_variant_unref(objects);
      g_dbus_method_invocation_return_value(invocation, reply);
      return;
    }
    if (service && m == "GetSecrets") {
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@a{o(oayays)})", g_variant_new_array(G_VARIANT_TYPE("{o(oayays)}"), nullptr, 0)));
      return;
    }
    if (service && m == "ReadAlias") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kCollection));
      return;
    }
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }

  static GVariant* no_objects() { return g_variant_new_objv(nullptr, 0); }

  static void answer_search(GDBusMethodInvocation* invocation, bool service) {
    g_dbus_method_invocation_return_value(invocation, service ? g_variant_new("(@ao@ao)", no_objects(), no_objects())
                                                              : g_variant_new("(@ao)", no_objects()));
  }

  // On the service's thread.
  static gboolean answer_held_searches(gpointer data) {
    auto* self = static_cast<FakeSecretService*>(data);
    for (const auto& [held, service] : self->held_searches_) answer_search(held, service);
    self->held_searches_.clear();
    return G_SOURCE_REMOVE;
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer data) {
    auto* self = static_cast<FakeSecretService*>(data);
    ++self->calls_;
    if (self->refusing_) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "this service serves no one");
      return nullptr;
    }
    const std::string n = name;
    if (n == "Collections") {
      const gchar* paths[] = {kCollection, nullptr};
      return g_variant_new_objv(paths, -1);
    }
    if (n == "Items") return no_objects();
    if (n == "Label") return g_variant_new_string("Login");
    if (n == "Locked") return g_variant_new_boolean(FALSE);
    if (n == "Created" || n == "Modified") return g_variant_new_uint64(0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::atomic<bool> stopping_{false};
  std::string error_;
  GMainContext* context_ = nullptr;
  std::thread thread_;
  std::vector<GDBusMethodInvocation*> held_;  // the service's thread only
  // Held searches and whether each was asked of the service (not of a
  // collection); the service's thread only.
  std::vector<std::pair<GDBusMethodInvocation*, bool>> held_searches_;
  std::atomic<bool> holding_searches_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<int> calls_{0};
  std::atomic<int> stores_{0};
  std::atomic<int> searches_{0};
};

}  // namespace velto::test
