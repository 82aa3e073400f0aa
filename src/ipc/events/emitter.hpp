// What an owner holds to send its typed events: the mounted table and a
// sink. Bound, every payload goes through `emit_typed` (the name comes from
// the payload's type); unbound, events are dropped. `CallbackSink` turns a
// plain (name, compact payload) function into a sink, so an owner's existing
// emit callback can stand behind the typed path.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ipc/events/typed_events.hpp"

namespace velto::ipc {

class CallbackSink final : public EventSink {
 public:
  using Fn = std::function<std::expected<void, std::string>(std::string_view name, const std::string& payload)>;
  explicit CallbackSink(Fn fn) : fn_(std::move(fn)) {}
  std::expected<void, std::string> broadcast(std::string_view name, const std::string& payload) override {
    if (!fn_) return {};
    return fn_(name, payload);
  }

 private:
  Fn fn_;
};

class TypedEmitter {
 public:
  TypedEmitter() = default;
  TypedEmitter(std::shared_ptr<const TypedEventTable> table, std::shared_ptr<EventSink> sink)
      : table_(std::move(table)), sink_(std::move(sink)) {}

  explicit operator bool() const { return sink_ != nullptr; }

  // A null table with a sink stops the program (the events were never
  // mounted); the sink's refusal is returned.
  template <TypedPayload P>
  std::expected<void, std::string> operator()(const P& payload) const {
    if (!sink_) return {};
    return emit_typed(table_.get(), *sink_, payload);
  }

 private:
  std::shared_ptr<const TypedEventTable> table_;
  std::shared_ptr<EventSink> sink_;
};

// An emitter over a plain (name, payload) function with its own table of the
// registered event names (for owners used outside the shell).
inline TypedEmitter callback_emitter(CallbackSink::Fn fn) {
  auto table = std::make_shared<TypedEventTable>();
  table->mount(register_event_names());
  return TypedEmitter(std::move(table), std::make_shared<CallbackSink>(std::move(fn)));
}

}  // namespace velto::ipc
