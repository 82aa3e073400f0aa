/*
 * Checks the shell layer that the program runs on: shared state looked up by type, the task loop,
 * the headless and fake shells, and the per-user folders. Tasks are queued with post, run ends
 * once an exit is requested or a watched descriptor becomes readable, and its return value is the
 * exit status. The folder test changes environment variables of the whole process, and so states
 * each value it depends on before calling.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/shell/fake/fake_shell.hpp"
#include "platform/shell/linux/headless_shell.hpp"
#include "platform/shell/state.hpp"
#include "platform/shell/task_loop.hpp"

using namespace velto::platform::shell;

namespace {
struct Widget {
  int value = 0;
};
}  // namespace

TEST(SharedState, LooksUpByType) {
  SharedState s;
  EXPECT_EQ(s.try_get<Widget>(), nullptr);
  s.manage(Widget{7});
  // A shared pointer is filed under the type it points to, so the lookup below asks for
  // std::string.
  s.manage(std::make_shared<std::string>("text"));
  EXPECT_EQ(s.get<Widget>().value, 7);
  EXPECT_EQ(*s.try_get<std::string>(), "text");
}

// EXPECT_DEATH runs its block in a child process and matches the error output against a regular
// expression, so the test process itself survives. The type's name has to appear in the message,
// and the parentheses are escaped because they are special in the pattern.
TEST(SharedStateDeathTest, PlacingATypeTwiceStopsTheProcess) {
  EXPECT_DEATH(
      {
        SharedState s;
        s.manage(Widget{1});
        s.manage(Widget{2});
      },
      "Widget");
  EXPECT_DEATH(
      {
        SharedState s;
        s.get<Widget>();
      },
      "state\\(\\) called before manage\\(\\) for .*Widget");
}

TEST(TaskLoop, RunsPostedTasksInOrderUntilExit) {
  TaskLoop loop;
  std::vector<int> seen;
  // The tasks append to seen without a lock, which relies on the loop running them all on the
  // thread that called run. Each one copies i, since the counter has moved on by the time the task
  // runs.
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) loop.post([&seen, i] { seen.push_back(i); });
    loop.post([&] { loop.request_exit(3); });
    loop.post([&seen] { seen.push_back(-1); });  // after the exit request: dropped
  });
  // The poster may queue tasks before run begins, yet the start callback must still come first.
  const int status = loop.run([&] { seen.push_back(-100); });
  poster.join();
  EXPECT_EQ(status, 3);
  // One entry from the start callback plus 100 tasks; the -1 posted after the exit request is
  // missing.
  ASSERT_EQ(seen.size(), 101u);
  EXPECT_EQ(seen.front(), -100);
  // Shifted by one because index 0 holds the -100.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i + 1], i);
}

TEST(TaskLoop, WatchedDescriptorEndsTheLoop) {
  HeadlessShell shell;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // No task asks for an exit in this test, so the byte written to the pipe is what lets run
  // return.
  shell.exit_when_readable(fds[0], 0);
  std::thread t([&] {
    const char b = 1;
    EXPECT_EQ(::write(fds[1], &b, 1), 1);
  });
  EXPECT_EQ(shell.run({}), 0);
  t.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(HeadlessShell, WindowsAreRecordsAndEventsAreDropped) {
  HeadlessShell shell;
  EXPECT_EQ(shell.kind(), "headless");
  WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(shell.create_window(main).has_value());
  // A label can be used once; the second attempt reports an error and leaves the first window in
  // place.
  EXPECT_FALSE(shell.create_window(main).has_value());
  EXPECT_TRUE(shell.has_window("main"));
  EXPECT_TRUE(shell.show_window("main").has_value());
  EXPECT_FALSE(shell.show_window("other").has_value());
  shell.emit("anything", "{}");
  EXPECT_EQ(shell.window_labels(), std::vector<std::string>{"main"});
}

TEST(FakeShell, RecordsWhatTheProgramDoes) {
  FakeShell shell;
  shell.register_service("dialogs");
  shell.emit("history-update-payload", "{\"action\":\"added\"}");
  WindowSpec w;
  w.label = "main";
  // Starts hidden, so the later visible check proves that show_window changed the record.
  w.visible = false;
  ASSERT_TRUE(shell.create_window(w).has_value());
  ASSERT_TRUE(shell.show_window("main").has_value());
  std::vector<ForwardedLaunch> got;
  EXPECT_EQ(shell.register_single_instance({{"velto"}, "/"}, [&](ForwardedLaunch l) { got.push_back(l); }).role,
            InstanceRole::Primary);
  // Plays the part of a second launch; its arguments must arrive at the callback registered above.
  shell.forward({{"velto", "--cancel"}, "/tmp"});
  shell.post([&] { shell.request_exit(0); });
  EXPECT_EQ(shell.run({}), 0);
  EXPECT_EQ(shell.services(), std::vector<std::string>{"dialogs"});
  ASSERT_EQ(shell.events().size(), 1u);
  EXPECT_EQ(shell.events()[0].name, "history-update-payload");
  EXPECT_EQ(shell.window("main")->show_count, 1);
  EXPECT_TRUE(shell.window("main")->visible);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args[1], "--cancel");
  EXPECT_EQ(shell.exit_requests(), std::vector<int>{0});
}

#include <stdlib.h>

#include "platform/shell/paths.hpp"

TEST(UserFolders, FollowTheBaseDirectoryVariables) {
  const std::string home = "/home/tester";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  ::setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
  EXPECT_EQ(*user_data_dir(), std::filesystem::path("/xdg/data/tw.ornel.quibquibquib"));
  // Logs live below the data folder, not the configuration folder.
  EXPECT_EQ(*user_log_dir(), std::filesystem::path("/xdg/data/tw.ornel.quibquibquib/logs"));
  EXPECT_EQ(*user_config_dir(), std::filesystem::path("/xdg/config/tw.ornel.quibquibquib"));

  // Relative or empty values do not count.
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ::setenv("XDG_CONFIG_HOME", "", 1);
  // Falls back to the standard places under HOME, which is why HOME is set at the top.
  EXPECT_EQ(*user_data_dir(), std::filesystem::path("/home/tester/.local/share/tw.ornel.quibquibquib"));
  EXPECT_EQ(*user_config_dir(), std::filesystem::path("/home/tester/.config/tw.ornel.quibquibquib"));

  // A runtime folder that is missing or relative falls back to the data folder.
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent/run", 1);
  EXPECT_EQ(*user_runtime_dir(), *user_data_dir());
  ::setenv("XDG_RUNTIME_DIR", "run", 1);
  EXPECT_EQ(*user_runtime_dir(), *user_data_dir());
  // The accepted case needs an absolute path to a folder that exists, and the system's temporary
  // folder is both.
  const auto tmp = std::filesystem::temp_directory_path();
  ::setenv("XDG_RUNTIME_DIR", tmp.c_str(), 1);
  if (std::filesystem::exists(tmp)) {
    EXPECT_EQ(*user_runtime_dir(), tmp);
  }
  for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) ::unsetenv(v);
}
