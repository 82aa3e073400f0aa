#pragma once
// A recording shell for tests: windows, events, services, exit requests and
// single-instance registration are recorded; forwarded launches are injected
// with forward().

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/shell/shell.hpp"
#include "platform/shell/task_loop.hpp"

namespace velto::platform::shell {

class FakeShell : public Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  struct Window {
    WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    int show_count = 0;
  };

  std::string_view kind() const override { return "fake"; }

  void register_service(std::string_view name) override;
  std::vector<std::string> services() const override;
  InstanceOutcome register_single_instance(const ForwardedLaunch& self,
                                           std::function<void(ForwardedLaunch)> on_forward) override;

  int run(std::function<void()> on_start) override;
  void request_exit(int status) override;
  void post(std::function<void()> task) override { loop_.post(std::move(task)); }

  void emit(std::string_view event, std::string_view payload_json) override;

  std::expected<void, std::string> create_window(const WindowSpec& spec) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  std::expected<void, std::string> unminimize_window(std::string_view label) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;

  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<std::filesystem::path, std::string> app_log_dir() const override;
  std::expected<std::filesystem::path, std::string> app_config_dir() const override;

  // ---- Scripting ----------------------------------------------------------------
  void set_data_dir(std::filesystem::path p);
  void set_minimized(std::string_view label, bool minimized);
  // The outcome register_single_instance() returns (default Primary).
  void set_instance_outcome(InstanceOutcome o);
  // Delivers a forwarded launch as the service would (posted to the loop).
  void forward(ForwardedLaunch launch);
  // Runs posted tasks now (when the loop is not running).
  std::size_t run_pending() { return loop_.run_pending(); }

  // ---- Records ---------------------------------------------------------------------
  std::vector<Event> events() const;
  std::vector<int> exit_requests() const;
  std::optional<Window> window(std::string_view label) const;
  std::optional<ForwardedLaunch> registered_instance() const;

 private:
  TaskLoop loop_;
  mutable std::mutex mu_;
  std::vector<std::string> services_;
  std::vector<Event> events_;
  std::vector<int> exits_;
  std::map<std::string, Window, std::less<>> windows_;
  std::filesystem::path data_dir_ = "/nonexistent/velto-fake-data";
  InstanceOutcome outcome_{InstanceRole::Primary, {}};
  std::optional<ForwardedLaunch> registered_;
  std::function<void(ForwardedLaunch)> on_forward_;
};

}  // namespace velto::platform::shell
