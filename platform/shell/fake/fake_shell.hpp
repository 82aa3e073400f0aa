#pragma once
// A recording shell for tests: windows, events, services, exit requests and
// single-instance registration are recorded; forwarded launches are injected
// with forward(), close requests with request_close() and page calls with
// invoke().

#include <chrono>
#include <optional>

#include "platform/shell/recording_shell.hpp"

namespace velto::platform::shell {

class FakeShell : public RecordingShell {
 public:
  FakeShell() : RecordingShell(/*record_events=*/true) {}

  std::string_view kind() const override { return "fake"; }

  InstanceOutcome register_single_instance(const ForwardedLaunch& self,
                                           std::function<void(ForwardedLaunch)> on_forward) override;

  int run(std::function<void()> on_start) override { return loop().run(on_start); }

  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<std::filesystem::path, std::string> app_log_dir() const override;
  std::expected<std::filesystem::path, std::string> app_config_dir() const override;

  bool tray_host_reachable() const override;
  // Records the address and hands it to the browser set with
  // set_browser(); without one it only records (success).
  std::expected<void, std::string> open_url(std::string_view url) override;

  // ---- Scripting ----------------------------------------------------------------
  void set_data_dir(std::filesystem::path p);
  // The outcome register_single_instance() returns (default Primary).
  void set_instance_outcome(InstanceOutcome o);
  void set_tray_host_reachable(bool reachable);
  // What open_url() does with an address (a test's browser); its error
  // becomes open_url()'s.
  void set_browser(std::function<std::expected<void, std::string>(const std::string& url)> browser);
  // Delivers a forwarded launch as the service would (posted to the loop).
  void forward(ForwardedLaunch launch);
  // A page call from the window `label`, served from `page_url`, routed like
  // the windowed shell routes it; waits at most `bound` for the answer.
  CommandOutcome invoke(std::string_view label, std::string_view command, std::string_view args_json = "{}",
                        std::string_view page_url = "velto://localhost/",
                        std::chrono::milliseconds bound = std::chrono::seconds(10));

  std::optional<ForwardedLaunch> registered_instance() const;

 private:
  mutable std::mutex mu_;
  std::filesystem::path data_dir_ = "/nonexistent/velto-fake-data";
  InstanceOutcome outcome_{InstanceRole::Primary, {}};
  std::optional<ForwardedLaunch> registered_;
  std::function<void(ForwardedLaunch)> on_forward_;
  bool tray_reachable_ = false;
  std::function<std::expected<void, std::string>(const std::string&)> browser_;
};

}  // namespace velto::platform::shell
