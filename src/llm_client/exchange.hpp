#pragma once
// The steps every provider request shares: send on the shared client, the
// response log line, and the body of an error status as text.

#include <expected>
#include <string>
#include <string_view>

#include "llm_client/llm_client.hpp"

namespace velto::llm_client::detail {

inline constexpr std::string_view kCancelled = "Request cancelled";

// Sends `request`; a transport failure becomes the error text of `context`
// (logged once), a cancelled request the quiet text kCancelled.
std::expected<http::Response, std::string> send(const ClientHandle& client, const http::Request& request,
                                                std::string_view context);

// "{what} received with status {status} over {version} from {url}" at debug level.
void log_response(std::string_view what, const http::Response& response);

// The reply body as text, or the error text of `context` when it could not be read.
std::string error_body(const http::Response& response, std::string_view context);

inline bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace velto::llm_client::detail
