/*
 * Chooses the origin that cloud requests go to: the one built in, or a loopback one from the
 * environment. base_url() passes the variable's text to loopback_origin(), which returns it
 * unchanged or not at all, and falls back to the built-in origin.
 */
#include "quib_cloud/config.hpp"

#include <atomic>

#include "logging/log.hpp"
#include "quib_cloud/error.hpp"
#include "utils/env.hpp"

#ifndef VELTO_CLOUD_SERVICE_URL
#error "VELTO_CLOUD_SERVICE_URL (the cloud service's origin) comes from the build: cmake/product.cmake"
#endif

namespace velto::quib_cloud {

namespace {

bool is_port(std::string_view s) {
  // Five digits give at most 99999, so the sum cannot overflow. "65536" and "0" fail the range
  // test below, while "00080" passes as 80.
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<std::string> loopback_origin(std::string_view value) {
  constexpr std::string_view kScheme = "http://";
  if (!value.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = value.substr(kScheme.size());
  std::string_view host, port;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay in the host: "[::1]:8123" splits into "[::1]" and "8123".
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.starts_with(":")) return std::nullopt;
    port = after.substr(1);
  } else {
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  // Whole-text comparison also shuts out a user part, as in "me@localhost:80". A path or query
  // ends up in the port, as in "80/x", and fails is_port().
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return std::nullopt;
  if (!is_port(port)) return std::nullopt;
  return std::string(value);
}

std::string_view service_origin() { return VELTO_CLOUD_SERVICE_URL; }

std::string base_url() {
  const auto raw = utils::env_raw(kServiceOriginVariable);
  if (!raw) return std::string(service_origin());
  if (auto origin = loopback_origin(*raw)) return *origin;
  static std::atomic<bool> warned{false};
  // exchange returns false to one caller only, so concurrent calls still log a single warning.
  if (!warned.exchange(true))
    log::warn(kLogTarget, "Ignoring {}: only an http origin on this machine is accepted", kServiceOriginVariable);
  return std::string(service_origin());
}

}  // namespace velto::quib_cloud
