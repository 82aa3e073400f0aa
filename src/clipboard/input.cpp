/*
 * Presses key chords through one simulator that the whole application shares behind a mutex.
 * shared_simulator creates the state and places it in the app; lock_simulator finds it there and
 * returns a Locked guard, which the chord functions require as proof that the caller holds the
 * simulator. Each chord is a list of steps played by run_chord, which releases held keys when a
 * step fails. A guard destroyed by an exception marks the state poisoned, and lock and try_lock
 * then refuse it.
 */
#include "clipboard/input.hpp"

#include <algorithm>
#include <exception>
#include <vector>

#include "clipboard/services.hpp"
#include "logging/log.hpp"

namespace velto::input {

namespace {



using platform::input::KeyAction;
namespace vk = platform::input;

// One step of a chord: a key action with the message of its failure, or
// the pause (no key).
struct Step {
  // Zero marks a pause, so a real step must have a nonzero key.
  std::uint16_t key = 0;
  KeyAction action = KeyAction::Click;
  std::string_view message;
};
constexpr Step kPause{};

// `held` lists the keys pressed and not yet released; a Click leaves nothing down and is not
// recorded. If the V click of Ctrl+Shift+V fails, Shift and then Control are released, so the user
// is not left with stuck modifiers. The error reported is that of the failed step, as results of
// the clean-up releases are ignored.
std::expected<void, std::string> run_chord(Locked& sim, std::initializer_list<Step> steps) {
  std::vector<std::uint16_t> held;
  for (const auto& s : steps) {
    if (s.key == 0) {
      sim.clock().sleep_for(kChordPause);
      continue;
    }
    auto r = sim.simulator().key(s.key, s.action);
    if (!r) {
      // Release what this chord still holds, newest first.
      for (auto it = held.rbegin(); it != held.rend(); ++it) (void)sim.simulator().key(*it, KeyAction::Release);
      return std::unexpected(std::string(s.message) + ": " + r.error());
    }
    if (s.action == KeyAction::Press) held.push_back(s.key);
    // Runs only after a successful release, so a key whose release failed is still in `held` and
    // is tried once more.
    if (s.action == KeyAction::Release) std::erase(held, s.key);
  }
  return {};
}

}  // namespace

InputSimulatorState::InputSimulatorState(std::unique_ptr<platform::input::InputSimulator> simulator,
                                         std::shared_ptr<utils::Clock> clock)
    : simulator_(std::move(simulator)), clock_(std::move(clock)) {}

// Stores the number of exceptions in flight now, so that the destructor can tell one raised during
// the hold from one already under way. A guard made and destroyed normally during another
// unwinding sees 1 both times and does not poison the state.
InputSimulatorState::Locked::Locked(InputSimulatorState* s, std::unique_lock<std::mutex> lk)
    : state_(s), lk_(std::move(lk)), uncaught_(std::uncaught_exceptions()) {}

InputSimulatorState::Locked::~Locked() {
  // A moved-from guard no longer owns the lock and must leave the state alone. The flag is written
  // while the mutex is still held, because lk_ is destroyed after this body.
  if (lk_.owns_lock() && std::uncaught_exceptions() > uncaught_) state_->poisoned_ = true;
}

std::expected<Locked, std::string> InputSimulatorState::lock() {
  std::unique_lock<std::mutex> lk(mu_);
  if (poisoned_)
    return std::unexpected(std::string("Failed to lock input simulator: an earlier holder failed while holding it"));
  return Locked(this, std::move(lk));
}

// Never waits. Busy says nothing about poisoning, since poisoned_ may be read only with the mutex
// held.
std::expected<Locked, InputSimulatorState::TryFailure> InputSimulatorState::try_lock() {
  std::unique_lock<std::mutex> lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::unexpected(TryFailure::Busy);
  if (poisoned_) return std::unexpected(TryFailure::Poisoned);
  return Locked(this, std::move(lk));
}

// Waits for the current holder with no time limit of its own, and the mutex is not recursive, so a
// thread that already has a Locked must not call this.
std::expected<Locked, std::string> lock_simulator(const platform::shell::AppHandle& app) {
  auto state = app.try_state<InputSimulatorState>();
  if (!state) return std::unexpected(std::string(kNotInitialized));
  // The state lives for the whole run once placed.
  return state->lock();
}

// The pause keeps Control down for a moment after the click, so that its release does not follow V
// at once.
std::expected<void, std::string> send_ctrl_v(Locked& sim) {
  return run_chord(sim, {{vk::kVkControl, KeyAction::Press, "Failed to press modifier key"},
                         {vk::kVkV, KeyAction::Click, "Failed to click V key"},
                         kPause,
                         {vk::kVkControl, KeyAction::Release, "Failed to release modifier key"}});
}

std::expected<void, std::string> send_shift_insert(Locked& sim) {
  return run_chord(sim, {{vk::kVkShift, KeyAction::Press, "Failed to press Shift key"},
                         {vk::kVkInsert, KeyAction::Click, "Failed to click Insert key"},
                         kPause,
                         {vk::kVkShift, KeyAction::Release, "Failed to release Shift key"}});
}

// The modifiers are released in the reverse order of their presses.
std::expected<void, std::string> send_ctrl_shift_v(Locked& sim) {
  return run_chord(sim, {{vk::kVkControl, KeyAction::Press, "Failed to press modifier key"},
                         {vk::kVkShift, KeyAction::Press, "Failed to press Shift key"},
                         {vk::kVkV, KeyAction::Click, "Failed to click V key"},
                         kPause,
                         {vk::kVkShift, KeyAction::Release, "Failed to release Shift key"},
                         {vk::kVkControl, KeyAction::Release, "Failed to release modifier key"}});
}

// Return is sent as a separate press and release, so run_chord tracks it in `held` and releases it
// again if a later step fails.
std::expected<void, std::string> press_auto_submit_key(Locked& sim, AutoSubmitKey key) {
  switch (key) {
    case AutoSubmitKey::Enter:
      return run_chord(sim, {{vk::kVkReturn, KeyAction::Press, "Failed to press Return key"},
                             {vk::kVkReturn, KeyAction::Release, "Failed to release Return key"}});
    case AutoSubmitKey::CtrlEnter:
      return run_chord(sim, {{vk::kVkControl, KeyAction::Press, "Failed to press Control key"},
                             {vk::kVkReturn, KeyAction::Press, "Failed to press Return key"},
                             {vk::kVkReturn, KeyAction::Release, "Failed to release Return key"},
                             {vk::kVkControl, KeyAction::Release, "Failed to release Control key"}});
    case AutoSubmitKey::CmdEnter:
      return run_chord(sim, {{vk::kVkMeta, KeyAction::Press, "Failed to press Meta/Cmd key"},
                             {vk::kVkReturn, KeyAction::Press, "Failed to press Return key"},
                             {vk::kVkReturn, KeyAction::Release, "Failed to release Return key"},
                             {vk::kVkMeta, KeyAction::Release, "Failed to release Meta/Cmd key"}});
  }
  // Reached only when `key` holds a value outside the enumerators handled above.
  return std::unexpected(std::string("Unknown auto-submit key"));
}

// A missing simulator and a poisoned one both give nullopt. It takes the same lock as the chords,
// so it waits for one in progress.
std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position(const platform::shell::AppHandle& app) {
  auto locked = lock_simulator(app);
  if (!locked) return std::nullopt;
  return locked->simulator().cursor_position();
}

}  // namespace velto::input

namespace velto::input {

namespace {
std::mutex g_create_mu;  // two concurrent calls create one simulator
}

std::expected<std::shared_ptr<InputSimulatorState>, std::string> shared_simulator(
    const platform::shell::AppHandle& app, const SimulatorFactory& create) {
  // Covers the lookup, the creation and the placing together; with a gap between them, two callers
  // could both find nothing and each create a simulator. `create` runs under this lock and must
  // not call back into this function.
  std::lock_guard<std::mutex> g(g_create_mu);
  if (auto existing = app.try_state<InputSimulatorState>()) return existing;
  auto made = create ? create() : platform::input::create_x11_input_simulator();
  // Nothing has been placed at this point, so a later call tries the creation again.
  if (!made) return std::unexpected(made.error());
  auto services = app.try_state<clipboard::DeliveryServices>();
  // The clock is chosen once, at creation: the delivery services' own if they are already placed,
  // otherwise the real one. Services placed later do not change it.
  auto clock = services && services->clock ? services->clock : utils::real_clock_ptr();
  auto state = std::make_shared<InputSimulatorState>(std::move(*made), std::move(clock));
  app.state().manage(state);
  return state;
}

}  // namespace velto::input

