#pragma once
// A small unbounded first-in-first-out channel between threads.
//
// The sending side closes it (close()); the receiving side drops it
// (drop_receiver()), after which send() refuses items. Receiving with a
// deadline goes through the injectable clock.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "utils/clock.hpp"

namespace velto::engine_supervisor {

template <class T>
class Channel {
 public:
  enum class Recv { Item, Closed, Timeout };

  // False when the receiver is gone or the channel was closed; the item is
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

  // Blocks until an item is there or the channel is closed and empty.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Waits until an item arrives, the channel closes, or `deadline` (nullopt:
  // no deadline) of `clock` has come.
  Recv recv_until(utils::Clock& clock, std::optional<utils::Clock::SteadyTime> deadline, T& out) {
    std::unique_lock<std::mutex> g(mu_);
    auto ready = [this] { return !items_.empty() || closed_; };
    if (deadline) {
      clock.wait_until(g, cv_, *deadline, ready);
    } else {
      cv_.wait(g, ready);
    }
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      return Recv::Item;
    }
    return closed_ ? Recv::Closed : Recv::Timeout;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

}  // namespace velto::engine_supervisor
