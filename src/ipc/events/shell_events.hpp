// The typed events on the running application: the table kept in the
// shell's shared state and the shell's broadcast emit as their sink.
#pragma once

#include <memory>

#include "ipc/events/emitter.hpp"
#include "platform/shell/shell.hpp"

namespace velto::ipc {

// The shell's emit to every window. The shell checks nothing further and
// never refuses; a shell that is gone drops the event.
class ShellEventSink final : public EventSink {
 public:
  explicit ShellEventSink(const std::shared_ptr<platform::shell::Shell>& shell) : shell_(shell) {}
  std::expected<void, std::string> broadcast(std::string_view name, const std::string& payload) override;

 private:
  std::weak_ptr<platform::shell::Shell> shell_;
};

// The application's table, placed in the shared state empty when absent.
std::shared_ptr<TypedEventTable> event_table_from_state(const platform::shell::AppHandle& app);

// The first step of every set-up: every registered payload becomes
// emittable.
void mount_typed_events(const platform::shell::AppHandle& app, const EventBuilderMap& events);

// An emitter over the application's table (as present now; none present
// stops the program at the first emit) and the shell's broadcast emit.
TypedEmitter app_emitter(const platform::shell::AppHandle& app);

}  // namespace velto::ipc
