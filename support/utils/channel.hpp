#pragma once
// A small unbounded first-in-first-out channel between threads: the one queue
// the program's threads hand work and messages through.
//
// send() never blocks. The sending side closes the channel (close()); the
// receiving side may drop it (drop_receiver()), after which send() refuses
// items. Waits with a deadline go through the injectable clock; a wait
// without one is an hour-long bound re-armed until something arrives, so no
// wait is unbounded.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "utils/clock.hpp"

namespace velto::utils {

template <class T>
class Channel {
 public:
  enum class Recv { Item, Closed, Timeout };

  // False when the channel is closed or its receiver is gone; the item is
  // dropped.
  bool send(T item) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (receiver_gone_ || closed_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }

  void close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  void drop_receiver() {
    std::lock_guard<std::mutex> g(mu_);
    receiver_gone_ = true;
    items_.clear();
  }

  bool receiver_gone() const {
    std::lock_guard<std::mutex> g(mu_);
    return receiver_gone_;
  }
  bool closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }

  std::optional<T> try_recv() {
    std::lock_guard<std::mutex> g(mu_);
    return take_locked();
  }

  // Blocks until an item is there; nullopt once the channel is closed and
  // empty.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> g(mu_);
    while (!cv_.wait_for(g, kIdleBound, [this] { return ready(); })) {
    }
    return take_locked();
  }

  // Waits until an item arrives, the channel closes, or `deadline` (nullopt:
  // none) of `clock` has come. A queued item is always taken first.
  Recv recv_until(Clock& clock, std::optional<Clock::SteadyTime> deadline, T& out) {
    std::unique_lock<std::mutex> g(mu_);
    auto pred = [this] { return ready(); };
    for (;;) {
      clock.wait_until(g, cv_, deadline ? *deadline : clock.now() + kIdleBound, pred);
      if (auto item = take_locked()) {
        out = std::move(*item);
        return Recv::Item;
      }
      if (closed_) return Recv::Closed;
      if (deadline) return Recv::Timeout;
    }
  }

  // Waits at most `bound` of `clock` for an item.
  std::optional<T> recv_for(Clock& clock, Clock::Duration bound) {
    std::unique_lock<std::mutex> g(mu_);
    clock.wait_for(g, cv_, bound, [this] { return ready(); });
    return take_locked();
  }

 private:
  static constexpr std::chrono::hours kIdleBound{1};

  bool ready() const { return !items_.empty() || closed_; }
  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

}  // namespace velto::utils
