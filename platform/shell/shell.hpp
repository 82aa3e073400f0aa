#pragma once
// The application shell: windows, events to the pages, the main-thread event
// loop, shared state, per-user folders and the single-instance service.
//
// Backings:
//   - GtkShell (platform/shell/gtk, with a display): GTK 3 + WebKitGTK.
//   - HeadlessShell (platform/shell/linux): no windows; events are dropped;
//     the event loop only runs posted tasks. Used without a display and by
//     the headless command-line modes.
//   - FakeShell (platform/shell/fake): records windows, events, services and
//     exit requests for tests.
//
// Threads: post(), request_exit() and emit() may be called from any thread.
// Window operations and run() belong to the main thread; other threads reach
// them through post(). Nothing here blocks without a bound.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/state.hpp"

namespace velto::platform::shell {

// The program's identifier; names the per-user folders and the instance socket.
inline constexpr std::string_view kAppIdentifier = "com.velto.app";

struct WindowSpec {
  std::string label;   // "main", "recording_overlay", ...
  std::string url;     // page inside the embedded assets
  std::string title;
  int width = 0;
  int height = 0;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  std::filesystem::path data_directory;  // web view data folder; empty = default
};

// A launch handed over by a second process.
struct ForwardedLaunch {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

enum class InstanceRole {
  Primary,     // this process is the running instance and now listens
  Forwarded,   // another instance took this launch; this process should exit 0
  Unavailable,  // the service could not be set up; this process runs on alone
  Refused       // another instance runs but did not take this launch; this process
                // must exit non-zero and never run as a second instance
};

struct InstanceOutcome {
  InstanceRole role = InstanceRole::Unavailable;
  std::string error;  // why, when Unavailable or Refused
};

class Shell {
 public:
  virtual ~Shell() = default;

  // "gtk", "headless" or "fake".
  virtual std::string_view kind() const = 0;

  // ---- Services --------------------------------------------------------------
  // Records that a named platform service was registered (order matters).
  virtual void register_service(std::string_view name) = 0;
  virtual std::vector<std::string> services() const = 0;

  // Single-instance forwarding. When another instance runs, hands it `self`
  // and returns Forwarded. Otherwise becomes the instance that others reach:
  // `on_forward` is then called on the main thread for each accepted launch.
  virtual InstanceOutcome register_single_instance(
      const ForwardedLaunch& self, std::function<void(ForwardedLaunch)> on_forward) = 0;

  // ---- Event loop --------------------------------------------------------------
  // Runs the loop on the calling (main) thread: first `on_start`, then posted
  // tasks in FIFO order, until request_exit(). Returns the requested status.
  virtual int run(std::function<void()> on_start) = 0;
  // Asks the loop to end with `status`. Any thread.
  virtual void request_exit(int status) = 0;
  // Queues `task` for the main thread. Any thread; never blocks.
  virtual void post(std::function<void()> task) = 0;

  // ---- Events --------------------------------------------------------------------
  // Sends an event with a compact JSON payload to every page.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;

  // ---- Windows (main thread) --------------------------------------------------------
  virtual std::expected<void, std::string> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  // Labels of every existing window, in no particular order.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;

  // ---- Per-user folders --------------------------------------------------------------
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_log_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> app_config_dir() const = 0;

  // ---- Shared state ------------------------------------------------------------------
  SharedState& state() { return state_; }
  const SharedState& state() const { return state_; }

 private:
  SharedState state_;
};

// The application handle: a cheap copyable reference to the running shell.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

  Shell& shell() const { return *shell_; }
  std::shared_ptr<Shell> shell_ptr() const { return shell_; }
  SharedState& state() const { return shell_->state(); }
  explicit operator bool() const { return shell_ != nullptr; }

  template <class T>
  std::shared_ptr<T> try_state() const {
    return shell_->state().try_get<T>();
  }
  template <class T>
  T& state_of() const {
    return shell_->state().get<T>();
  }
  void emit(std::string_view event, std::string_view payload_json) const {
    shell_->emit(event, payload_json);
  }

 private:
  std::shared_ptr<Shell> shell_;
};

}  // namespace velto::platform::shell
