/*
 * Validates event names and keeps the subscriptions of all windows in one list behind a mutex.
 * listen adds an entry and hands back a copy with its id, which unlisten later needs together with
 * the same window and event. Results are copies, so callers can use them without the lock.
 */
#include "plugins/events.hpp"

#include <algorithm>

#include "utils/quote.hpp"

namespace velto::plugins {

std::optional<std::string> invalid_event_name(std::string_view name) {
  // Explicit ranges keep the test independent of the locale and reject non-ASCII bytes. all_of
  // accepts an empty range, hence the separate test for an empty name.
  const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
  if (ok) return std::nullopt;
  return std::string("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
}

std::optional<std::string> invalid_page_event_name(std::string_view name) {
  if (auto e = invalid_event_name(name)) return e;
  if (name.starts_with(kReservedEventPrefix))
    return "Event name `" + utils::quote_bounded(name) + "` is reserved for the shell's own messages.";
  return std::nullopt;
}

std::expected<Subscription, std::string> EventRegistry::listen(std::string window, std::string event,
                                                               std::uint64_t handler, std::string target) {
  // Checked before the lock, so a refused name uses up no id.
  if (auto e = invalid_event_name(event)) return std::unexpected(*e);
  std::lock_guard lock(mu_);
  Subscription s{next_++, std::move(window), std::move(event), handler, std::move(target)};
  subs_.push_back(s);
  return s;
}

std::optional<Subscription> EventRegistry::unlisten(std::string_view window, std::string_view event, EventId id) {
  std::lock_guard lock(mu_);
  // All three must match, so an id held by another window is treated as unknown.
  auto it = std::find_if(subs_.begin(), subs_.end(),
                         [&](const Subscription& s) { return s.id == id && s.window == window && s.event == event; });
  if (it == subs_.end()) return std::nullopt;
  Subscription s = std::move(*it);
  subs_.erase(it);
  return s;
}

// next_ is not reset, so a page loaded later in the same window does not receive the old ids
// again.
void EventRegistry::forget(std::string_view window) {
  std::lock_guard lock(mu_);
  std::erase_if(subs_, [&](const Subscription& s) { return s.window == window; });
}

std::vector<Subscription> EventRegistry::of(std::string_view window) const {
  std::lock_guard lock(mu_);
  std::vector<Subscription> out;
  for (const auto& s : subs_)
    if (s.window == window) out.push_back(s);
  return out;
}

}  // namespace velto::plugins
