/*
 * Decides which page calls reach native code and answers the rest with an error text. A call first
 * passes the page check, then splits on the "plugin:" prefix: those keys need a grant in the
 * authority's map, while other names go straight to the program's handler. Routing is const and
 * keeps no state between calls.
 */
#include "platform/shell/ipc.hpp"

#include <algorithm>

#include "json/json.hpp"
#include "utils/quote.hpp"

namespace velto::platform::shell {

namespace {
// Replies carry JSON text, so a plain string has to be quoted and escaped: demo is sent as "demo",
// quotes included.
std::string json_string(std::string_view s) { return json::Value(s).to_string(); }
}  // namespace

// Grants add up over calls, and a label is stored once per key. An empty label list still creates
// the key, so keys() lists it although no window may use it.
void CommandAuthority::allow(std::string key, const std::vector<std::string>& labels) {
  auto& list = grants_[std::move(key)];
  for (const auto& l : labels)
    if (std::find(list.begin(), list.end(), l) == list.end()) list.push_back(l);
}

bool CommandAuthority::allowed(std::string_view key, std::string_view window) const {
  auto it = grants_.find(key);
  if (it == grants_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), window) != it->second.end();
}

std::vector<std::string> CommandAuthority::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : grants_) out.push_back(k);
  return out;
}

std::string CommandRouter::not_found_text(std::string_view name) {
  // The name is the caller's: quoted with a bound.
  return "Command " + utils::quote_bounded(name) + " not found";
}

std::string CommandRouter::not_allowed_text(std::string_view key) {
  return "Command " + utils::quote_bounded(key) + " not allowed by ACL";
}

bool CommandRouter::trusted_page(std::string_view url) const {
  const std::string prefix = config_.trusted_scheme + "://";
  return url.size() >= prefix.size() && url.substr(0, prefix.size()) == prefix;
}

void CommandRouter::route(const CommandCall& call, CommandReply reply) const {
  // With no way to answer, the command is not run at all.
  if (!reply) return;
  // Only the program's own pages reach the native side.
  if (!trusted_page(call.page_url)) {
    reply(std::unexpected(not_allowed_text(call.command)));
    return;
  }
  if (call.command.starts_with("plugin:")) {
    // The grant comes before the built-in answers, so even the app's name and version need one.
    if (!config_.authority.allowed(call.command, call.window)) {
      reply(std::unexpected(not_allowed_text(call.command)));
      return;
    }
    if (call.command == "plugin:app|name") {
      reply(json_string(config_.package.name));
      return;
    }
    if (call.command == "plugin:app|version") {
      reply(json_string(config_.package.version));
      return;
    }
    // The handler gets the reply by reference and must leave it intact when it returns false,
    // since the next line still uses it. A plugin key never falls through to the program's
    // handler.
    if (config_.plugins && config_.plugins(call, reply)) return;
    reply(std::unexpected(not_found_text(call.command)));
    return;
  }
  if (config_.program && config_.program(call, reply)) return;
  reply(std::unexpected(not_found_text(call.command)));
}

}  // namespace velto::platform::shell
