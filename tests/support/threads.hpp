// Thread helpers for tests: count the threads of this process (to show a
// burst of events does not pile up threads) and wait for a work queue to
// have run everything due.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>

#include "utils/work_queue.hpp"

namespace velto::test {

inline std::size_t thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Posts a marker and waits (at most 10 s of real time) until it ran: with one
// worker, every job due before it has run by then. False when the queue
// refused the marker or it did not run in time.
inline bool flush(utils::WorkQueue& q) {
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  if (!utils::WorkQueue::accepted(q.post([done] { done->set_value(); }))) return false;
  return ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

}  // namespace velto::test
