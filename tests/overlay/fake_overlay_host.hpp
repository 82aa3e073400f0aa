/*
 * Stands in for the real overlay window host by recording calls and holding work back. Window
 * calls overwrite plain fields or append to log, and both emit methods append to events, so a test
 * can read back state and order. Posted tasks and timers only pile up until run or advance
 * executes them on the calling thread.
 */
#pragma once
// An overlay host that records window operations and events and runs posted
// tasks and timers when the test says so (timers on a virtual time line).

#include <map>
#include <mutex>

#include "overlay/overlay.hpp"

namespace velto::overlay::testing {

class FakeOverlayHost final : public OverlayHost {
 public:
  std::expected<void, std::string> create_window() override {
    window = true;
    return {};
  }
  bool has_window() override { return window; }
  std::expected<void, std::string> set_bounds(const Bounds& b) override {
    bounds = b;
    return {};
  }
  void show_window() override {
    visible = true;
    log.push_back("show");
  }
  void hide_window() override {
    visible = false;
    log.push_back("hide");
  }
  void raise_window() override { log.push_back("raise"); }
  void emit_all(std::string_view e, const std::string& p) override { events.push_back(std::string(e) + " " + p); }
  void emit_to_overlay(std::string_view e, const std::string& p) override {
    events.push_back("overlay:" + std::string(e) + " " + p);
  }
  bool post(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mu);
    queue.push_back(std::move(task));
    return true;
  }
  void post_delayed(std::chrono::milliseconds d, std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mu);
    // The due time counts from virtual now, so a timer set with 50 ms while now is 30 falls due at
    // 80.
    timers.emplace(now + d, std::move(task));
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override { return cursor; }
  std::vector<Monitor> monitors() override { return all; }
  std::optional<Monitor> primary_monitor() override {
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  std::optional<std::uint32_t> text_scale_percent() override { return text_scale; }

  // Runs queued tasks (and what they queue) until none is left.
  void run() {
    while (true) {
      std::vector<std::function<void()>> q;
      {
        std::lock_guard<std::mutex> lock(mu);
        // Taking the whole batch lets tasks run unlocked; a task that calls post would otherwise
        // lock mu twice.
        q.swap(queue);
      }
      if (q.empty()) return;
      for (auto& t : q) t();
    }
  }
  // Moves the time line on, firing due timers in order.
  void advance(std::chrono::milliseconds d) {
    const auto until = now + d;
    while (true) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = timers.begin();
        // Tasks already queued stay queued if no timer is due, since run is called only after a
        // timer fires.
        if (it == timers.end() || it->first > until) break;
        // Stepping to the due time first lets a chained timer still fire within this call if it
        // falls by until.
        now = it->first;
        task = std::move(it->second);
        timers.erase(it);
      }
      task();
      run();
    }
    now = until;
  }

  std::mutex mu;
  bool window = false;
  bool visible = false;
  Bounds bounds;
  std::vector<std::string> log;
  std::vector<std::string> events;
  std::vector<std::function<void()>> queue;
  // Timers with equal due times fire in the order they were added.
  std::multimap<std::chrono::milliseconds, std::function<void()>> timers;
  std::chrono::milliseconds now{0};
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor;
  std::vector<Monitor> all = {Monitor{"one", 1920, 1080, 0, 0, 1.0}};
  std::optional<std::uint32_t> text_scale;
};

}  // namespace velto::overlay::testing
