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

// send(), then the response log line of `what`.
std::expected<http::Response, std::string> exchange(const ClientHandle& client, const http::Request& request,
                                                    std::string_view send_context, std::string_view what);

// "API request failed with status {status}: {body}".
std::string api_status_error(const http::Response& response);

// The reply body as text, or the error text of `context` when it could not be read.
std::string error_body(const http::Response& response, std::string_view context);

inline bool is_success(int status) { return status >= 200 && status <= 299; }

// The body of a success reply read by `read(std::string_view) -> json::Result<T>`;
// an unreadable or undecodable body is the error text of `context`.
template <class T, class F>
std::expected<T, std::string> decode_reply(const http::Response& response, std::string_view context, F&& read) {
  if (response.body_error) return std::unexpected(format_error_chain(context, *response.body_error));
  json::Result<T> value = read(std::string_view(response.body));
  if (!value) return std::unexpected(format_error_chain(context, decode_error(value.error())));
  return std::move(*value);
}

}  // namespace velto::llm_client::detail
