/*
 * Forwards one clock to the standard library and simulates another whose times stand still until
 * they are moved by hand. In the simulation, sleepers block on the clock's own mutex and condition
 * variable, while a timed waiter blocks on its caller's and is listed in waiters_ so that
 * advance() can reach it. A waiter takes mu_ while holding its caller's lock, so advance() lets go
 * of mu_ before it notifies anyone. Arrivals and departures signal changed_, which the wait_for_
 * helpers block on.
 */
#include "utils/clock.hpp"

#include <algorithm>
#include <thread>

namespace velto::utils {

// ---- RealClock ----------------------------------------------------------------

Clock::SteadyTime RealClock::now() const { return std::chrono::steady_clock::now(); }
Clock::SystemTime RealClock::system_now() const { return std::chrono::system_clock::now(); }
void RealClock::sleep_for(Duration d) {
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
}
bool RealClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           SteadyTime deadline, const std::function<bool()>& pred) {
  return cv.wait_until(lock, deadline, pred);
}

// The static is built once, on first use, even when threads race here, and its own reference keeps
// real_clock()'s result valid.
std::shared_ptr<Clock> real_clock_ptr() {
  static std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}
Clock& real_clock() { return *real_clock_ptr(); }

// ---- VirtualClock ---------------------------------------------------------------

namespace {
// How often a timed waiter re-checks on its own; covers a notification that
// lands between its deadline check and its wait.
constexpr auto kWaiterRecheck = std::chrono::milliseconds(2);
}  // namespace

VirtualClock::VirtualClock()
    : VirtualClock(SystemTime(std::chrono::seconds(1704067200))) {}

VirtualClock::VirtualClock(SystemTime system_start)
    : steady_(SteadyTime(std::chrono::hours(1000))), system_(system_start) {}

VirtualClock::~VirtualClock() = default;

Clock::SteadyTime VirtualClock::now() const {
  std::lock_guard<std::mutex> lk(mu_);
  return steady_;
}

Clock::SystemTime VirtualClock::system_now() const {
  std::lock_guard<std::mutex> lk(mu_);
  return system_;
}

void VirtualClock::sleep_for(Duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  // A negative duration counts as zero, so the target is the present and the wait below returns at
  // once.
  const SteadyTime target = steady_ + std::max(d, Duration::zero());
  ++sleeping_;
  // Several threads may share a target, hence a multiset; the iterator stays valid while others
  // come and go, so each thread erases its own entry.
  const auto slot = sleep_targets_.insert(target);
  changed_.notify_all();
  sleepers_.wait(lk, [&] { return steady_ >= target; });
  sleep_targets_.erase(slot);
  --sleeping_;
  changed_.notify_all();
}

std::size_t VirtualClock::due_sleepers() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Counts targets at or before the current time: with targets 5, 10, 10 and 20 s at time 10 s,
  // the result is 3.
  return static_cast<std::size_t>(std::distance(sleep_targets_.begin(), sleep_targets_.upper_bound(steady_)));
}

std::shared_ptr<VirtualClock::Waiter> VirtualClock::add_waiter(std::condition_variable* cv, SteadyTime deadline) {
  auto w = std::make_shared<Waiter>();
  w->cv = cv;
  w->deadline = deadline;
  std::lock_guard<std::mutex> lk(mu_);
  waiters_.push_back(w);
  changed_.notify_all();
  return w;
}

void VirtualClock::remove_waiter(const std::shared_ptr<Waiter>& w) {
  {
    // Taking the guard waits out a notification that advance() is making through this cv. Once
    // alive is false, an older snapshot no longer touches the cv, which the caller may then
    // destroy.
    std::lock_guard<std::mutex> g(w->guard);
    w->alive = false;
  }
  std::lock_guard<std::mutex> lk(mu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  changed_.notify_all();
}

bool VirtualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                              SteadyTime deadline, const std::function<bool()>& pred) {
  auto w = add_waiter(&cv, deadline);
  bool result;
  for (;;) {
    if (pred()) {
      result = true;
      break;
    }
    if (now() >= deadline) {
      result = pred();
      break;
    }
    cv.wait_for(lock, kWaiterRecheck);
  }
  remove_waiter(w);
  return result;
}

void VirtualClock::advance(Duration d) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (d > Duration::zero()) {
      steady_ += d;
      system_ += std::chrono::duration_cast<SystemTime::duration>(d);
    }
    // The copied pointers keep the entries alive if their waiters leave after mu_ is released.
    waiters = waiters_;
    sleepers_.notify_all();
    changed_.notify_all();
  }
  for (auto& w : waiters) {
    std::lock_guard<std::mutex> g(w->guard);
    if (w->alive) w->cv->notify_all();
  }
}

void VirtualClock::set_system_time(SystemTime t) {
  std::lock_guard<std::mutex> lk(mu_);
  system_ = t;
}

std::size_t VirtualClock::waiter_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sleeping_ + waiters_.size();
}

bool VirtualClock::wait_for_waiters(std::size_t n, std::chrono::milliseconds real_bound) const {
  std::unique_lock<std::mutex> lk(mu_);
  return changed_.wait_for(lk, real_bound, [&] { return sleeping_ + waiters_.size() >= n; });
}

bool VirtualClock::wait_for_deadline(SteadyTime deadline, std::chrono::milliseconds real_bound) const {
  std::unique_lock<std::mutex> lk(mu_);
  return changed_.wait_for(lk, real_bound, [&] {
    // The match is exact: a 60 s wait begun at time T is found only by T + 60 s.
    return sleep_targets_.contains(deadline) ||
           std::any_of(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w->deadline == deadline; });
  });
}

}  // namespace velto::utils
