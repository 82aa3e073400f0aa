#pragma once
// Hands one operation to the main thread and waits for its answer.
//
// The operation is posted with the shell's main-thread dispatch; the caller
// waits on a one-shot reply. An operation dropped unrun (the loop ended)
// answers "Main thread dropped the input request". The wait is bounded: when
// the main thread has not answered within `limit`, the request is abandoned
// (an operation that has not started yet never runs) and the caller gets
// "Main thread did not answer the input request within {} ms".

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/shell/shell.hpp"
#include "utils/clock.hpp"

namespace velto::clipboard {

namespace detail {

struct Reply {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::expected<void, std::string>> value;
  bool dropped = false;
  bool abandoned = false;
};

// The sending end: answers once; dropping it unanswered marks the request
// as dropped.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<Reply> r) : r_(std::move(r)) {}
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() {
    {
      std::lock_guard<std::mutex> g(r_->mu);
      if (!r_->value) r_->dropped = true;
    }
    r_->cv.notify_all();
  }
  bool abandoned() {
    std::lock_guard<std::mutex> g(r_->mu);
    return r_->abandoned;
  }
  void send(std::expected<void, std::string> v) {
    {
      std::lock_guard<std::mutex> g(r_->mu);
      r_->value = std::move(v);
    }
    r_->cv.notify_all();
  }

 private:
  std::shared_ptr<Reply> r_;
};

}  // namespace detail

template <class Op>
std::expected<void, std::string> run_on_main(const platform::shell::AppHandle& app, utils::Clock& clock,
                                             std::chrono::milliseconds limit, Op op) {
  auto reply = std::make_shared<detail::Reply>();
  auto sender = std::make_shared<detail::ReplySender>(reply);
  app.shell().post([sender = std::move(sender), op = std::move(op)]() mutable {
    if (sender->abandoned()) return;
    sender->send(op());
  });
  std::unique_lock<std::mutex> lk(reply->mu);
  clock.wait_for(lk, reply->cv, limit, [&] { return reply->value.has_value() || reply->dropped; });
  if (reply->value) return std::move(*reply->value);
  if (reply->dropped) return std::unexpected(std::string("Main thread dropped the input request"));
  reply->abandoned = true;
  return std::unexpected(fmt::format("Main thread did not answer the input request within {} ms", limit.count()));
}

}  // namespace velto::clipboard
