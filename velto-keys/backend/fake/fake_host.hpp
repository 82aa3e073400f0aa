// A scripted hook host for tests: the test queues key, mouse and session
// events, sets which keys are physically down, makes hook installation or
// menu-mask injection fail, and reads back what was swallowed, what was
// injected, which grabs were asked for and what went to standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "velto-keys/hook/host.hpp"

namespace velto::keys::fake {

using Step = std::variant<KeyboardInput, MouseInput, SessionChange>;

struct Decision {
  Step step;
  bool swallowed{false};
  bool hooked{false};  // a hook of that kind was installed
};

class FakeHostControl;
HookHostFactory factory(std::shared_ptr<FakeHostControl> control);

class FakeHostControl {
 public:
  // ---- Script (any thread) ----
  void push(Step step);
  // A key event; the key's physical state follows once the hooks saw it.
  void key(std::uint16_t vk, bool down, std::uint16_t scan = 0, bool extended = false);
  // A key event at a time on the display's clock.
  void key_at(std::uint32_t time, std::uint16_t vk, bool down);
  // Changes a key's physical state behind the hooks' back.
  void set_key_down(std::uint16_t vk, bool down);
  // The next install() calls fail with these texts, in order.
  void fail_next_install(std::string error);
  void set_menu_mask_result(unsigned inserted);
  void set_watcher_available(bool available);
  // Host creation fails with this error.
  void fail_create(VeltoKeysError error);

  // ---- Observations ----
  // Waits (up to `limit`) until `count` steps were handled.
  bool wait_handled(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits until the host was destroyed.
  bool wait_destroyed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::vector<Decision> decisions() const;
  std::vector<std::string> error_lines() const;
  std::vector<std::uintptr_t> menu_masks() const;
  std::vector<std::vector<Hotkey>> blocking_applied() const;
  std::size_t installed_hooks() const;  // currently installed
  std::size_t installs() const;         // successful installs so far
  std::size_t pumps() const;            // times pump() returned
  bool watcher_open() const;

 private:
  friend class FakeHost;
  friend HookHostFactory factory(std::shared_ptr<FakeHostControl> control);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  KeyStates keys_;
  std::deque<std::string> install_failures_;
  unsigned menu_mask_result_{2};
  bool watcher_available_{true};
  std::optional<VeltoKeysError> create_error_;
  bool wake_{false};
  bool destroyed_{false};
  bool watcher_open_{false};

  std::vector<Decision> decisions_;
  std::vector<std::string> error_lines_;
  std::vector<std::uintptr_t> menu_masks_;
  std::vector<std::vector<Hotkey>> blocking_;
  struct Hook {
    HookHost::Handle handle;
    HookKind kind;
    HookProcedures* procedures;
  };
  std::vector<Hook> hooks_;
  HookHost::Handle next_handle_{1};
  std::size_t installs_{0};
  std::size_t pumps_{0};
};

class FakeHost : public HookHost {
 public:
  explicit FakeHost(std::shared_ptr<FakeHostControl> control) : c_(std::move(control)) {}
  ~FakeHost() override;

  std::expected<Handle, std::string> install(HookKind kind, HookProcedures& procedures) override;
  void remove(Handle hook) override;
  bool open_watcher() override;
  void close_watcher() override;
  KeyStates key_states() override;
  unsigned send_menu_mask(std::uintptr_t marker) override;
  void apply_blocking(const std::vector<Hotkey>& hotkeys) override;
  std::vector<SessionChange> pump() override;
  void wake() override;
  void write_error_line(std::string_view line) override;

 private:
  std::shared_ptr<FakeHostControl> c_;
};

// A factory that makes FakeHosts on `control`.
HookHostFactory factory(std::shared_ptr<FakeHostControl> control);

}  // namespace velto::keys::fake
