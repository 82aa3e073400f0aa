/*
 * Turns the compile-time payload list into a name map, which then feeds the mounted set consulted
 * on emit, the type collection and the TypeScript declarations. A duplicate name aborts while the
 * map is being built, before anything is mounted from it.
 */
#include "ipc/events/typed_events.hpp"

#include "ipc/records/type_descriptions.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "logging/log.hpp"

namespace velto::ipc {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Explicit ASCII ranges keep the result independent of locale; "a.b" fails at the dot.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void event_fault(const std::string& message) {
  log::error("velto_app_lib::events", "{}", message);
  // abort runs no destructors or exit handlers, so the message must be out before it.
  std::fputs((message + "\n").c_str(), stderr);
  std::abort();
}

void EventBuilderMap::insert(std::string_view name, std::type_index payload, std::string_view type) {
  if (events_.contains(name)) event_fault("Another event with name " + std::string(name) + " is already registered!");
  events_.emplace(std::string(name), Event{payload, std::string(type)});
}

EventBuilderMap register_event_names() {
  EventBuilderMap map;
  for_each_type_in(TypedEventPayloads{}, [&]<class P>() {
    map.insert(EventName<P>::value, std::type_index(typeid(P)), type_name<P>());
  });
  return map;
}

std::string typescript_events() {
  std::string map;
  std::string names;
  const EventBuilderMap map_of_events = register_event_names();
  // Iteration is by name, not registration order: notices-changed is registered last but comes out
  // second.
  for (const auto& [name, event] : map_of_events.events()) {
    map += "\n  " + ts_string_literal(name) + ": " + event.type + ";";
    names += "\n  " + ts_string_literal(name) + ",";
  }
  return "\n/** The typed events: wire name to payload. */\nexport type TypedEvents = {" + map +
         "\n};\n\nexport type TypedEventName = keyof TypedEvents;\n\n"
         "export const typedEventNames: readonly TypedEventName[] = [" +
         names + "\n];\n";
}

types::TypeRegistry build_type_collection(const EventBuilderMap& events) {
  types::TypeRegistry reg;
  // 1. The types of the commands' arguments and results.
  register_types(reg, CommandTypes{});
  // 2. The event payloads, in the map's order (by wire name).
  for (const auto& [name, event] : events.events()) {
    // The map keeps only a runtime type_index, so the compile-time list is scanned to recover P; a
    // payload outside the list adds nothing.
    for_each_type_in(TypedEventPayloads{}, [&]<class P>() {
      if (std::type_index(typeid(P)) == event.payload) type_reference<P>(reg);
    });
  }
  return reg;
}

void TypedEventTable::mount(const EventBuilderMap& events) {
  // Exclusive, because emitting threads may be reading the set. Mounting again only adds: repeats
  // change nothing and earlier payloads stay.
  std::unique_lock lock(mu_);
  for (const auto& [name, event] : events.events()) mounted_.insert(event.payload);
}

bool TypedEventTable::mounted(std::type_index payload) const {
  std::shared_lock lock(mu_);
  return mounted_.contains(payload);
}

}  // namespace velto::ipc
