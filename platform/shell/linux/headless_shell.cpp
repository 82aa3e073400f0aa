#include "platform/shell/linux/headless_shell.hpp"

#include <unistd.h>

#include <filesystem>

#include "platform/shell/paths.hpp"

namespace velto::platform::shell {

std::pair<InstanceOutcome, std::unique_ptr<SingleInstance>> acquire_single_instance(
    const std::filesystem::path& instance_dir, std::function<void(const std::string&)> warn,
    std::function<bool(const PeerCredentials&)> accept_peer, const ForwardedLaunch& self,
    std::function<void(std::function<void()>)> post, std::function<void(ForwardedLaunch)> on_forward) {
  SingleInstance::Options o;
  if (!instance_dir.empty()) {
    o.dir = instance_dir;
  } else {
    auto dir = user_runtime_dir();
    if (!dir) return {InstanceOutcome{InstanceRole::Unavailable, dir.error()}, nullptr};
    o.dir = *dir;
  }
  o.warn = std::move(warn);
  o.accept_peer = std::move(accept_peer);
  // Forwarded launches are handled on the main thread, in arrival order.
  auto forward = [post = std::move(post), cb = std::move(on_forward)](ForwardedLaunch l) {
    post([cb, l = std::move(l)]() mutable { cb(std::move(l)); });
  };
  return SingleInstance::acquire(std::move(o), self, std::move(forward));
}

HeadlessShell::HeadlessShell() : HeadlessShell(Options{}) {}
HeadlessShell::HeadlessShell(Options options)
    : RecordingShell(/*record_events=*/false), options_(std::move(options)) {}

HeadlessShell::~HeadlessShell() { instance_.reset(); }

InstanceOutcome HeadlessShell::register_single_instance(const ForwardedLaunch& self,
                                                        std::function<void(ForwardedLaunch)> on_forward) {
  auto [outcome, inst] = acquire_single_instance(
      options_.instance_dir, options_.warn, options_.accept_peer, self,
      [this](std::function<void()> t) { post(std::move(t)); }, std::move(on_forward));
  if (inst) instance_ = std::move(inst);
  return outcome;
}

int HeadlessShell::run(std::function<void()> on_start) {
  const int status = loop().run(on_start);
  instance_.reset();
  return status;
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
