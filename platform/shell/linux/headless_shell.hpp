#pragma once
// Shell without a display: windows are kept as records only (never drawn),
// events to pages are dropped, the event loop runs posted tasks and ends on
// request_exit() or when a watched descriptor becomes readable.
// The single-instance service is the real socket service.

#include <memory>

#include "platform/shell/linux/single_instance.hpp"
#include "platform/shell/recording_shell.hpp"

namespace velto::platform::shell {

class HeadlessShell final : public RecordingShell {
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

  InstanceOutcome register_single_instance(const ForwardedLaunch& self,
                                           std::function<void(ForwardedLaunch)> on_forward) override;

  int run(std::function<void()> on_start) override;

  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<std::filesystem::path, std::string> app_log_dir() const override;
  std::expected<std::filesystem::path, std::string> app_config_dir() const override;

 private:
  Options options_;
  std::unique_ptr<SingleInstance> instance_;
};

// The single-instance service for a shell whose loop runs `post`: forwarded
// launches reach `on_forward` through `post`, in arrival order. Shared by the
// headless and windowed shells.
std::pair<InstanceOutcome, std::unique_ptr<SingleInstance>> acquire_single_instance(
    const std::filesystem::path& instance_dir, std::function<void(const std::string&)> warn,
    std::function<bool(const PeerCredentials&)> accept_peer, const ForwardedLaunch& self,
    std::function<void(std::function<void()>)> post, std::function<void(ForwardedLaunch)> on_forward);

}  // namespace velto::platform::shell
