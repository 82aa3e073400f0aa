#pragma once
// Shell without a display: windows are kept as records only (never drawn),
// events to pages are dropped, the event loop runs posted tasks and ends on
// request_exit() or when a watched descriptor becomes readable.
// The single-instance service is the real socket service.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/shell/linux/single_instance.hpp"
#include "platform/shell/recording_shell.hpp"

namespace velto::platform::shell {

// The single-instance service claimed before any shell exists, so that a
// launch meant for a running instance is handed over before the program
// loads what a shell needs (the windowed desktop maps a few hundred
// libraries). A claim that made this process the running instance holds the
// launches forwarded to it, and the service's warnings (the program's log is
// not open yet), until a shell attaches, then delivers them in arrival order.
class InstanceClaim {
 public:
  // Claims the service in `instance_dir` (empty: the user's runtime folder)
  // for `self`: outcome() tells whether this process is now the running
  // instance (Primary), handed `self` over (Forwarded), was refused, or has no
  // service (Unavailable).
  static std::shared_ptr<InstanceClaim> acquire(const std::filesystem::path& instance_dir,
                                                std::function<void(const std::string&)> warn,
                                                const ForwardedLaunch& self);

  const InstanceOutcome& outcome() const { return outcome_; }

  // Hands the service to a shell: the launches held so far, then every later
  // one, go to `on_forward` through `post`. The shell owns the returned
  // service (null unless Primary, and on a second call) and ends it when its
  // loop ends.
  std::unique_ptr<SingleInstance> attach(std::function<void(std::function<void()>)> post,
                                         std::function<void(ForwardedLaunch)> on_forward);

 private:
  struct Relay {
    std::mutex mu;
    bool attached = false;
    std::vector<ForwardedLaunch> held;
    std::vector<std::string> held_warnings;
    std::function<void(ForwardedLaunch)> deliver;   // set by attach()
    std::function<void(const std::string&)> warn;  // the claimant's
    void forward(ForwardedLaunch l);
    void warning(const std::string& text);
  };
  static constexpr std::size_t kMaxHeldWarnings = 64;
  InstanceOutcome outcome_;
  std::unique_ptr<SingleInstance> instance_;
  std::shared_ptr<Relay> relay_ = std::make_shared<Relay>();
};

class HeadlessShell final : public RecordingShell {
 public:
  struct Options {
    // Folder of the single-instance socket; empty = user_runtime_dir().
    std::filesystem::path instance_dir;
    // Receives the service's warnings (refused peers ...).
    std::function<void(const std::string&)> warn;
    // Optional peer check for the single-instance service (tests).
    std::function<bool(const PeerCredentials&)> accept_peer;
    // The service claimed before the shell was made; when set, the shell
    // attaches to it instead of claiming one (the fields above then have no
    // effect on it).
    std::shared_ptr<InstanceClaim> claim;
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
// headless and windowed shells. With a `claim`, the shell attaches to the
// service claimed before it was made and gets the claim's outcome.
std::pair<InstanceOutcome, std::unique_ptr<SingleInstance>> acquire_single_instance(
    const std::filesystem::path& instance_dir, std::function<void(const std::string&)> warn,
    std::function<bool(const PeerCredentials&)> accept_peer, const ForwardedLaunch& self,
    std::function<void(std::function<void()>)> post, std::function<void(ForwardedLaunch)> on_forward,
    const std::shared_ptr<InstanceClaim>& claim = nullptr);

}  // namespace velto::platform::shell
