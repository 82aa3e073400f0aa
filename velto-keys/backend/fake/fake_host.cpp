/*
 * Plays back a scripted hook host: a test thread queues steps and settings on FakeHostControl, and
 * FakeHost, driven through the HookHost interface, consumes them and records the outcome. Both
 * classes work on the control's fields under its one mutex, and one condition variable serves
 * pump() as well as the waiting test. pump() takes the steps in order, hands key and mouse events
 * to the newest hook of their kind and logs a Decision for each step. Shared ownership keeps the
 * control readable after the host is gone.
 */
#include "velto-keys/backend/fake/fake_host.hpp"

#include <algorithm>

namespace velto::keys::fake {

void FakeHostControl::push(Step step) {
  std::lock_guard<std::mutex> g(mu_);
  steps_.push_back(std::move(step));
  // A test blocked in wait_handled() or wait_destroyed() sleeps on the same cv_, so notifying a
  // single waiter could wake the test and leave pump() asleep.
  cv_.notify_all();
}

void FakeHostControl::key(std::uint16_t vk, bool down, std::uint16_t scan, bool extended) {
  push(KeyboardInput{vk, scan, extended, down, 0, 0});
}

void FakeHostControl::key_at(std::uint32_t time, std::uint16_t vk, bool down) {
  push(KeyboardInput{vk, 0, false, down, 0, time});
}

void FakeHostControl::set_key_down(std::uint16_t vk, bool down) {
  std::lock_guard<std::mutex> g(mu_);
  // The low byte is the index, as in pump(), so 0x141 and 0x41 name the same key. No step is
  // queued, so no hook procedure runs.
  keys_.set(vk & 0xFF, down);
}

void FakeHostControl::fail_next_install(std::string error) {
  std::lock_guard<std::mutex> g(mu_);
  install_failures_.push_back(std::move(error));
}

void FakeHostControl::set_menu_mask_result(unsigned inserted) {
  std::lock_guard<std::mutex> g(mu_);
  menu_mask_result_ = inserted;
}

void FakeHostControl::set_watcher_available(bool available) {
  std::lock_guard<std::mutex> g(mu_);
  watcher_available_ = available;
}

void FakeHostControl::fail_create(VeltoKeysError error) {
  std::lock_guard<std::mutex> g(mu_);
  create_error_ = std::move(error);
}

bool FakeHostControl::wait_handled(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(mu_);
  // The count runs from the control's creation, not from the previous call: with 3 decisions
  // logged, waiting for 3 returns at once and waiting for 4 needs one more step. False means the
  // limit ran out first.
  return cv_.wait_for(g, limit, [&] { return decisions_.size() >= count; });
}

bool FakeHostControl::wait_destroyed(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(mu_);
  return cv_.wait_for(g, limit, [&] { return destroyed_; });
}

std::vector<Decision> FakeHostControl::decisions() const {
  std::lock_guard<std::mutex> g(mu_);
  return decisions_;
}
std::vector<std::string> FakeHostControl::error_lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return error_lines_;
}
std::vector<std::uintptr_t> FakeHostControl::menu_masks() const {
  std::lock_guard<std::mutex> g(mu_);
  return menu_masks_;
}
std::vector<std::vector<Hotkey>> FakeHostControl::blocking_applied() const {
  std::lock_guard<std::mutex> g(mu_);
  return blocking_;
}
std::size_t FakeHostControl::installed_hooks() const {
  std::lock_guard<std::mutex> g(mu_);
  return hooks_.size();
}
std::size_t FakeHostControl::installs() const {
  std::lock_guard<std::mutex> g(mu_);
  return installs_;
}
std::size_t FakeHostControl::pumps() const {
  std::lock_guard<std::mutex> g(mu_);
  return pumps_;
}
bool FakeHostControl::watcher_open() const {
  std::lock_guard<std::mutex> g(mu_);
  return watcher_open_;
}

FakeHost::~FakeHost() {
  std::lock_guard<std::mutex> g(c_->mu_);
  c_->destroyed_ = true;
  c_->cv_.notify_all();
}

std::expected<HookHost::Handle, std::string> FakeHost::install(HookKind kind,
                                                               HookProcedures& procedures) {
  std::lock_guard<std::mutex> g(c_->mu_);
  if (!c_->install_failures_.empty()) {
    std::string error = std::move(c_->install_failures_.front());
    // One call uses up one text: after two queued failures the third install succeeds. A failed
    // call takes no handle and is not counted in installs_.
    c_->install_failures_.pop_front();
    return std::unexpected(std::move(error));
  }
  const Handle h = c_->next_handle_++;
  c_->hooks_.push_back({h, kind, &procedures});
  ++c_->installs_;
  return h;
}

void FakeHost::remove(Handle hook) {
  std::lock_guard<std::mutex> g(c_->mu_);
  std::erase_if(c_->hooks_, [hook](const FakeHostControl::Hook& h) { return h.handle == hook; });
}

bool FakeHost::open_watcher() {
  std::lock_guard<std::mutex> g(c_->mu_);
  c_->watcher_open_ = c_->watcher_available_;
  return c_->watcher_open_;
}

void FakeHost::close_watcher() {
  std::lock_guard<std::mutex> g(c_->mu_);
  c_->watcher_open_ = false;
}

KeyStates FakeHost::key_states() {
  std::lock_guard<std::mutex> g(c_->mu_);
  return c_->keys_;
}

unsigned FakeHost::send_menu_mask(std::uintptr_t marker) {
  std::lock_guard<std::mutex> g(c_->mu_);
  c_->menu_masks_.push_back(marker);
  return c_->menu_mask_result_;
}

void FakeHost::apply_blocking(const std::vector<Hotkey>& hotkeys) {
  std::lock_guard<std::mutex> g(c_->mu_);
  c_->blocking_.push_back(hotkeys);
}

std::vector<SessionChange> FakeHost::pump() {
  std::unique_lock<std::mutex> g(c_->mu_);
  c_->cv_.wait(g, [&] { return !c_->steps_.empty() || c_->wake_; });
  // Cleared before the steps run, so a wake() that arrives during a procedure stays set and makes
  // the next pump() return without waiting.
  c_->wake_ = false;
  std::vector<SessionChange> changes;
  // The queue is tested again after each step, so steps pushed while a procedure runs are handled
  // by this same call.
  while (!c_->steps_.empty()) {
    Step step = std::move(c_->steps_.front());
    c_->steps_.pop_front();
    Decision d{step, false, false};
    if (auto* s = std::get_if<SessionChange>(&step)) {
      changes.push_back(*s);
    } else {
      const HookKind kind =
          std::holds_alternative<KeyboardInput>(step) ? HookKind::Keyboard : HookKind::Mouse;
      // The most recently installed hook of the kind sees the event.
      HookProcedures* procs = nullptr;
      for (auto it = c_->hooks_.rbegin(); it != c_->hooks_.rend(); ++it) {
        if (it->kind == kind) {
          procs = it->procedures;
          break;
        }
      }
      if (procs) {
        d.hooked = true;
        // The procedure runs without the lock: mu_ is not recursive, so a call from it back into
        // key_states() or send_menu_mask() would deadlock.
        g.unlock();
        if (auto* k = std::get_if<KeyboardInput>(&step)) d.swallowed = procs->keyboard(*k);
        else d.swallowed = procs->mouse(std::get<MouseInput>(step));
        g.lock();
      }
      // The key's physical state changes once the hooks have seen the event.
      if (auto* k = std::get_if<KeyboardInput>(&step)) c_->keys_.set(k->vk & 0xFF, k->down);
    }
    // Logged after the key state is updated, so a test released by wait_handled() sees both.
    // Session changes keep both flags false.
    c_->decisions_.push_back(std::move(d));
    c_->cv_.notify_all();
  }
  ++c_->pumps_;
  return changes;
}

void FakeHost::wake() {
  std::lock_guard<std::mutex> g(c_->mu_);
  c_->wake_ = true;
  c_->cv_.notify_all();
}

void FakeHost::write_error_line(std::string_view line) {
  std::lock_guard<std::mutex> g(c_->mu_);
  c_->error_lines_.emplace_back(line);
}

HookHostFactory factory(std::shared_ptr<FakeHostControl> control) {
  return [control]() -> std::expected<std::unique_ptr<HookHost>, VeltoKeysError> {
    {
      std::lock_guard<std::mutex> g(control->mu_);
      // The error is copied and stays set, so later creations through this control fail too.
      if (control->create_error_) return std::unexpected(*control->create_error_);
    }
    return std::make_unique<FakeHost>(control);
  };
}

}  // namespace velto::keys::fake
