/*
 * Plays the desktop's part from values a test sets beforehand, and feeds launches and page calls
 * in from outside. The scripted values, the registration and the callbacks share mu_; callbacks
 * are copied under it and run after it is released. A test sets the instance outcome before
 * registration, because that outcome decides whether forward() has anything to deliver to.
 */
#include "platform/shell/fake/fake_shell.hpp"

#include <future>

namespace velto::platform::shell {

InstanceOutcome FakeShell::register_single_instance(const ForwardedLaunch& self,
                                                    std::function<void(ForwardedLaunch)> on_forward) {
  std::lock_guard<std::mutex> lk(mu_);
  registered_ = self;
  // Only a primary instance keeps the callback; after any other outcome on a fresh shell,
  // forward() drops its launch silently.
  if (outcome_.role == InstanceRole::Primary) on_forward_ = std::move(on_forward);
  return outcome_;
}

std::expected<std::filesystem::path, std::string> FakeShell::app_data_dir() const {
  std::lock_guard<std::mutex> lk(mu_);
  return data_dir_;
}
std::expected<std::filesystem::path, std::string> FakeShell::app_log_dir() const {
  std::lock_guard<std::mutex> lk(mu_);
  return data_dir_ / "logs";
}
std::expected<std::filesystem::path, std::string> FakeShell::app_config_dir() const {
  std::lock_guard<std::mutex> lk(mu_);
  return data_dir_ / "config";
}

bool FakeShell::tray_host_reachable() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tray_reachable_;
}

void FakeShell::set_data_dir(std::filesystem::path p) {
  std::lock_guard<std::mutex> lk(mu_);
  data_dir_ = std::move(p);
}

void FakeShell::set_instance_outcome(InstanceOutcome o) {
  std::lock_guard<std::mutex> lk(mu_);
  outcome_ = std::move(o);
}

void FakeShell::set_tray_host_reachable(bool reachable) {
  std::lock_guard<std::mutex> lk(mu_);
  tray_reachable_ = reachable;
}

void FakeShell::set_browser(std::function<std::expected<void, std::string>(const std::string& url)> browser) {
  std::lock_guard<std::mutex> lk(mu_);
  browser_ = std::move(browser);
}

std::expected<void, std::string> FakeShell::open_url(std::string_view url) {
  (void)RecordingShell::open_url(url);
  // The browser is copied out and called without mu_, so it may call this shell's setters or
  // getters without a deadlock.
  std::function<std::expected<void, std::string>(const std::string&)> browser;
  {
    std::lock_guard<std::mutex> lk(mu_);
    browser = browser_;
  }
  if (!browser) return {};
  return browser(std::string(url));
}

void FakeShell::forward(ForwardedLaunch launch) {
  std::function<void(ForwardedLaunch)> cb;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cb = on_forward_;
  }
  if (!cb) return;
  // Runs as a task of the loop, not inside forward(), so a test sees its effect only once the loop
  // has run it.
  post([cb, l = std::move(launch)]() mutable { cb(std::move(l)); });
}

// Blocks the calling thread until the reply or the bound. A command whose reply depends on a later
// loop task therefore times out when this is called on the loop's own thread.
CommandOutcome FakeShell::invoke(std::string_view label, std::string_view command, std::string_view args_json,
                                 std::string_view page_url, std::chrono::milliseconds bound) {
  CommandCall call{std::string(command), std::string(args_json), std::string(label), std::string(page_url)};
  // Shared with the reply, because a command may answer after the wait has timed out and this call
  // has returned; the late answer then still has a promise to go to.
  auto promise = std::make_shared<std::promise<CommandOutcome>>();
  auto future = promise->get_future();
  auto once = std::make_shared<std::once_flag>();
  CommandReply reply = [promise, once](CommandOutcome o) {
    // Setting a promise twice throws, so only the first answer counts and later ones are ignored.
    std::call_once(*once, [&] { promise->set_value(std::move(o)); });
  };
  if (const auto& router = command_router())
    router->route(call, reply);
  else
    reply(std::unexpected(CommandRouter::not_found_text(command)));
  if (future.wait_for(bound) != std::future_status::ready)
    return std::unexpected(std::string("no answer within the bound"));
  return future.get();
}

std::optional<ForwardedLaunch> FakeShell::registered_instance() const {
  std::lock_guard<std::mutex> lk(mu_);
  return registered_;
}

}  // namespace velto::platform::shell
