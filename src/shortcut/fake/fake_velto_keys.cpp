/*
 * Imitates the keyboard hook's manager in memory, under one mutex that guards the table, the call
 * log and the scripted failure. A start registers the stored bindings through the same command
 * that outside callers use, so each of them also appears in the log.
 */
#include "shortcut/fake/fake_velto_keys.hpp"

#include <utility>

#include "shortcut/velto_keys_check.hpp"

namespace velto::shortcut {

std::expected<void, std::string> FakeVeltoKeys::init_shortcuts(const AppHandle& app) {
  std::optional<std::string> failure;
  std::function<void()> before;
  {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back("init");
    // Taking the failure out makes it work once: the next start succeeds unless fail_init is
    // called again.
    failure = std::exchange(init_failure_, std::nullopt);
    before = std::exchange(before_failure_, nullptr);
    if (!failure) started_ = true;
  }
  if (failure) {
    // The callback runs after the lock is released, so it may call back into this object; the
    // mutex is not recursive.
    if (before) before();
    return std::unexpected(std::move(*failure));
  }
  // Like the manager: the default ids, the stored text when present, "cancel"
  // never, the post-process binding only while post-processing is on.
  const auto s = settings::get_settings();
  // No lock is held here because send_register_command takes it for each binding. A refused
  // binding does not make the start fail.
  for (const auto& [id, def] : settings::default_bindings()) {
    if (id == "cancel" || (id == "transcribe_with_post_process" && !s.post_process_enabled)) continue;
    auto it = s.bindings.find(id);
    (void)send_register_command(app, it != s.bindings.end() ? it->second : def);
  }
  return {};
}

bool FakeVeltoKeys::state_present(const AppHandle&) {
  std::lock_guard<std::mutex> g(mu_);
  return started_;
}

std::expected<void, std::string> FakeVeltoKeys::send_register_command(const AppHandle&, const ShortcutBinding& b) {
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back("register " + b.id + " " + b.current_binding);
  if (auto e = hotkey_text_error(b.current_binding))
    return std::unexpected("Failed to parse hotkey '" + b.current_binding + "': " + *e);
  // The same id may register its own text again or replace it. If "a" holds "f5", a second id
  // asking for "f5" is refused.
  for (const auto& [id, text] : table_)
    if (id != b.id && text == b.current_binding)
      return std::unexpected("Failed to register hotkey: Hotkey already registered: " + text);
  table_[b.id] = b.current_binding;
  return {};
}

std::expected<void, std::string> FakeVeltoKeys::send_unregister_command(const AppHandle&, const ShortcutBinding& b) {
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back("unregister " + b.id);
  if (!started_) return std::unexpected("VeltoKeysState not initialized");
  table_.erase(b.id);
  return {};
}

void FakeVeltoKeys::fail_init(std::string message, std::function<void()> before) {
  std::lock_guard<std::mutex> g(mu_);
  init_failure_ = std::move(message);
  before_failure_ = std::move(before);
}

std::map<std::string, std::string> FakeVeltoKeys::registered() const {
  std::lock_guard<std::mutex> g(mu_);
  return table_;
}

std::vector<std::string> FakeVeltoKeys::calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

}  // namespace velto::shortcut
