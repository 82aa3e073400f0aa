/*
 * Connects the typed events to a running shell through one table kept in its state. Mounting
 * creates that table when absent, but app_emitter only looks it up, so an emitter built earlier
 * keeps a null table.
 */
#include "ipc/events/shell_events.hpp"

#include <mutex>

namespace velto::ipc {

std::expected<void, std::string> ShellEventSink::broadcast(std::string_view name, const std::string& payload) {
  if (auto shell = shell_.lock()) shell->emit(name, payload);
  return {};
}

std::shared_ptr<TypedEventTable> event_table_from_state(const platform::shell::AppHandle& app) {
  static std::mutex placing;
  // Held across lookup and placement; otherwise two threads could both find none and each place a
  // table.
  std::lock_guard lock(placing);
  if (auto table = app.try_state<TypedEventTable>()) return table;
  auto table = std::make_shared<TypedEventTable>();
  app.state().manage(table);
  return table;
}

void mount_typed_events(const platform::shell::AppHandle& app, const EventBuilderMap& events) {
  event_table_from_state(app)->mount(events);
}

TypedEmitter app_emitter(const platform::shell::AppHandle& app) {
  return TypedEmitter(app.try_state<TypedEventTable>(), std::make_shared<ShellEventSink>(app.shell_ptr()));
}

}  // namespace velto::ipc
