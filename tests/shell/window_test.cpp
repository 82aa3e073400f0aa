// Main window behaviour: the fitting rule, close-to-hide for every window,
// and the shared shell part's main-thread hand-over.
#include <gtest/gtest.h>

#include <thread>

#include "main_window/main_window.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "platform/shell/linux/headless_shell.hpp"

using namespace velto;
using namespace velto::platform::shell;

// Checks the window rules on a fake shell that keeps window state for inspection, and task order
// on a headless shell that runs its own loop. The first test feeds monitors straight to the size
// rule, then applies it to a created window through the shell. The second sends close requests
// through a hook, which has to be set before the request is made. The third posts from several
// threads while the loop's first task is still running.
TEST(MainWindow, FitsItsMonitor) {
  struct Case {
    std::optional<MonitorInfo> monitor;
    double w, h;
  };
  // The sizes follow nine tenths of the monitor's size divided by its scale, capped at 1200 by 800
  // and raised to the minimum passed in. For 1366x768 at 1.25 that is 1092.8x614.4, then
  // 983.52x552.96, and the height rises to 600.
  const Case cases[] = {
      {MonitorInfo{0, 0, 1920, 1080, 1.0}, 1200, 800},
      {MonitorInfo{0, 0, 1366, 768, 1.25}, 983.52, 600},
      {MonitorInfo{0, 0, 1024, 600, 1.0}, 921.6, 600},
      {MonitorInfo{0, 0, 3840, 2160, 2.0}, 1200, 800},
      {std::nullopt, 1080, 720},
  };
  for (const auto& c : cases) {
    auto [w, h] = app::fitted_main_window_size(c.monitor, 720, 600);
    EXPECT_NEAR(w, c.w, 1e-6);
    EXPECT_NEAR(h, c.h, 1e-6);
  }
  auto shell = std::make_shared<FakeShell>();
  shell->set_monitor(MonitorInfo{0, 0, 1920, 1080, 1.0});
  WindowSpec spec;
  spec.label = "main";
  ASSERT_TRUE(shell->create_window(spec));
  app::fit_main_window(AppHandle(shell), "main", 720, 600);
  auto w = shell->window("main");
  ASSERT_TRUE(w->size);
  EXPECT_EQ(*w->size, std::make_pair(1200.0, 800.0));
  EXPECT_TRUE(w->centred);
}

TEST(MainWindow, ClosingAnyWindowHidesItAndShowBringsTheMainWindowBack) {
  auto shell = std::make_shared<FakeShell>();
  AppHandle app(shell);
  shell->set_window_event_hook([app](std::string_view label, WindowEvent& e) { app::on_window_event(app, label, e); });
  for (const char* label : {"main", "recording_overlay"}) {
    WindowSpec spec;
    spec.label = label;
    spec.visible = true;
    ASSERT_TRUE(shell->create_window(spec));
    shell->request_close(label);
    ASSERT_TRUE(shell->window(label)) << label << " was destroyed";
    EXPECT_FALSE(shell->window(label)->visible) << label;
  }
  shell->set_minimized("main", true);
  app::show_main_window(app);
  auto main = shell->window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  // Without the hook a close really closes.
  auto plain = std::make_shared<FakeShell>();
  WindowSpec spec;
  spec.label = "main";
  ASSERT_TRUE(plain->create_window(spec));
  plain->request_close("main");
  EXPECT_FALSE(plain->has_window("main"));
}

TEST(SharedShell, TasksPostedFromManyThreadsRunInTheirOrderAfterTheCurrentTask) {
  HeadlessShell shell;
  std::vector<int> order;
  std::vector<std::thread> posters;
  int status = shell.run([&] {
    shell.post([&] { order.push_back(-1); });
    order.push_back(-2);  // the current task finishes first
    for (int t = 0; t < 4; ++t)
      posters.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) shell.post([&order, t, i] { order.push_back(t * 1000 + i); });
      });
    // Joining inside the running task puts all 400 numbers in the queue before the exit task is
    // posted, so none can be cut off by it. With the two markers that makes 402 entries.
    for (auto& p : posters) p.join();
    shell.post([&] { shell.request_exit(7); });
  });
  EXPECT_EQ(status, 7);
  ASSERT_EQ(order.size(), 402u);
  EXPECT_EQ(order[0], -2);
  EXPECT_EQ(order[1], -1);
  for (int t = 0; t < 4; ++t) {
    // Thread t writes t*1000 to t*1000+99, so its own tasks must rise, while the order between
    // threads is left open. Starting at -1 admits thread 0's first value, 0.
    int last = -1;
    for (int v : order)
      if (v >= t * 1000 && v < t * 1000 + 1000) {
        EXPECT_GT(v, last);
        last = v;
      }
  }
  EXPECT_TRUE(shell.events().empty()) << "the headless shell drops events";
}
