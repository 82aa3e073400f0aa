/*
 * Moves a virtual clock by hand while a second thread sleeps or waits on it, so seconds of virtual
 * time need no real waiting. The threaded tests keep one order: start the thread, let
 * wait_for_waiters(1) confirm that it is waiting, then advance the clock or notify, then join. The
 * last test makes the same timed wait on the real clock, with a limit of 1 ms.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "utils/clock.hpp"

using namespace std::chrono_literals;
using velto::utils::VirtualClock;

TEST(VirtualClock, TimeMovesOnlyWhenAdvanced) {
  VirtualClock clock;
  const auto t0 = clock.now();
  const auto s0 = clock.system_now();
  EXPECT_EQ(clock.now(), t0);
  clock.advance(1500ms);
  EXPECT_EQ(clock.now() - t0, 1500ms);
  EXPECT_EQ(clock.system_now() - s0, 1500ms);
}

TEST(VirtualClock, SleepEndsWhenTheClockReachesItsEnd) {
  VirtualClock clock;
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    clock.sleep_for(10s);
    done = true;
  });
  // Without this the clock could move before the sleep begins: the sleep would then run from 9 s
  // to 19 s, the clock would stop at 10 s and join() would hang.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(9s);
  // No sleeper was due at 9 s: it is still asleep, with no real-time wait to show it.
  EXPECT_EQ(clock.due_sleepers(), 0u);
  EXPECT_EQ(clock.waiter_count(), 1u);
  EXPECT_FALSE(done.load());
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(done.load());
}

TEST(VirtualClock, TimedWaitEndsAtItsDeadlineOrWhenThePredicateHolds) {
  VirtualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  // -1 means the wait has not returned; 0 stands for a passed deadline and 1 for a predicate that
  // held.
  std::atomic<int> result{-1};

  std::thread waiter([&] {
    std::unique_lock<std::mutex> lk(mu);
    result = clock.wait_for(lk, cv, 5s, [&] { return ready; }) ? 1 : 0;
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(5s);
  waiter.join();
  EXPECT_EQ(result.load(), 0);

  std::thread waiter2([&] {
    std::unique_lock<std::mutex> lk(mu);
    result = clock.wait_for(lk, cv, 5s, [&] { return ready; }) ? 1 : 0;
  });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  {
    // Changed under the waiter's mutex, so the change cannot slip in between its check of the
    // predicate and its sleep. A notification lost there would leave it waiting, as nothing
    // advances the clock again.
    std::lock_guard<std::mutex> lk(mu);
    ready = true;
  }
  cv.notify_all();
  waiter2.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(clock.waiter_count(), 0u);
}

TEST(RealClock, TimedWaitReturnsThePredicate) {
  auto& clock = velto::utils::real_clock();
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lk(mu);
  EXPECT_FALSE(clock.wait_for(lk, cv, 1ms, [] { return false; }));
  EXPECT_TRUE(clock.wait_for(lk, cv, 1ms, [] { return true; }));
}
