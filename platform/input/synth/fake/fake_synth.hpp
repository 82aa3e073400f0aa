#pragma once
// A recording input simulator: every key action and typed batch is kept in
// order; `fail_at` makes the n-th call (0-based, counting key and type
// calls) fail with `failure`.

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/input/synth/synth.hpp"

namespace velto::platform::input {

class FakeInputSimulator final : public InputSimulator {
 public:
  struct Action {
    std::uint16_t vk = 0;  // 0 for a typed batch
    KeyAction action = KeyAction::Click;
    std::vector<TextStep> batch;
    friend bool operator==(const Action&, const Action&) = default;
  };

  std::optional<std::size_t> fail_at;
  std::string failure = "injection refused";
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor = std::pair<std::int32_t, std::int32_t>{0, 0};
  // Runs after every recorded action (outside the simulator's lock).
  std::function<void()> on_action;

  std::expected<void, std::string> key(std::uint16_t vk, KeyAction action) override {
    return record(Action{vk, action, {}});
  }
  std::expected<void, std::string> type(const std::vector<TextStep>& steps) override {
    return record(Action{0, KeyAction::Click, steps});
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override { return cursor; }

  std::vector<Action> actions() const {
    std::lock_guard<std::mutex> g(mu_);
    return actions_;
  }
  // "+0x11 *0x56 -0x11" (press, click, release) for the key actions only.
  std::string key_log() const {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    char buf[16];
    for (const auto& a : actions_) {
      if (a.vk == 0) {
        out += out.empty() ? "text" : " text";
        continue;
      }
      const char sign = a.action == KeyAction::Press ? '+' : a.action == KeyAction::Release ? '-' : '*';
      std::snprintf(buf, sizeof buf, "%c0x%02X", sign, a.vk);
      if (!out.empty()) out += ' ';
      out += buf;
    }
    return out;
  }

 private:
  std::expected<void, std::string> record(Action a) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (fail_at && *fail_at == calls_++) return std::unexpected(failure);
      actions_.push_back(std::move(a));
    }
    if (on_action) on_action();
    return {};
  }

  mutable std::mutex mu_;
  std::size_t calls_ = 0;
  std::vector<Action> actions_;
};

}  // namespace velto::platform::input
