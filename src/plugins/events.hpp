#pragma once
// The event plugin's subscriptions: which page listens to which event with
// which page callback.
//
// A page subscribes with a callback id it made (see page_script.hpp); the
// registry gives the subscription an id, unique in the process, and the
// page's half of the plugin attaches the callback to the shell's delivery of
// that event to the page. Unsubscribing removes it again; an unknown id is
// ignored.
//
// Event names are made of ASCII letters, digits, '-', '/', ':' and '_'.
// Names beginning with "velto://" belong to the shell's own messages to the
// pages; pages may not send them.
//
// Threads: any; every operation takes the registry's lock.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::plugins {

using EventId = std::uint32_t;

// The shell's own events to the pages' half of the plugins.
inline constexpr std::string_view kReservedEventPrefix = "velto://";
inline constexpr std::string_view kListenControlEvent = "velto://plugin-event/listen";
inline constexpr std::string_view kUnlistenControlEvent = "velto://plugin-event/unlisten";
inline constexpr std::string_view kChannelEvent = "velto://channel";

// None when `name` is a valid event name, else the refusal.
std::optional<std::string> invalid_event_name(std::string_view name);
// The same, and refuses the shell's reserved names (for events a page sends).
std::optional<std::string> invalid_page_event_name(std::string_view name);

struct Subscription {
  EventId id = 0;
  std::string window;  // the listening page's window
  std::string event;
  std::uint64_t handler = 0;  // the page's callback id
  std::string target;         // the label the listener is bound to; empty = any
};

class EventRegistry {
 public:
  // Records a subscription of `window`'s page; the error when the name is invalid.
  std::expected<Subscription, std::string> listen(std::string window, std::string event, std::uint64_t handler,
                                                  std::string target);
  // Removes `id` when `window` holds it; the removed subscription, if any.
  std::optional<Subscription> unlisten(std::string_view window, std::string_view event, EventId id);
  // Drops every subscription of `window`.
  void forget(std::string_view window);

  std::vector<Subscription> of(std::string_view window) const;

 private:
  mutable std::mutex mu_;
  EventId next_ = 1;
  std::vector<Subscription> subs_;
};

}  // namespace velto::plugins
