// The program's normal mode on the recording shell, run on its own thread
// for the length of a test: the real start-up and set-up, the real
// dispatcher and command router, and a settings store in a temporary home.
// Pages' calls are made with call(), as a window's page makes them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "json/json.hpp"
#include "lib/app.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "settings/settings.hpp"

namespace velto::test {

// HOME and the XDG folders inside `home`; no display, no sound server, and
// a model hub that is not reachable unless the test names one.
inline void use_test_home(const std::filesystem::path& home, const std::string& hub = "http://127.0.0.1:9") {
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "xdg-data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "xdg-config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "xdg-cache").c_str(), 1);
  ::setenv("HF_HOME", (home / "hf").c_str(), 1);
  ::setenv("HF_ENDPOINT", hub.c_str(), 1);
  ::setenv("VELTO_LOG", "error", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  if (std::getenv("VELTO_PULSE_DIR") == nullptr)
    ::setenv("PULSE_SERVER", ("unix:" + (home / "no-pulse").string()).c_str(), 1);
}

class RunningProgram {
 public:
  using Prepare = std::function<void(platform::shell::FakeShell&)>;

  explicit RunningProgram(const std::filesystem::path& home, Prepare prepare = {}) {
    shell->set_data_dir(home / "data");
    shell->set_monitor(platform::shell::MonitorInfo{0, 0, 1920, 1080, 1.0});
    if (prepare) prepare(*shell);
    auto ready = std::make_shared<std::promise<platform::shell::AppHandle>>();
    auto started = ready->get_future();
    app::RunOptions o;
    o.shell = shell;
    o.process_args = {"velto"};
    o.after_setup = [ready](const platform::shell::AppHandle& a) { ready->set_value(a); };
    thread_ = std::thread([this, o = std::move(o)]() mutable { status_ = app::run_app(cli::CliArgs{}, std::move(o)); });
    if (started.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the set-up did not finish";
      return;
    }
    app = started.get();
  }
  ~RunningProgram() {
    shell->request_exit(0);
    if (thread_.joinable()) thread_.join();
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // A page's call from `window`; waits at most `bound` for the answer.
  platform::shell::CommandOutcome call_from(std::string_view window, std::string_view command,
                                            std::string_view args = "{}",
                                            std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return shell->invoke(window, command, args, "velto://localhost/", bound);
  }
  // The same from the main window.
  platform::shell::CommandOutcome call(std::string_view command, std::string_view args = "{}") {
    return call_from("main", command, args);
  }

  // The settings member as the store file holds it (compact JSON), or "" when
  // the file or the member is missing.
  static std::string stored(std::string_view member) {
    std::ifstream in(settings::store_path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = json::Value::parse(text.str());
    if (!doc) return "";
    const json::Value* s = doc->find("settings");
    const json::Value* v = s ? s->find(member) : nullptr;
    return v ? v->to_string() : "";
  }

  std::vector<platform::shell::RecordingShell::Event> events(std::string_view name) const {
    std::vector<platform::shell::RecordingShell::Event> out;
    for (auto& e : shell->events())
      if (e.name == name) out.push_back(e);
    return out;
  }

  std::shared_ptr<platform::shell::FakeShell> shell = std::make_shared<platform::shell::FakeShell>();
  platform::shell::AppHandle app;

 private:
  std::thread thread_;
  int status_ = -1;
};

// The outcome as text: the JSON reply, or "!" and the error text.
inline std::string outcome_text(const platform::shell::CommandOutcome& o) { return o ? *o : "!" + o.error(); }

}  // namespace velto::test
