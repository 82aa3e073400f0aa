// Bounded waits on the GLib default main context, for tests that run GTK
// (or GDBus) in the test process.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <chrono>
#include <functional>

namespace velto::test {

// Dispatches the default main context until `done` holds or `limit` has
// passed; returns whether `done` held. Wakes at least every 10 ms to look at
// `done`, so conditions outside the loop (another process) are seen too.
inline bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

// Dispatches whatever is ready now, without waiting.
inline void drain_main_context() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Before the private desktop goes away: the process's shared session-bus
// connection would otherwise raise SIGTERM when the bus daemon closes it.
inline void detach_session_bus() {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
}

}  // namespace velto::test
