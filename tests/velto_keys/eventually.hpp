// Waits (bounded, 5 s) for something another thread does in reaction to a
// scripted step, checking every millisecond.
#pragma once

#include <chrono>
#include <thread>

namespace velto::keys::test {

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace velto::keys::test
