#pragma once
// A small fixed set of worker threads with a bounded queue of jobs: the one
// way the program runs work off the caller's thread when the work is asked
// for once per event (a sound, a timer, a pipeline step). A burst of events
// therefore queues jobs instead of starting a thread each.
//
//   - `workers` threads (at least one) start with the first job and run the
//     jobs in the order they were posted; with one worker the jobs also end
//     in that order.
//   - post_at() holds a job until a time of the queue's clock (a timer); jobs
//     due at the same time run in posting order.
//   - The queue holds at most `capacity` jobs waiting to run (running jobs do
//     not count). Past the bound the queue's Overflow rule decides:
//       DropOldest - the longest-waiting job is dropped for the new one;
//       RefuseNew  - the new job is refused;
//       KeepAll    - nothing is lost: the job queues anyway and post() says
//                    the backlog is past the bound (for work that must run).
//     post() says which happened, so the owner can log it.
//   - stop() refuses new jobs, runs the jobs already due, drops the timers
//     not yet due, and waits (on the queue's clock, at most `bound`) for the
//     workers to end; workers still busy after the bound are left to finish
//     on their own (they own nothing of the caller's). Called from one of
//     the queue's own jobs, it does not wait for that job. The destructor
//     stops with kDefaultStopBound.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/clock.hpp"

namespace velto::utils {

class WorkQueue {
 public:
  enum class Overflow { DropOldest, RefuseNew, KeepAll };
  enum class Posted {
    Queued,         // accepted within the bound
    DroppedOldest,  // accepted; the oldest waiting job was dropped
    OverBound,      // accepted past the bound (KeepAll)
    Refused,        // refused: past the bound (RefuseNew) or stopped
  };
  using Job = std::function<void()>;

  static constexpr std::chrono::seconds kDefaultStopBound{5};

  struct Options {
    std::string name = "work-queue";  // thread name (at most 15 bytes are used)
    std::size_t workers = 1;
    std::size_t capacity = 64;
    Overflow overflow = Overflow::RefuseNew;
    // Times post_at()/post_after() and stop()'s bound; empty: the real clock.
    // The workers wait on it, so a test clock must really wait.
    std::shared_ptr<Clock> clock;
  };

  explicit WorkQueue(Options options);
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  Posted post(Job job);
  Posted post_at(Clock::SteadyTime due, Job job);
  Posted post_after(Clock::Duration delay, Job job);

  // True when stopped before `bound` ran out (see above).
  bool stop(Clock::Duration bound = kDefaultStopBound);

  // Jobs waiting (timers included), and threads started so far.
  std::size_t pending() const;
  std::size_t threads() const;
  Clock& clock() const { return *state_->clock; }

  // True for a post() result that accepted the job.
  static bool accepted(Posted p) { return p != Posted::Refused; }

 private:
  struct State {
    std::shared_ptr<Clock> clock;
    std::mutex mu;
    std::condition_variable cv;       // jobs, timers and stop
    std::condition_variable done_cv;  // a worker ended
    std::map<std::pair<Clock::SteadyTime, std::uint64_t>, Job> jobs;
    std::uint64_t next_seq = 0;
    std::uint64_t version = 0;  // bumped on every change a worker must see
    std::size_t live = 0;       // workers not yet ended
    bool stopping = false;
  };
  static void run_worker(const std::shared_ptr<State>& s);

  Options options_;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;  // guarded by state_->mu
};

}  // namespace velto::utils
