#pragma once
// The error of every cloud request and call, and the log targets of the
// cloud client.

#include <cstdint>
#include <string>
#include <string_view>

namespace velto::quib_cloud {

inline constexpr std::string_view kLogTarget = "velto_app_lib::quib_cloud";
inline constexpr std::string_view kStoreLogTarget = "velto_app_lib::quib_cloud::store";

// `error`: "network" (no reply arrived), "bad_response" (a 2xx reply that is
// not the expected record), the service's own error text, or "unknown";
// `status`: the reply's HTTP status, 0 when none arrived.
struct CloudError {
  std::string error;
  std::uint16_t status = 0;
  friend bool operator==(const CloudError&, const CloudError&) = default;
};

inline CloudError network_error() { return {"network", 0}; }

// A cloud error as log lines show it: "unknown (500)".
inline std::string error_text(const CloudError& e) { return e.error + " (" + std::to_string(e.status) + ")"; }

}  // namespace velto::quib_cloud
