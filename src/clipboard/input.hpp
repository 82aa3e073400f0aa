#pragma once
// The shared input simulator and the key sequences the program synthesises.
//
// `InputSimulatorState` is the one simulator behind one lock, created once
// (shared_simulator, which the command `initialize_enigo` reaches through
// the factory the set-up places) and kept in the shell's shared state; until
// then every synthesised input fails. The lock is held for a whole
// operation (a chord, a typed text, the start of a reliable paste), so
// synthesised inputs never interleave. A holder that fails by an exception
// leaves the lock unusable ("poisoned") for the rest of the run.
//
// Chords press named keys in a fixed order with fixed messages; a chord that
// fails half way releases the keys it pressed, in reverse order, before it
// returns the failing step's message (so no modifier stays held down).
//
// Log target: "velto_app_lib::clipboard".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "json/wire_enums.hpp"
#include "platform/input/synth/synth.hpp"
#include "platform/shell/shell.hpp"
#include "utils/clock.hpp"

namespace velto::input {

inline constexpr auto kChordPause = std::chrono::milliseconds(100);
inline constexpr std::string_view kLogTarget = "velto_app_lib::clipboard";

class InputSimulatorState {
 public:
  InputSimulatorState(std::unique_ptr<platform::input::InputSimulator> simulator,
                      std::shared_ptr<utils::Clock> clock);

  // The simulator while the lock is held.
  class Locked {
   public:
    Locked(Locked&&) noexcept = default;
    Locked& operator=(Locked&&) noexcept = default;
    ~Locked();
    platform::input::InputSimulator& simulator() { return *state_->simulator_; }
    utils::Clock& clock() { return *state_->clock_; }

   private:
    friend class InputSimulatorState;
    Locked(InputSimulatorState* s, std::unique_lock<std::mutex> lk);
    InputSimulatorState* state_;
    std::unique_lock<std::mutex> lk_;
    int uncaught_;
  };

  enum class TryFailure { Busy, Poisoned };

  // Waits for the lock. Error: "Failed to lock input simulator: ..." when an
  // earlier holder failed while holding it.
  std::expected<Locked, std::string> lock();
  // Takes the lock only when it is free.
  std::expected<Locked, TryFailure> try_lock();

 private:
  std::mutex mu_;
  bool poisoned_ = false;  // guarded by mu_
  std::unique_ptr<platform::input::InputSimulator> simulator_;
  std::shared_ptr<utils::Clock> clock_;
};

using Locked = InputSimulatorState::Locked;

// "Input simulator state is not initialized".
inline constexpr std::string_view kNotInitialized = "Input simulator state is not initialized";

// Looks up and locks the shared simulator as every synthesised input does.
std::expected<Locked, std::string> lock_simulator(const platform::shell::AppHandle& app);

// The paste chords and the auto-submit chord (called with the lock held).
std::expected<void, std::string> send_ctrl_v(Locked& sim);
std::expected<void, std::string> send_shift_insert(Locked& sim);
std::expected<void, std::string> send_ctrl_shift_v(Locked& sim);
std::expected<void, std::string> press_auto_submit_key(Locked& sim, AutoSubmitKey key);

// The pointer position; none without a simulator, with a poisoned lock, or
// when it cannot be read. Runs on the caller's thread and waits for the lock.
std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position(const platform::shell::AppHandle& app);

}  // namespace velto::input

namespace velto::input {

using SimulatorFactory =
    std::function<std::expected<std::unique_ptr<platform::input::InputSimulator>, std::string>()>;

// The shared simulator of `app`: the one already there, or a new one (the
// X11 backing unless `create` is given, on the delivery services' clock)
// placed into the shared state. Logs nothing; the error is the backing's.
std::expected<std::shared_ptr<InputSimulatorState>, std::string> shared_simulator(
    const platform::shell::AppHandle& app, const SimulatorFactory& create = {});

}  // namespace velto::input

