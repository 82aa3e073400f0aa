#pragma once
// A scriptable global-shortcut service for tests: a registry of shortcuts,
// chosen failures for parse, register and unregister, fire() to deliver a
// press or release to a registered callback (on the calling thread), and a
// log of the calls made.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/input/shortcuts/shortcuts.hpp"

namespace velto::platform::input::shortcuts {

class FakeShortcutService final : public GlobalShortcutService {
 public:
  std::expected<Shortcut, std::string> parse(std::string_view text) override;
  bool is_registered(const Shortcut& s) override;
  std::expected<void, std::string> register_shortcut(const Shortcut& s, ShortcutCallback callback) override;
  std::expected<void, std::string> unregister_shortcut(const Shortcut& s) override;

  // ---- Scripting ----------------------------------------------------------------
  // The next parse of exactly `text` fails with `message` (every time).
  void fail_parse(std::string text, std::string message);
  // Registering the shortcut of `text` fails with `message` (every time), as
  // when another program holds it.
  void fail_register(std::string text, std::string message);
  // Registering `text` succeeds again.
  void allow_register(std::string text);
  void fail_unregister(std::string text, std::string message);
  // Delivers an event to the callback registered for `text`; false when none.
  bool fire(std::string_view text, ShortcutState state);

  // ---- Records --------------------------------------------------------------------
  // Canonical texts of the registered shortcuts, sorted.
  std::vector<std::string> registered() const;
  // "register <text>", "unregister <text>" in call order (failed calls too).
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> parse_failures_, register_failures_, unregister_failures_;
  std::map<std::string, ShortcutCallback, std::less<>> registry_;  // canonical text -> callback
  std::vector<std::string> calls_;
};

}  // namespace velto::platform::input::shortcuts
