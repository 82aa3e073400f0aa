// Waits for something another thread or process does: checks `done` every
// `step` until it holds or `bound` (real time) has passed, and returns
// whether it held. A bound on a wait for an event, never proof of one.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velto::test {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace velto::test
