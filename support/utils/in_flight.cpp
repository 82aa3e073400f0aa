/*
 * Keeps one process-wide map of descriptions under a mutex, keyed by a rising number. hold() adds
 * an entry and returns a handle to its token; release() or the token's destruction removes the
 * entry through end(), which wakes the waiters. wait_until() sleeps on the same condition variable
 * until the map is empty or the deadline passes.
 */
#include "utils/in_flight.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace velto::utils::in_flight {

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::string> held;  // by the order they were taken
};

Registry& registry() {
  // Never destroyed: holds may end on threads that outlive static
  // destruction.
  static auto* r = new Registry;
  return *r;
}

void end(std::uint64_t id) {
  auto& r = registry();
  {
    std::lock_guard<std::mutex> g(r.mu);
    // release() ends the hold and the token's destructor ends it again later, so an id already
    // gone must be harmless.
    if (r.held.erase(id) == 0) return;
  }
  r.cv.notify_all();
}

std::vector<std::string> list_locked(const Registry& r) {
  std::vector<std::string> out;
  out.reserve(r.held.size());
  for (const auto& [id, what] : r.held) out.push_back(what);
  return out;
}

}  // namespace

struct Hold::Token {
  std::uint64_t id = 0;
  ~Token() { end(id); }
};

void Hold::release() {
  if (token_) end(token_->id);
  token_.reset();
}

Hold hold(std::string what) {
  auto& r = registry();
  // Declared before the guard: if emplace throws, the mutex is unlocked first and the token's
  // destructor can lock it in end().
  auto token = std::make_shared<Hold::Token>();
  std::lock_guard<std::mutex> g(r.mu);
  token->id = ++r.next;
  r.held.emplace(token->id, std::move(what));
  return Hold(std::move(token));
}

std::vector<std::string> held() {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  return list_locked(r);
}

std::vector<std::string> wait_until(Clock& clock, Clock::SteadyTime deadline) {
  auto& r = registry();
  std::unique_lock<std::mutex> g(r.mu);
  clock.wait_until(g, r.cv, deadline, [&] { return r.held.empty(); });
  return list_locked(r);
}

}  // namespace velto::utils::in_flight
