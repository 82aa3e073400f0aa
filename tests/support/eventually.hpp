// Waiting for a condition that another thread or process brings about:
// polls `done` until it holds or `bound` of real time has passed. A watchdog
// for threads and processes the test does not own, never proof of a wait of
// the program's own.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velto::test {

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace velto::test
