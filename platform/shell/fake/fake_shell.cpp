#include "platform/shell/fake/fake_shell.hpp"

namespace velto::platform::shell {

void FakeShell::register_service(std::string_view name) {
  std::lock_guard<std::mutex> lk(mu_);
  services_.emplace_back(name);
}

std::vector<std::string> FakeShell::services() const {
  std::lock_guard<std::mutex> lk(mu_);
  return services_;
}

InstanceOutcome FakeShell::register_single_instance(const ForwardedLaunch& self,
                                                    std::function<void(ForwardedLaunch)> on_forward) {
  std::lock_guard<std::mutex> lk(mu_);
  registered_ = self;
  if (outcome_.role == InstanceRole::Primary) on_forward_ = std::move(on_forward);
  return outcome_;
}

int FakeShell::run(std::function<void()> on_start) { return loop_.run(on_start); }

void FakeShell::request_exit(int status) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    exits_.push_back(status);
  }
  loop_.request_exit(status);
}

void FakeShell::emit(std::string_view event, std::string_view payload_json) {
  std::lock_guard<std::mutex> lk(mu_);
  events_.push_back({std::string(event), std::string(payload_json)});
}

std::expected<void, std::string> FakeShell::create_window(const WindowSpec& spec) {
  std::lock_guard<std::mutex> lk(mu_);
  if (windows_.contains(spec.label))
    return std::unexpected("a window with label `" + spec.label + "` already exists");
  windows_.emplace(spec.label, Window{spec, spec.visible, false, false, 0});
  return {};
}

bool FakeShell::has_window(std::string_view label) const {
  std::lock_guard<std::mutex> lk(mu_);
  return windows_.find(label) != windows_.end();
}

std::vector<std::string> FakeShell::window_labels() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

std::expected<void, std::string> FakeShell::unminimize_window(std::string_view label) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window not found: " + std::string(label));
  it->second.minimized = false;
  return {};
}

std::expected<void, std::string> FakeShell::focus_window(std::string_view label) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window not found: " + std::string(label));
  it->second.focused = true;
  return {};
}

std::expected<void, std::string> FakeShell::show_window(std::string_view label) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window not found: " + std::string(label));
  it->second.visible = true;
  ++it->second.show_count;
  return {};
}

std::expected<void, std::string> FakeShell::hide_window(std::string_view label) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected("window not found: " + std::string(label));
  it->second.visible = false;
  return {};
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

void FakeShell::set_data_dir(std::filesystem::path p) {
  std::lock_guard<std::mutex> lk(mu_);
  data_dir_ = std::move(p);
}

void FakeShell::set_minimized(std::string_view label, bool minimized) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = windows_.find(label);
  if (it != windows_.end()) {
    it->second.minimized = minimized;
    if (minimized) it->second.focused = false;
  }
}

void FakeShell::set_instance_outcome(InstanceOutcome o) {
  std::lock_guard<std::mutex> lk(mu_);
  outcome_ = std::move(o);
}

void FakeShell::forward(ForwardedLaunch launch) {
  std::function<void(ForwardedLaunch)> cb;
  {
    std::lock_guard<std::mutex> lk(mu_);
    cb = on_forward_;
  }
  if (!cb) return;
  loop_.post([cb, l = std::move(launch)]() mutable { cb(std::move(l)); });
}

std::vector<FakeShell::Event> FakeShell::events() const {
  std::lock_guard<std::mutex> lk(mu_);
  return events_;
}

std::vector<int> FakeShell::exit_requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return exits_;
}

std::optional<FakeShell::Window> FakeShell::window(std::string_view label) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::optional<ForwardedLaunch> FakeShell::registered_instance() const {
  std::lock_guard<std::mutex> lk(mu_);
  return registered_;
}

}  // namespace velto::platform::shell
