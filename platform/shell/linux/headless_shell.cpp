#include "platform/shell/linux/headless_shell.hpp"

#include <unistd.h>

#include <filesystem>

#include "platform/shell/paths.hpp"

namespace velto::platform::shell {

HeadlessShell::HeadlessShell() : HeadlessShell(Options{}) {}
HeadlessShell::HeadlessShell(Options options) : options_(std::move(options)) {}

HeadlessShell::~HeadlessShell() { instance_.reset(); }

void HeadlessShell::register_service(std::string_view name) {
  std::lock_guard<std::mutex> lk(mu_);
  services_.emplace_back(name);
}

std::vector<std::string> HeadlessShell::services() const {
  std::lock_guard<std::mutex> lk(mu_);
  return services_;
}

InstanceOutcome HeadlessShell::register_single_instance(
    const ForwardedLaunch& self, std::function<void(ForwardedLaunch)> on_forward) {
  SingleInstance::Options o;
  if (!options_.instance_dir.empty()) {
    o.dir = options_.instance_dir;
  } else {
    auto dir = user_runtime_dir();
    if (!dir) return InstanceOutcome{InstanceRole::Unavailable, dir.error()};
    o.dir = *dir;
  }
  o.warn = options_.warn;
  o.accept_peer = options_.accept_peer;
  // Forwarded launches are handled on the main thread, in arrival order.
  auto forward = [this, cb = std::move(on_forward)](ForwardedLaunch l) {
    loop_.post([cb, l = std::move(l)]() mutable { cb(std::move(l)); });
  };
  auto [outcome, inst] = SingleInstance::acquire(std::move(o), self, std::move(forward));
  if (inst) instance_ = std::move(inst);
  return outcome;
}

int HeadlessShell::run(std::function<void()> on_start) {
  const int status = loop_.run(on_start);
  instance_.reset();
  return status;
}

void HeadlessShell::exit_when_readable(int fd, int status) {
  loop_.watch_fd(fd, [this, status] { loop_.request_exit(status); });
}

void HeadlessShell::exit_when_readable(int fd, std::function<int()> status) {
  loop_.watch_fd(fd, [this, status = std::move(status)] { loop_.request_exit(status()); });
}

std::expected<void, std::string> HeadlessShell::create_window(const WindowSpec& spec) {
  std::lock_guard<std::mutex> lk(mu_);
  if (windows_.contains(spec.label))
    return std::unexpected("a window with label `" + spec.label + "` already exists");
  windows_.emplace(spec.label, spec.visible);
  return {};
}

bool HeadlessShell::has_window(std::string_view label) const {
  std::lock_guard<std::mutex> lk(mu_);
  return windows_.find(label) != windows_.end();
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  for (const auto& [label, visible] : windows_) out.push_back(label);
  return out;
}

std::expected<void, std::string> HeadlessShell::unminimize_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected("window not found: " + std::string(label));
  return {};
}

std::expected<void, std::string> HeadlessShell::focus_window(std::string_view label) {
  if (!has_window(label)) return std::unexpected("window not found: " + std::string(label));
  return {};
}

std::expected<void, std::string> HeadlessShell::show_window(std::string_view label) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window not found: " + std::string(label));
  it->second = true;
  return {};
}

std::expected<void, std::string> HeadlessShell::hide_window(std::string_view label) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window not found: " + std::string(label));
  it->second = false;
  return {};
}

std::expected<std::filesystem::path, std::string> HeadlessShell::app_data_dir() const {
  return user_data_dir();
}
std::expected<std::filesystem::path, std::string> HeadlessShell::app_log_dir() const {
  return user_log_dir();
}
std::expected<std::filesystem::path, std::string> HeadlessShell::app_config_dir() const {
  return user_config_dir();
}

}  // namespace velto::platform::shell
