#pragma once
// A process-wide once-cell: the first get_or_init() runs its initialiser and
// every later caller receives the same value. The result is kept whatever it
// is, so a cell of std::expected<T, E> keeps a failed initialisation too and
// never retries it. An initialiser that throws leaves the cell empty (the
// exception goes to that caller).
//
// Concurrent callers of get_or_init() block until the first one finishes. An
// initialiser must not touch its own cell.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace velto::utils {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The stored value, running `init` (a callable returning T) when empty.
  template <class F>
  const T& get_or_init(F&& init) {
    if (ready_.load(std::memory_order_acquire)) return *value_;
    std::lock_guard<std::mutex> lock(mu_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.emplace(std::forward<F>(init)());
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

  // The stored value, or nullptr when the cell is still empty.
  const T* get() const {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  // Stores `value` when the cell is empty; returns false (and drops `value`)
  // when it already holds one.
  bool set(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

  bool is_set() const { return ready_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace velto::utils
