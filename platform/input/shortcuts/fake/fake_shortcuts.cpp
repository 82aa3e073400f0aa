/*
 * Keeps shortcuts in an in-memory map and answers from scripted failures before touching it.
 * Register and unregister log the call first, then consult their failure table, then the registry,
 * so a failed call is logged but changes nothing. Apart from parse failures, the tables are keyed
 * by canonical text, which lets different spellings of one shortcut meet. One mutex guards all of
 * this state.
 */
#include "platform/input/shortcuts/fake/fake_shortcuts.hpp"

namespace velto::platform::input::shortcuts {

std::expected<Shortcut, std::string> FakeShortcutService::parse(std::string_view text) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Matches the raw text exactly, since a scripted text need not be a valid shortcut.
    if (auto it = parse_failures_.find(text); it != parse_failures_.end()) return std::unexpected(it->second);
  }
  return parse_shortcut(text);
}

bool FakeShortcutService::is_registered(const Shortcut& s) {
  std::lock_guard<std::mutex> g(mu_);
  return registry_.contains(shortcut_to_text(s));
}

std::expected<void, std::string> FakeShortcutService::register_shortcut(const Shortcut& s, ShortcutCallback callback) {
  const std::string text = shortcut_to_text(s);
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back("register " + text);
  if (auto it = register_failures_.find(text); it != register_failures_.end()) return std::unexpected(it->second);
  if (registry_.contains(text)) return std::unexpected("Shortcut '" + text + "' is already registered");
  registry_.emplace(text, std::move(callback));
  return {};
}

std::expected<void, std::string> FakeShortcutService::unregister_shortcut(const Shortcut& s) {
  const std::string text = shortcut_to_text(s);
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back("unregister " + text);
  // A scripted failure returns before the erase, so the shortcut stays registered and fire() still
  // reaches it.
  if (auto it = unregister_failures_.find(text); it != unregister_failures_.end()) return std::unexpected(it->second);
  if (registry_.erase(text) == 0) return std::unexpected("Shortcut '" + text + "' is not registered");
  return {};
}

void FakeShortcutService::fail_parse(std::string text, std::string message) {
  std::lock_guard<std::mutex> g(mu_);
  parse_failures_[std::move(text)] = std::move(message);
}

void FakeShortcutService::fail_register(std::string text, std::string message) {
  // Stored under the canonical text because register_shortcut looks it up that way. Text that does
  // not parse is kept as given.
  auto s = parse_shortcut(text);
  std::lock_guard<std::mutex> g(mu_);
  register_failures_[s ? shortcut_to_text(*s) : text] = std::move(message);
}

void FakeShortcutService::allow_register(std::string text) {
  auto s = parse_shortcut(text);
  std::lock_guard<std::mutex> g(mu_);
  // Must build the key exactly as fail_register does, or the entry would not be found.
  register_failures_.erase(s ? shortcut_to_text(*s) : text);
}

void FakeShortcutService::fail_unregister(std::string text, std::string message) {
  auto s = parse_shortcut(text);
  std::lock_guard<std::mutex> g(mu_);
  unregister_failures_[s ? shortcut_to_text(*s) : text] = std::move(message);
}

bool FakeShortcutService::fire(std::string_view text, ShortcutState state) {
  auto s = parse_shortcut(text);
  if (!s) return false;
  ShortcutCallback cb;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = registry_.find(shortcut_to_text(*s));
    if (it == registry_.end()) return false;
    // The callback is copied and then run with the mutex released, so it can call back into this
    // service, for instance to unregister itself, without deadlock.
    cb = it->second;
  }
  cb(*s, state);
  return true;
}

std::vector<std::string> FakeShortcutService::registered() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : registry_) out.push_back(k);
  return out;
}

std::vector<std::string> FakeShortcutService::calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

}  // namespace velto::platform::input::shortcuts
