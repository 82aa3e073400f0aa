// Built only by the compile checks of tests/ipc: each case must fail to
// compile, since an event's name follows from its payload's type.
#include "ipc/events/typed_events.hpp"

using namespace velto::ipc;

void emit_case(const TypedEventTable* table, EventSink& sink) {
#if defined(VELTO_CASE_WRONG_PAYLOAD)
  // The stream-text event with a recording-state payload.
  (void)emit_typed<StreamTextEvent>(table, sink, RecordingStateEvent{});
#elif defined(VELTO_CASE_UNTYPED_PAYLOAD)
  // A record that is no typed event.
  (void)emit_typed(table, sink, ModelLoadStatus{});
#else
  // The control: a well-typed emit compiles.
  (void)emit_typed(table, sink, StreamTextEvent{});
#endif
}
