#pragma once
// A scriptable stand-in for the hook implementation's manager thread: it
// keeps a table of binding id -> key text, refuses texts the hook grammar
// cannot read ("Failed to parse hotkey '<text>': <error>") and a key text
// held by another id, can be told that starting fails, and logs its calls.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shortcut/ports.hpp"

namespace velto::shortcut {

class FakeVeltoKeys final : public VeltoKeysPort {
 public:
  std::expected<void, std::string> init_shortcuts(const AppHandle& app) override;
  bool state_present(const AppHandle& app) override;
  std::expected<void, std::string> send_register_command(const AppHandle& app, const ShortcutBinding& binding) override;
  std::expected<void, std::string> send_unregister_command(const AppHandle& app, const ShortcutBinding& binding) override;

  // The next init_shortcuts fails with `message`, after running `before`
  // (when given) as the failing start's last act.
  void fail_init(std::string message, std::function<void()> before = {});
  // binding id -> key text of the registered bindings.
  std::map<std::string, std::string> registered() const;
  // "init", "register <id> <text>", "unregister <id>".
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mu_;
  bool started_ = false;
  std::optional<std::string> init_failure_;
  std::function<void()> before_failure_;
  std::map<std::string, std::string> table_;
  std::vector<std::string> calls_;
};

}  // namespace velto::shortcut
