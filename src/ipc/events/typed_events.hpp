// The typed events: eight events whose payload is bound to one record type
// and one wire name. The name comes from the payload's type, so an emit with
// a payload of the wrong type (or of a type that is no event) does not
// compile.
//
// Life of the table:
//   start-up   `register_event_names` builds the name map in a fixed order;
//              a repeated name stops the program;
//   set-up     `TypedEventTable::mount` enters every payload (the first step
//              of the set-up, in every mode);
//   any time   `emit_typed(table, sink, payload)`: resolves the name under
//              the table's read lock (a table that is missing or a payload
//              that is not mounted stops the program: the set-up was skipped),
//              writes the payload compactly and hands both to the sink (the
//              shell's broadcast emit). The sink's refusal is returned; it is
//              never fatal.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_set>
#include <vector>

#include "ipc/records/catalogue.hpp"
#include "ipc/types/type_registry.hpp"

namespace velto::ipc {

// Specialised for each typed payload: its wire name.
template <class P>
struct EventName;

template <> struct EventName<HistoryUpdatePayload> { static constexpr std::string_view value = "history-update-payload"; };
template <> struct EventName<TranscriptionJob> { static constexpr std::string_view value = "transcription-job"; };
template <> struct EventName<StreamTextEvent> { static constexpr std::string_view value = "stream-text-event"; };
template <> struct EventName<StreamPhaseEvent> { static constexpr std::string_view value = "stream-phase-event"; };
template <> struct EventName<RecordingStateEvent> { static constexpr std::string_view value = "recording-state-event"; };
template <> struct EventName<TranscriptionCompleteEvent> { static constexpr std::string_view value = "transcription-complete-event"; };
template <> struct EventName<QuibDictationResult> { static constexpr std::string_view value = "quib-dictation-result"; };
template <> struct EventName<NoticesChanged> { static constexpr std::string_view value = "notices-changed"; };

template <class P>
concept TypedPayload = requires { EventName<P>::value; };

// The eight payloads in registration order.
using TypedEventPayloads = TypeList<HistoryUpdatePayload, TranscriptionJob, StreamTextEvent, StreamPhaseEvent,
                                    RecordingStateEvent, TranscriptionCompleteEvent, QuibDictationResult,
                                    NoticesChanged>;

// The names a shell accepts for an event: letters, digits, "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

// Stops the program with `message` (logged first). Faults that a correct
// set-up cannot reach end here.
[[noreturn]] void event_fault(const std::string& message);

// Wire name -> payload type, ordered by name.
class EventBuilderMap {
 public:
  // Stops the program with "Another event with name {} is already
  // registered!" when the name is taken.
  void insert(std::string_view name, std::type_index payload, std::string_view type);
  struct Event {
    std::type_index payload;
    std::string type;  // the payload's interface name
  };
  const std::map<std::string, Event, std::less<>>& events() const { return events_; }

 private:
  std::map<std::string, Event, std::less<>> events_;
};

// The eight names in their registration order.
EventBuilderMap register_event_names();

// The type collection as start-up builds it: the types of the commands'
// arguments and results, then the payload of each event of `events` (in
// their order). Built once, before the shell, and not changed afterwards.
types::TypeRegistry build_type_collection(const EventBuilderMap& events);

// The interface's declaration of the typed events: `TypedEvents` (wire name
// to payload type) and `typedEventNames`, for the bindings file.
std::string typescript_events();

// The shell's broadcast emit: delivers a compact payload under a name to
// every window; an error text when it refuses.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual std::expected<void, std::string> broadcast(std::string_view name, const std::string& payload) = 0;
};

class TypedEventTable {
 public:
  // Enters every payload of the map (all eight when built by
  // register_event_names).
  void mount(const EventBuilderMap& events);
  bool mounted(std::type_index payload) const;

  // The wire name to emit P under; stops the program with "Event {} not
  // found in registry!" when P was not mounted.
  template <TypedPayload P>
  std::string_view resolve() const {
    if (!mounted(std::type_index(typeid(P)))) event_fault("Event " + std::string(EventName<P>::value) + " not found in registry!");
    return EventName<P>::value;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<std::type_index> mounted_;
};

// Emits one typed event (see the top of this file). `table` may be null only
// in a run whose set-up never mounted the events, which stops the program.
template <TypedPayload P>
std::expected<void, std::string> emit_typed(const TypedEventTable* table, EventSink& sink,
                                            const P& payload) {
  if (!table) event_fault("The typed event table is missing from the shell's state: the events were not mounted");
  const std::string_view name = table->template resolve<P>();
  if (!valid_event_name(name)) return std::unexpected("invalid event name `" + std::string(name) + "`");
  return sink.broadcast(name, to_json(payload));
}

}  // namespace velto::ipc
