// For tests that run the program's own run (app::run_app, with the windowed
// shell and the real set-up) in the test process on a private desktop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "lib/app.hpp"
#include "platform/shell/gtk/gtk_shell.hpp"
#include "shell/page_calls.hpp"
#include "shortcut/velto_keys/velto_keys.hpp"

namespace velto::test {

// The main window's page, and the main thread, as a test thread reaches them.
class MainPage {
 public:
  explicit MainPage(std::shared_ptr<platform::shell::GtkShell> shell) : shell_(std::move(shell)) {}

  // Runs `body` as an async function in the page; its result as JSON text,
  // "error: ..." when it threw or no answer came within `limit`.
  std::string call(const std::string& body, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto r = run_in_page(*shell_, "main", body, limit);
    return r ? *r : "error: " + r.error();
  }
  // Runs `task` on the main thread; false when it did not run within `limit`.
  bool on_main(std::function<void()> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    shell_->post([task = std::move(task), done] {
      task();
      done->set_value();
    });
    return f.wait_for(limit) == std::future_status::ready;
  }

 private:
  std::shared_ptr<platform::shell::GtkShell> shell_;
};

// Once app::run_app has returned: stops what the run keeps connected to the
// desktop on threads of its own (the keyboard hook), so that the desktop
// can go without the lost display ending the process (GDK ends it on any
// connection's I/O error). The program itself ends its process right after
// the loop instead.
inline void release_desktop(platform::shell::Shell& shell) {
  if (auto keys = shell.state().try_get<shortcut::VeltoKeysState>()) keys->stop();
}

// Runs the program's run with `cwd` as its working folder. `at_setup` runs
// on the main thread right after the set-up; then `drive` runs on a thread
// of its own, and the loop ends when it returns. Returns run_app's status
// (or -1 when no windowed shell could be made).
inline int run_program(const std::filesystem::path& cwd,
                       const std::function<void(const platform::shell::AppHandle&)>& at_setup,
                       const std::function<void(const platform::shell::AppHandle&, MainPage&)>& drive) {
  auto shell = platform::shell::GtkShell::create({});
  if (!shell) return -1;
  // Joined once the loop has ended, so the last hold on the shell is this
  // thread's: GTK objects are destroyed on the thread that ran the loop.
  std::thread driver;
  MainPage page(shell);
  app::RunOptions o;
  o.shell = shell;
  o.desktop = &app::desktop::gtk_desktop();
  o.process_args = {"velto"};
  o.cwd = cwd.string();
  o.after_setup = [&](const platform::shell::AppHandle& app) {
    if (at_setup) at_setup(app);
    driver = std::thread([&, app] {
      drive(app, page);
      app.shell().request_exit(0);
    });
  };
  const int status = app::run_app(cli::CliArgs{}, std::move(o));
  if (driver.joinable()) driver.join();
  release_desktop(*shell);
  return status;
}

}  // namespace velto::test
