// A key source that holds every call until the test lets it answer, as a
// Secret Service does that is slow to answer its searches and its stores.
// It may wait, so a protector asks it only on a thread of its own. The test
// keeps its gate: it says what the source answers, and counts the calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "platform/dpapi/dpapi.hpp"

namespace velto::test {

class StallingKeySource final : public dpapi::KeySource {
 public:
  struct Gate {
    // Every call from now on answers `a` (at once); the calls held so far too.
    void answer(dpapi::KeyLookup a) {
      {
        std::lock_guard lock(mu);
        answer_ = a;
      }
      cv.notify_all();
    }
    // Calls from now on are held again.
    void stall() {
      std::lock_guard lock(mu);
      answer_.reset();
    }
    // Whether `n` calls have reached the source within `bound`.
    bool reached(int n, std::chrono::seconds bound = std::chrono::seconds(30)) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, bound, [&] { return calls >= n; });
    }
    int creates_seen() {
      std::lock_guard lock(mu);
      return creates;
    }

    std::mutex mu;
    std::condition_variable cv;
    std::optional<dpapi::KeyLookup> answer_;
    int calls = 0;
    int creates = 0;
  };

  explicit StallingKeySource(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  dpapi::KeyLookup load() override { return pass(false); }
  dpapi::KeyLookup create() override { return pass(true); }
  bool may_wait() const override { return true; }

 private:
  dpapi::KeyLookup pass(bool create) {
    std::unique_lock lock(gate_->mu);
    ++gate_->calls;
    if (create) ++gate_->creates;
    gate_->cv.notify_all();
    gate_->cv.wait(lock, [&] { return gate_->answer_.has_value(); });
    return *gate_->answer_;
  }

  std::shared_ptr<Gate> gate_;
};

// Runs `call` on a thread of its own, as the interface's thread makes it,
// while the source is held, and gives its result. A call that waited for
// the source would not return: after a generous bound the source is let go
// (so that the call ends) and the test fails.
template <class F>
auto without_waiting(StallingKeySource::Gate& gate, F call) {
  auto f = std::async(std::launch::async, call);
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the call waited for the key source";
    gate.answer({});
  }
  return f.get();
}

}  // namespace velto::test
