#pragma once
// Where the cloud service lives.
//
// The service's origin is fixed when the program is built (service_origin(),
// the build's VELTO_CLOUD_SERVICE_URL, cmake/product.cmake). Its default is a
// reserved name (cloud.velto.invalid) that the HTTP layer refuses at once as
// unreachable: a build that names no service reaches no host.
// Tests point the program at a loopback service of their own through the
// variable VELTO_CLOUD_URL; it is honoured only when it holds a plain http
// origin on a loopback address with a port ("http://127.0.0.1:8123",
// "http://localhost:8123", "http://[::1]:8123": no path, no user, no query),
// and ignored with one warning otherwise, so it can never send the program's
// tokens anywhere but to this machine.

#include <optional>
#include <string>
#include <string_view>

namespace velto::quib_cloud {

// The origin set when the program was built.
std::string_view service_origin();
inline constexpr const char* kServiceOriginVariable = "VELTO_CLOUD_URL";

// The origin requests go to: service_origin(), or the variable's loopback
// origin. Read from the environment on every call (cheap).
std::string base_url();

// `value` when it is an acceptable loopback origin (see above), else nothing.
std::optional<std::string> loopback_origin(std::string_view value);

}  // namespace velto::quib_cloud
