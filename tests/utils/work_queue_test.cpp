/*
 * Drives a WorkQueue through bursts, full queues, timers and shutdown, on a VirtualClock so that
 * due times and stop bounds pass only when a test advances them. Where the backlog matters, a Gate
 * job parks the single worker: after its entered promise is set, posted jobs pile up undisturbed
 * until open is set. Jobs append to a vector under a mutex, and the tests compare its order and
 * length once flush has gone through the queue.
 */
#include "utils/work_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/threads.hpp"
#include "utils/clock.hpp"

using namespace std::chrono_literals;
using velto::utils::VirtualClock;
using velto::utils::WorkQueue;
using Posted = WorkQueue::Posted;

namespace {

// Holds a worker inside a job until opened.
struct Gate {
  std::promise<void> entered;
  std::promise<void> open;
  // Taken from open, so it must stay declared after it: members are initialised in declaration
  // order.
  std::shared_future<void> opened{open.get_future().share()};
  // The job captures this, so the Gate must outlive it, and it runs once per Gate: a second
  // set_value on entered would throw.
  WorkQueue::Job job() {
    return [this] {
      entered.set_value();
      opened.wait();
    };
  }
};

WorkQueue::Options options(std::shared_ptr<VirtualClock> clock, std::size_t workers, std::size_t capacity,
                           WorkQueue::Overflow overflow) {
  WorkQueue::Options o;
  o.name = "test-queue";
  o.workers = workers;
  o.capacity = capacity;
  o.overflow = overflow;
  o.clock = std::move(clock);
  return o;
}

}  // namespace

TEST(WorkQueue, ABurstRunsInOrderOnItsFixedThreads) {
  auto clock = std::make_shared<VirtualClock>();
  const auto before = velto::test::thread_count();
  WorkQueue q(options(clock, 1, 16, WorkQueue::Overflow::KeepAll));
  std::mutex mu;
  std::vector<int> ran;
  std::size_t over = 0;
  std::size_t most_threads = 0;
  Gate gate;
  q.post(gate.job());
  // Without this wait the worker might not have taken the gate job yet, and it would count as one
  // of the waiting jobs, making the number past the bound inexact.
  gate.entered.get_future().wait();
  for (int i = 0; i < 1000; ++i) {
    // i is captured by value because the job runs long after the loop has moved on.
    const auto p = q.post([&, i] {
      std::lock_guard<std::mutex> g(mu);
      ran.push_back(i);
    });
    ASSERT_TRUE(WorkQueue::accepted(p));
    if (p == Posted::OverBound) ++over;
    most_threads = std::max(most_threads, velto::test::thread_count());
  }
  gate.open.set_value();
  ASSERT_TRUE(velto::test::flush(q));
  EXPECT_LE(most_threads, before + 1);
  EXPECT_EQ(q.threads(), 1u);
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(ran.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ran[static_cast<std::size_t>(i)], i);
  // Nothing was lost, but the queue said when it ran past its bound.
  EXPECT_EQ(over, 1000u - 16u);
}

TEST(WorkQueue, PastTheBoundEachRuleKeepsWhatItPromises) {
  struct Case {
    WorkQueue::Overflow overflow;
    std::vector<Posted> results;  // for jobs 1..5 with capacity 3 while job 0 runs
    std::vector<int> ran;
  };
  // With capacity 3, jobs 1 to 3 fill the queue. DropOldest then loses 1 to make room for 4 and 2
  // for 5, leaving 3, 4, 5; RefuseNew turns 4 and 5 away.
  const std::vector<Case> cases = {
      {WorkQueue::Overflow::DropOldest,
       {Posted::Queued, Posted::Queued, Posted::Queued, Posted::DroppedOldest, Posted::DroppedOldest},
       {0, 3, 4, 5}},
      {WorkQueue::Overflow::RefuseNew,
       {Posted::Queued, Posted::Queued, Posted::Queued, Posted::Refused, Posted::Refused},
       {0, 1, 2, 3}},
      {WorkQueue::Overflow::KeepAll,
       {Posted::Queued, Posted::Queued, Posted::Queued, Posted::OverBound, Posted::OverBound},
       {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.overflow));
    auto clock = std::make_shared<VirtualClock>();
    WorkQueue q(options(clock, 1, 3, c.overflow));
    std::mutex mu;
    std::vector<int> ran;
    Gate gate;
    ASSERT_EQ(q.post([&] {
      gate.job()();
      std::lock_guard<std::mutex> g(mu);
      ran.push_back(0);
    }), Posted::Queued);
    gate.entered.get_future().wait();  // job 0 runs: it does not count against the bound
    std::vector<Posted> results;
    for (int i = 1; i <= 5; ++i)
      results.push_back(q.post([&, i] {
        std::lock_guard<std::mutex> g(mu);
        ran.push_back(i);
      }));
    EXPECT_EQ(results, c.results);
    gate.open.set_value();
    // A flush job would be one more post past the bound: wait for the count.
    for (int tries = 0; tries < 10000; ++tries) {
      {
        std::lock_guard<std::mutex> g(mu);
        if (ran.size() >= c.ran.size()) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    // The backlog is gone by now, so the flush job fits within the bound. It runs behind any
    // surplus job, which would therefore show up in ran.
    ASSERT_TRUE(velto::test::flush(q));
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(ran, c.ran);
  }
}

TEST(WorkQueue, TimersFireAtTheirTimeInOrder) {
  auto clock = std::make_shared<VirtualClock>();
  WorkQueue q(options(clock, 1, 8, WorkQueue::Overflow::KeepAll));
  std::mutex mu;
  std::vector<std::string> fired;
  auto mark = [&](std::string s) {
    return [&, s] {
      std::lock_guard<std::mutex> g(mu);
      fired.push_back(s);
    };
  };
  // Posted first but due last: order follows the due time, and the two 1 s timers keep their
  // posting order.
  q.post_after(4s, mark("4s"));
  q.post_after(1s, mark("1s-a"));
  q.post_after(1s, mark("1s-b"));
  ASSERT_TRUE(velto::test::flush(q));
  EXPECT_TRUE(fired.empty());
  clock->advance(999ms);
  ASSERT_TRUE(velto::test::flush(q));
  EXPECT_TRUE(fired.empty());
  clock->advance(1ms);
  ASSERT_TRUE(velto::test::flush(q));
  EXPECT_EQ(fired, (std::vector<std::string>{"1s-a", "1s-b"}));
  // 999 ms + 1 ms + 3 s reaches exactly the 4 s mark.
  clock->advance(3s);
  ASSERT_TRUE(velto::test::flush(q));
  EXPECT_EQ(fired, (std::vector<std::string>{"1s-a", "1s-b", "4s"}));
  EXPECT_EQ(q.pending(), 0u);
}

TEST(WorkQueue, StopRunsDueJobsDropsTimersAndRefusesNewOnes) {
  auto clock = std::make_shared<VirtualClock>();
  WorkQueue q(options(clock, 1, 8, WorkQueue::Overflow::KeepAll));
  std::atomic<int> ran{0};
  std::atomic<bool> timer{false};
  Gate gate;
  q.post(gate.job());
  gate.entered.get_future().wait();
  for (int i = 0; i < 5; ++i) q.post([&] { ++ran; });
  q.post_after(10s, [&] { timer = true; });
  std::thread opener([&] {
    // Opens the gate only once stop() is waiting, so stop meets a busy worker.
    clock->wait_for_waiters(1);
    gate.open.set_value();
  });
  // Virtual time stands still here, so the 1 s bound cannot run out and stop returns true once the
  // backlog has run.
  EXPECT_TRUE(q.stop(1s));
  opener.join();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_FALSE(timer.load());
  EXPECT_EQ(q.post([&] { ++ran; }), Posted::Refused);
  EXPECT_EQ(q.threads(), 0u);
}

TEST(WorkQueue, StopGivesUpOnABusyWorkerAfterItsBound) {
  auto clock = std::make_shared<VirtualClock>();
  auto q = std::make_unique<WorkQueue>(options(clock, 1, 8, WorkQueue::Overflow::KeepAll));
  auto gate = std::make_shared<Gate>();
  // The job holds its own reference to the gate, since it is still waiting on it after the queue
  // is destroyed.
  q->post([gate] { gate->job()(); });
  gate->entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { return q->stop(2s); });
  ASSERT_TRUE(clock->wait_for_waiters(1));
  clock->advance(1s);
  // One of the two virtual seconds has passed, so stop must still be waiting.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  clock->advance(1s);
  EXPECT_FALSE(stopped.get());
  q.reset();  // the queue is gone; its busy worker finishes on its own
  gate->open.set_value();
}

TEST(WorkQueue, AJobMayStopItsOwnQueue) {
  auto clock = std::make_shared<VirtualClock>();
  auto q = std::make_shared<WorkQueue>(options(clock, 1, 8, WorkQueue::Overflow::KeepAll));
  std::promise<bool> stopped;
  // stop is called on the worker itself, so it must not wait for that thread to end.
  q->post([&] { stopped.set_value(q->stop(1s)); });
  auto f = stopped.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}
