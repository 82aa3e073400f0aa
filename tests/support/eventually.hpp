// Waits, with a bound, for a state another thread or process brings about,
// looking again every `step`.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velto::test {

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound,
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace velto::test
