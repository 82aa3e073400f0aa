#pragma once
// Shell without a display: windows are kept as records only (never drawn),
// events to pages are dropped, the event loop runs posted tasks and ends on
// request_exit() or when a watched descriptor becomes readable.
// The single-instance service is the real socket service.

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/shell/linux/single_instance.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/task_loop.hpp"

namespace velto::platform::shell {

class HeadlessShell final : public Shell {
 public:
  struct Options {
    // Folder of the single-instance socket; empty = user_runtime_dir().
    std::filesystem::path instance_dir;
    // Receives the service's warnings (refused peers ...).
    std::function<void(const std::string&)> warn;
    // Optional peer check for the single-instance service (tests).
    std::function<bool(const PeerCredentials&)> accept_peer;
  };

  HeadlessShell();
  explicit HeadlessShell(Options options);
  ~HeadlessShell() override;

  std::string_view kind() const override { return "headless"; }

  void register_service(std::string_view name) override;
  std::vector<std::string> services() const override;
  InstanceOutcome register_single_instance(const ForwardedLaunch& self,
                                           std::function<void(ForwardedLaunch)> on_forward) override;

  int run(std::function<void()> on_start) override;
  void request_exit(int status) override { loop_.request_exit(status); }
  void post(std::function<void()> task) override { loop_.post(std::move(task)); }

  void emit(std::string_view, std::string_view) override {}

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

  // Ends the loop with `status` once `fd` is readable (for example the
  // termination-signal pipe). Register before run().
  void exit_when_readable(int fd, int status);
  // The same, with the status chosen on the loop's thread when `fd` becomes
  // readable (`status` may read the fd and report).
  void exit_when_readable(int fd, std::function<int()> status);

 private:
  Options options_;
  TaskLoop loop_;
  mutable std::mutex mu_;
  std::vector<std::string> services_;
  std::map<std::string, bool, std::less<>> windows_;  // label -> visible
  std::unique_ptr<SingleInstance> instance_;
};

}  // namespace velto::platform::shell
