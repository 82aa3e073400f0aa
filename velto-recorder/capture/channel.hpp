#pragma once
// An unbounded multi-producer, single-consumer queue whose two ends know of
// each other: the receiver sees "disconnected" once every sender is gone, a send fails
// (giving the value back) once the receiver is gone. Timed receives run on an
// injectable clock, so tests drive the bounds with a virtual clock.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "utils/clock.hpp"

namespace velto::recorder {

template <class T>
struct Received {
  std::optional<T> value;
  bool disconnected = false;  // no value and no sender left
  bool timed_out = false;     // no value within the bound
};

template <class T>
class Channel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
    Sender(const Sender& o) : s_(o.s_) {
      if (s_) {
        std::lock_guard lk(s_->mu);
        ++s_->senders;
      }
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { reset(); }

    void reset() {
      if (!s_) return;
      {
        std::lock_guard lk(s_->mu);
        --s_->senders;
      }
      s_->cv.notify_all();
      s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

    // nullopt when queued; the value back when the receiver is gone.
    std::optional<T> send(T value) const {
      if (!s_) return std::optional<T>(std::move(value));
      {
        std::lock_guard lk(s_->mu);
        if (!s_->receiver_alive) return std::optional<T>(std::move(value));
        s_->queue.push_back(std::move(value));
      }
      s_->cv.notify_all();
      return std::nullopt;
    }

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Receiver() { close(); }

    void close() {
      if (!s_) return;
      std::deque<T> dropped;
      {
        std::lock_guard lk(s_->mu);
        s_->receiver_alive = false;
        dropped.swap(s_->queue);
      }
      s_.reset();
      // `dropped` is destroyed here, outside the lock.
    }

    Received<T> try_recv() {
      std::lock_guard lk(s_->mu);
      return take_locked();
    }

    // Waits at most `bound` of `clock`'s time.
    Received<T> recv_timeout(utils::Clock& clock, utils::Clock::Duration bound) {
      std::unique_lock lk(s_->mu);
      const bool ready = clock.wait_for(lk, s_->cv, bound, [&] { return !s_->queue.empty() || s_->senders == 0; });
      auto r = take_locked();
      if (!ready && !r.value && !r.disconnected) r.timed_out = true;
      return r;
    }

    // Waits at most `bound` of real time (short polls, not program bounds).
    Received<T> recv_timeout_real(std::chrono::nanoseconds bound) {
      std::unique_lock lk(s_->mu);
      s_->cv.wait_for(lk, bound, [&] { return !s_->queue.empty() || s_->senders == 0; });
      auto r = take_locked();
      if (!r.value && !r.disconnected) r.timed_out = true;
      return r;
    }

    // Only for a value known to be queued or on its way.
    Received<T> recv() {
      std::unique_lock lk(s_->mu);
      s_->cv.wait(lk, [&] { return !s_->queue.empty() || s_->senders == 0; });
      return take_locked();
    }

   private:
    Received<T> take_locked() {
      Received<T> r;
      if (!s_->queue.empty()) {
        r.value.emplace(std::move(s_->queue.front()));
        s_->queue.pop_front();
      } else if (s_->senders == 0) {
        r.disconnected = true;
      }
      return r;
    }
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace velto::recorder
