#pragma once
// Injectable time. Every timer, sleep and timed wait in the program goes
// through a Clock so that tests can run on a VirtualClock that advances only
// when the test says so.
//
//   RealClock    - steady_clock / system_clock, real sleeps and timed waits.
//   VirtualClock - both times move only through advance()/set_system_time();
//                  advancing wakes every sleeper and timed waiter whose
//                  deadline has come.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace velto::utils {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time.
  virtual SteadyTime now() const = 0;
  // Wall-clock time.
  virtual SystemTime system_now() const = 0;
  // Blocks the calling thread for `d` (of this clock's time).
  virtual void sleep_for(Duration d) = 0;
  // Waits on `cv` (with `lock` held on entry and exit) until `pred()` is true
  // or `deadline` has come. Returns pred() at the end. Whoever changes the
  // state behind `pred` notifies `cv` as usual.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          SteadyTime deadline, const std::function<bool()>& pred) = 0;

  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
                const std::function<bool()>& pred) {
    return wait_until(lock, cv, now() + d, pred);
  }
};

class RealClock final : public Clock {
 public:
  SteadyTime now() const override;
  SystemTime system_now() const override;
  void sleep_for(Duration d) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  SteadyTime deadline, const std::function<bool()>& pred) override;
};

// The process's real clock.
Clock& real_clock();
std::shared_ptr<Clock> real_clock_ptr();

class VirtualClock final : public Clock {
 public:
  // Starts at an arbitrary steady origin and at the given wall time
  // (default 2024-01-01T00:00:00Z).
  VirtualClock();
  explicit VirtualClock(SystemTime system_start);
  ~VirtualClock() override;

  SteadyTime now() const override;
  SystemTime system_now() const override;
  void sleep_for(Duration d) override;
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  SteadyTime deadline, const std::function<bool()>& pred) override;

  // Moves both times forward by `d` and wakes due sleepers and waiters.
  // Must not be called while holding a mutex that a waiter uses.
  void advance(Duration d);
  void set_system_time(SystemTime t);

  // Number of threads currently in sleep_for() or wait_until().
  std::size_t waiter_count() const;
  // Threads in sleep_for() whose wake-up time has come but that have not yet
  // returned. Zero right after advance() proves that no sleeper was due: a
  // check that a timer has not fired needs no real-time wait.
  std::size_t due_sleepers() const;
  // Blocks (for at most `real_bound` of real time) until at least `n` threads
  // are waiting on this clock. Returns whether that happened.
  bool wait_for_waiters(std::size_t n,
                        std::chrono::milliseconds real_bound = std::chrono::seconds(10)) const;
  // Blocks (for at most `real_bound` of real time) until some thread sleeps or
  // waits on this clock until exactly `deadline`. Unlike a count, this tells a
  // test that the one wait it is about (say, a reply due 60 s from now) has
  // begun, whatever other short waits come and go meanwhile.
  bool wait_for_deadline(SteadyTime deadline,
                         std::chrono::milliseconds real_bound = std::chrono::seconds(10)) const;

 private:
  struct Waiter {
    std::condition_variable* cv;
    SteadyTime deadline;
    std::mutex guard;  // held while notifying; cleared `alive` under it
    bool alive{true};
  };
  std::shared_ptr<Waiter> add_waiter(std::condition_variable* cv, SteadyTime deadline);
  void remove_waiter(const std::shared_ptr<Waiter>& w);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // waiter count / time changes
  std::condition_variable sleepers_;
  SteadyTime steady_;
  SystemTime system_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::size_t sleeping_{0};
  std::multiset<SteadyTime> sleep_targets_;
};

}  // namespace velto::utils
