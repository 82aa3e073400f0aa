/*
 * Holds the process-wide hooks, shell handle and clock in function-local statics behind one mutex.
 * The getters hand out copies or owning handles, so hooks and events run after the mutex is
 * released; clock() alone returns a bare reference.
 */
#include "quib_cloud/runtime.hpp"

#include <mutex>

namespace velto::quib_cloud {

namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}
Hooks& hook_slot() {
  static Hooks h;
  return h;
}
// Held weakly: the shell ends with the event loop that owns it (its windows
// belong to that thread), and a handle kept here must not outlive it.
std::weak_ptr<platform::shell::Shell>& app_slot() {
  static std::weak_ptr<platform::shell::Shell> a;
  return a;
}
std::shared_ptr<utils::Clock>& clock_slot() {
  static std::shared_ptr<utils::Clock> c;
  return c;
}

}  // namespace

void set_hooks(Hooks h) {
  std::lock_guard lock(mu());
  hook_slot() = std::move(h);
}

Hooks hooks() {
  std::lock_guard lock(mu());
  return hook_slot();
}

bool set_app(const AppHandle& app) {
  std::lock_guard lock(mu());
  // An expired handle counts as none, so a new shell can be set once the former one has ended.
  if (!app_slot().expired()) return false;
  app_slot() = app.shell_ptr();
  return true;
}

std::optional<AppHandle> app() {
  std::lock_guard lock(mu());
  auto shell = app_slot().lock();
  if (!shell) return std::nullopt;
  return AppHandle(std::move(shell));
}

void reset_app_for_tests() {
  std::lock_guard lock(mu());
  app_slot().reset();
}

std::shared_ptr<utils::Clock> clock_ptr() {
  std::lock_guard lock(mu());
  if (auto c = clock_slot()) return c;
  return utils::real_clock_ptr();
}

utils::Clock& clock() {
  std::lock_guard lock(mu());
  // The reference does not keep the clock alive; clock_ptr does, for a use that may outlast a
  // set_clock.
  if (auto& c = clock_slot()) return *c;
  return utils::real_clock();
}

void set_clock(std::shared_ptr<utils::Clock> c) {
  std::lock_guard lock(mu());
  clock_slot() = std::move(c);
}

void emit(std::string_view event, std::string_view payload_json) {
  // This handle keeps the shell alive during the call, with the mutex already released.
  auto a = app();
  if (!a) return;
  a->emit(event, payload_json);
}

void emit_cloud_changed() { emit("quib-cloud-changed", "null"); }

}  // namespace velto::quib_cloud
