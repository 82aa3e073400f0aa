/*
 * Carries a browser sign-in from the command to a stored session. The command runs the steps that
 * can fail early on the caller's thread, then hands an Attempt to a detached task. That task waits
 * for the grant, polls until the service trades it for a session, answers the held browser
 * connection and reports the outcome. The generation counter links command, cancellation and task:
 * a task whose number is no longer the counter's value emits no outcome.
 */
#include "quib_cloud/login.hpp"

#include <pthread.h>

#include <limits>
#include <thread>

#include "logging/log.hpp"
#include "quib_cloud/call.hpp"
#include "quib_cloud/config.hpp"
#include "quib_cloud/loopback.hpp"
#include "quib_cloud/runtime.hpp"
#include "quib_cloud/store.hpp"
#include "quib_cloud/token_store.hpp"

namespace velto::quib_cloud {

namespace {

struct Attempt {
  // Weak: the task must never be the one to end the shell.
  std::weak_ptr<platform::shell::Shell> app;
  std::string poll_token;
  LoopbackListener listener;
  std::string base;
  // Bounds the wait for the browser; polling has its own limit, kPollFor.
  utils::Clock::SteadyTime deadline;
  std::uint64_t generation = 0;
};

bool still_current(std::uint64_t generation) { return login_generation().load() == generation; }

// The outcome of the polling: "done", "failed" or "expired".
std::string poll_for_session(const Attempt& a, const std::string& grant) {
  auto clk = clock_ptr();
  const auto poll_deadline = clk->now() + kPollFor;
  while (true) {
    json::Value body;
    body.set("poll_token", a.poll_token);
    body.set("grant", grant);
    auto reply = call<LoginPollResponse>(Method::Post, "/v1/login/poll", std::move(body));
    if (reply) {
      if (reply->status == "done") {
        // An unacceptable token ends the attempt before the store is touched.
        if (!reply->session_token || !token_store::is_acceptable_token(*reply->session_token)) return "failed";
        CloudStore::set_session(*reply->session_token, reply->email);
        if (auto shell = a.app.lock()) {
          const AppHandle app(std::move(shell));
          const Hooks h = hooks();
          if (h.sync_words) h.sync_words(app);
          if (h.mark_all_unsynced) h.mark_all_unsynced(app);
          if (h.upload_stats) h.upload_stats(app);
        }
        emit_cloud_changed();
        return "done";
      }
    } else if (reply.error().error == "login_expired") {
      return "expired";
    } else if (reply.error().error != "network") {
      return "failed";
    }
    // Reached after a "network" error or a status other than "done". The limit is tested after the
    // request, so at least one is sent: with instant replies they go out at 0, 2, ... 60 s, 31 in
    // all, before "failed".
    if (clk->now() >= poll_deadline) return "failed";
    clk->sleep_for(kPollEvery);
  }
}

void login_poll_task(Attempt a) {
  // The listener moves into the wait and closes there, so the port is not held open while polling.
  auto grant = wait_for_grant(std::move(a.listener), a.generation, a.deadline);
  std::string outcome;
  if (!grant) {
    outcome = "expired";
  } else {
    outcome = poll_for_session(a, grant->grant);
    const std::string location = a.base + (outcome == "done" ? "/login?done=1" : "/login?failed=1");
    redirect_browser(std::move(*grant), location);
  }
  // A cancelled wait also yields no grant and so "expired" above; this test keeps that from being
  // emitted.
  const bool current = still_current(a.generation);
  if (current) {
    if (auto shell = a.app.lock()) shell->emit("quib-cloud-login", json::escape_string(outcome));
  }
  log::debug(kLogTarget, "Sign-in attempt {} ended: {}{}", a.generation, outcome,
             current ? "" : " (no longer current)");
}

utils::Clock::SteadyTime deadline_after(utils::Clock::SteadyTime now, std::uint64_t seconds) {
  using D = utils::Clock::SteadyTime::duration;
  // Whole seconds left before the clock's maximum. A count below it fits both the signed cast and
  // the sum; anything larger would overflow and is clamped to the maximum instead.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(utils::Clock::SteadyTime::max() - now).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return utils::Clock::SteadyTime::max();
  return now + std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

}  // namespace

std::string result_page_base(std::string_view url) {
  // The last match counts: "/app/login?code=1" gives "/app", and "/login/login" gives "/login".
  const auto at = url.rfind("/login");
  if (at == std::string_view::npos) return {};
  return std::string(url.substr(0, at));
}

bool acceptable_sign_in_url(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7F) return false;
  // A secure page on any host: the service may keep its sign-in page apart
  // from its API.
  constexpr std::string_view kSecure = "https://";
  if (url.starts_with(kSecure)) {
    const std::string_view rest = url.substr(kSecure.size());
    return !rest.empty() && rest.find_first_of("/?#") != 0;
  }
  // Or a page on the service's own origin, whatever its scheme.
  const std::string origin = base_url();
  if (!url.starts_with(origin)) return false;
  // The match must end where the origin ends: if the origin ends in port 80, an address with port
  // 8080 leaves "80/..." and is refused, as is the bare origin.
  const std::string_view rest = url.substr(origin.size());
  return rest.starts_with("/") || rest.starts_with("?");
}

std::expected<ipc::LoginStarted, std::string> quib_cloud_login(const AppHandle& app) {
  if (auto device = ensure_device(false); !device) return std::unexpected(device.error().error);
  auto start = call<LoginStartResponse>(Method::Post, "/v1/login/start");
  if (!start) return std::unexpected(start.error().error);
  if (!acceptable_sign_in_url(start->url)) {
    log::warn(kLogTarget, "The service's sign-in address was refused: it is neither https nor on the service's origin");
    return std::unexpected(std::string("bad_response"));
  }
  auto listener = open_loopback_listener();
  if (!listener) return std::unexpected("loopback: " + listener.error());
  const std::string url =
      start->url + "&port=" + std::to_string(listener->port) + "&state=" + listener->state;
  const std::string base = result_page_base(start->url);
  if (auto opened = app.shell().open_url(url); !opened) return std::unexpected("open_browser: " + opened.error());
  // Taken once the browser has opened, so a failed start leaves an earlier attempt current.
  // fetch_add returns the old value, hence the + 1.
  const std::uint64_t generation = login_generation().fetch_add(1) + 1;
  Attempt a{app.shell_ptr(), start->poll_token, std::move(*listener), base,
            deadline_after(clock().now(), start->expires_in), generation};
  std::thread task([a = std::move(a)]() mutable {
    pthread_setname_np(pthread_self(), "quib-login");
    login_poll_task(std::move(a));
  });
  task.detach();
  return ipc::LoginStarted{start->code, url};
}

void quib_cloud_cancel_login() { login_generation().fetch_add(1); }

}  // namespace velto::quib_cloud
