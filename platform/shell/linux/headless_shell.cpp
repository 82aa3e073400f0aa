/*
 * Claims the single-instance service, either directly for a shell or ahead of one through
 * InstanceClaim, and runs the shell that has no display. An early claim sends the service's
 * callbacks into a shared relay, which stores launches and warnings until attach() supplies a
 * destination and flushes them. One mutex covers both the storing and the switch, so nothing is
 * lost or reordered between them. The shell holds the service it receives and drops it once its
 * loop has ended.
 */
#include "platform/shell/linux/headless_shell.hpp"

#include <unistd.h>

#include <filesystem>

#include "platform/shell/paths.hpp"

namespace velto::platform::shell {

// Delivery happens with the lock held, so a launch that arrives during attach() waits behind the
// stored ones. The mutex is not recursive: whatever deliver runs must not call back into the
// relay.
void InstanceClaim::Relay::forward(ForwardedLaunch l) {
  std::lock_guard<std::mutex> g(mu);
  if (attached) {
    deliver(std::move(l));
  } else {
    held.push_back(std::move(l));
  }
}

void InstanceClaim::Relay::warning(const std::string& text) {
  std::lock_guard<std::mutex> g(mu);
  if (attached) {
    if (warn) warn(text);
  } else if (held_warnings.size() < kMaxHeldWarnings) {
    // Up to kMaxHeldWarnings texts are kept and later ones dropped, which bounds memory if no
    // shell ever attaches. Held launches have no such limit.
    held_warnings.push_back(text);
  }
}

std::shared_ptr<InstanceClaim> InstanceClaim::acquire(const std::filesystem::path& instance_dir,
                                                      std::function<void(const std::string&)> warn,
                                                      const ForwardedLaunch& self) {
  auto claim = std::make_shared<InstanceClaim>();
  // Set before the service is claimed, because warnings may come in as soon as it starts. The
  // callbacks below share ownership of the relay, so it outlives the claim if the service does.
  claim->relay_->warn = std::move(warn);
  auto [outcome, inst] = acquire_single_instance(
      instance_dir, [relay = claim->relay_](const std::string& text) { relay->warning(text); }, nullptr, self,
      [](std::function<void()> t) { t(); },
      [relay = claim->relay_](ForwardedLaunch l) { relay->forward(std::move(l)); });
  claim->outcome_ = std::move(outcome);
  claim->instance_ = std::move(inst);
  return claim;
}

std::unique_ptr<SingleInstance> InstanceClaim::attach(std::function<void(std::function<void()>)> post,
                                                      std::function<void(ForwardedLaunch)> on_forward) {
  auto deliver = [post = std::move(post), cb = std::move(on_forward)](ForwardedLaunch l) {
    // The callback is copied for each launch because deliver runs many times; the launch itself is
    // moved along.
    post([cb, l = std::move(l)]() mutable { cb(std::move(l)); });
  };
  std::lock_guard<std::mutex> g(relay_->mu);
  // A second call changes nothing: the first shell keeps the deliveries and the new callbacks are
  // discarded.
  if (relay_->attached) return nullptr;
  relay_->attached = true;
  relay_->deliver = std::move(deliver);
  for (const auto& w : relay_->held_warnings) {
    if (relay_->warn) relay_->warn(w);
  }
  relay_->held_warnings.clear();
  // Flushed under the same lock that set attached, so stored launches are posted before any newer
  // one.
  for (auto& l : relay_->held) relay_->deliver(std::move(l));
  relay_->held.clear();
  return std::move(instance_);
}

std::pair<InstanceOutcome, std::unique_ptr<SingleInstance>> acquire_single_instance(
    const std::filesystem::path& instance_dir, std::function<void(const std::string&)> warn,
    std::function<bool(const PeerCredentials&)> accept_peer, const ForwardedLaunch& self,
    std::function<void(std::function<void()>)> post, std::function<void(ForwardedLaunch)> on_forward,
    const std::shared_ptr<InstanceClaim>& claim) {
  // A claim has already settled folder, warnings, peer check and launch, so those arguments go
  // unused here; only post and on_forward are passed on.
  if (claim) return {claim->outcome(), claim->attach(std::move(post), std::move(on_forward))};
  SingleInstance::Options o;
  if (!instance_dir.empty()) {
    o.dir = instance_dir;
  } else {
    auto dir = user_runtime_dir();
    // Without a runtime folder the caller gets Unavailable with the reason and no service, rather
    // than a failure to start.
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

// The service's callback holds a plain pointer to this shell, so the service has to go before the
// loop it posts to.
HeadlessShell::~HeadlessShell() { instance_.reset(); }

InstanceOutcome HeadlessShell::register_single_instance(const ForwardedLaunch& self,
                                                        std::function<void(ForwardedLaunch)> on_forward) {
  auto [outcome, inst] = acquire_single_instance(
      options_.instance_dir, options_.warn, options_.accept_peer, self,
      [this](std::function<void()> t) { post(std::move(t)); }, std::move(on_forward), options_.claim);
  // Stored only when there is one: a repeated call that yields null must not end the service
  // already running.
  if (inst) instance_ = std::move(inst);
  return outcome;
}

int HeadlessShell::run(std::function<void()> on_start) {
  const int status = loop().run(on_start);
  // Once the loop has returned, nothing would run a newly posted launch, so the service ends here
  // instead of waiting for the destructor.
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
