/*
 * Exercises a cell that is filled at most once, either by set() or by the first get_or_init() that
 * succeeds. Later calls get the stored value and their own initialiser or value is dropped. A
 * returned error counts as a value and is kept, while an exception leaves the cell empty for the
 * next caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "utils/once.hpp"

using velto::utils::OnceCell;

TEST(OnceCell, ConcurrentFirstUsersShareOneInitialisation) {
  OnceCell<int> cell;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element without a lock; the joins come
  // before the reads.
  std::vector<int> seen(16);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      seen[i] = cell.get_or_init([&] {
        ++runs;
        // Gives the other threads a chance to arrive while the value is still being made.
        std::this_thread::yield();
        return 42;
      });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (int v : seen) EXPECT_EQ(v, 42);
}

TEST(OnceCell, AFailedResultIsKept) {
  OnceCell<std::expected<int, std::string>> cell;
  int runs = 0;
  auto init = [&]() -> std::expected<int, std::string> {
    ++runs;
    return std::unexpected(std::string("engine status 3"));
  };
  EXPECT_EQ(cell.get_or_init(init).error(), "engine status 3");
  EXPECT_EQ(cell.get_or_init(init).error(), "engine status 3");
  EXPECT_EQ(runs, 1);
}

TEST(OnceCell, SetKeepsTheFirstValue) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  EXPECT_EQ(*cell.get(), "first");
  EXPECT_EQ(cell.get_or_init([] { return std::string("third"); }), "first");
}

TEST(OnceCell, AThrowingInitialiserLeavesTheCellEmpty) {
  OnceCell<int> cell;
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(cell.is_set());
  // The exception stored nothing, so this second initialiser runs and its 7 is kept.
  EXPECT_EQ(cell.get_or_init([] { return 7; }), 7);
}
