/*
 * Callers post and stop, workers run, and the two sides meet in a State that each worker co-owns
 * through a shared_ptr, so a detached worker can outlive the WorkQueue object. Every post ends in
 * post_at(), which files the job under (due time, sequence number) and bumps a version counter.
 * run_worker() runs the front of that map unlocked once it is due, and otherwise sleeps until the
 * version moves or the deadline passes. stop() raises the flag that refuses further posts, then
 * waits for the count of live workers to fall.
 */
#include "utils/work_queue.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace velto::utils {

namespace {
// An idle worker re-arms its wait at this bound, so no wait is unbounded.
constexpr std::chrono::hours kIdleBound{1};
}  // namespace

WorkQueue::WorkQueue(Options options) : options_(std::move(options)), state_(std::make_shared<State>()) {
  if (options_.workers == 0) options_.workers = 1;
  // With at least one slot, a queue at its bound is never empty, so the DropOldest search always
  // has an element to find.
  if (options_.capacity == 0) options_.capacity = 1;
  // Linux limits a thread name to 15 bytes plus the terminator; with a longer one
  // pthread_setname_np fails and the thread stays unnamed.
  if (options_.name.size() > 15) options_.name.resize(15);
  state_->clock = options_.clock ? options_.clock : real_clock_ptr();
}

WorkQueue::~WorkQueue() { stop(); }

WorkQueue::Posted WorkQueue::post(Job job) { return post_at(state_->clock->now(), std::move(job)); }

WorkQueue::Posted WorkQueue::post_after(Clock::Duration delay, Job job) {
  return post_at(state_->clock->now() + delay, std::move(job));
}

WorkQueue::Posted WorkQueue::post_at(Clock::SteadyTime due, Job job) {
  auto& s = *state_;
  Job dropped;  // destroyed outside the lock: it may own its owner
  Posted result = Posted::Queued;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.stopping) return Posted::Refused;
    if (s.jobs.size() >= options_.capacity) {
      switch (options_.overflow) {
        case Overflow::RefuseNew: return Posted::Refused;
        case Overflow::KeepAll: result = Posted::OverBound; break;
        case Overflow::DropOldest: {
          // Oldest means the lowest sequence number, not the earliest due time: with {due 10 s,
          // seq 0} and {due 1 s, seq 1} waiting, the ten-second timer is dropped.
          auto oldest = std::min_element(s.jobs.begin(), s.jobs.end(), [](const auto& a, const auto& b) {
            return a.first.second < b.first.second;
          });
          dropped = std::move(oldest->second);
          s.jobs.erase(oldest);
          result = Posted::DroppedOldest;
          break;
        }
      }
    }
    while (threads_.size() < options_.workers) {
      try {
        threads_.emplace_back([st = state_, name = options_.name] {
          pthread_setname_np(pthread_self(), name.c_str());
          run_worker(st);
        });
        // The new thread blocks on mu until post_at() releases it, so it cannot decrement live
        // before this increment.
        ++s.live;
      } catch (const std::system_error&) {
        if (threads_.empty()) return Posted::Refused;
        break;  // fewer workers than asked; the ones there serve the queue
      }
    }
    s.jobs.emplace(std::pair{due, s.next_seq++}, std::move(job));
    ++s.version;
  }
  s.cv.notify_all();
  return result;
}

void WorkQueue::run_worker(const std::shared_ptr<State>& st) {
  auto& s = *st;
  auto& clock = *s.clock;
  std::unique_lock<std::mutex> g(s.mu);
  for (;;) {
    if (!s.jobs.empty()) {
      auto first = s.jobs.begin();
      if (first->first.first <= clock.now()) {
        Job job = std::move(first->second);
        s.jobs.erase(first);
        g.unlock();
        job();
        // The captures are destroyed before the lock is retaken: their destructors may call back
        // into the queue, and mu is not recursive.
        job = nullptr;
        g.lock();
        continue;
      }
      if (s.stopping) {
        // Only timers not yet due are left: they are dropped.
        auto timers = std::move(s.jobs);
        s.jobs.clear();
        g.unlock();
        timers.clear();
        g.lock();
        continue;
      }
    } else if (s.stopping) {
      break;
    }
    // Waiting on a version, not on the queue being non-empty, lets a job with an earlier due time
    // wake a worker that sleeps towards a later deadline.
    const auto seen = s.version;
    const auto deadline = s.jobs.empty() ? clock.now() + kIdleBound : s.jobs.begin()->first.first;
    clock.wait_until(g, s.cv, deadline, [&] { return s.version != seen; });
  }
  --s.live;
  s.done_cv.notify_all();
}

bool WorkQueue::stop(Clock::Duration bound) {
  auto& s = *state_;
  const auto self = std::this_thread::get_id();
  std::vector<std::thread> threads;
  bool ended;
  {
    std::unique_lock<std::mutex> g(s.mu);
    s.stopping = true;
    // Already stopped: the workers are no longer ours to wait for.
    if (threads_.empty()) return s.live == 0;
    ++s.version;
    s.cv.notify_all();
    const bool on_worker =
        std::any_of(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == self; });
    // A job that calls stop() keeps its own worker live, so waiting for zero would use up the
    // whole bound.
    const std::size_t allowed = on_worker ? 1 : 0;
    ended = s.clock->wait_until(g, s.done_cv, s.clock->now() + bound, [&] { return s.live <= allowed; });
    threads = std::move(threads_);
    threads_.clear();
  }
  for (auto& t : threads) {
    if (ended && t.get_id() != self)
      t.join();
    else
      t.detach();
  }
  return ended;
}

std::size_t WorkQueue::pending() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->jobs.size();
}

std::size_t WorkQueue::threads() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return threads_.size();
}

}  // namespace velto::utils
