#include "llm_client/exchange.hpp"

#include "logging/log.hpp"

namespace velto::llm_client::detail {

std::expected<http::Response, std::string> send(const ClientHandle& client, const http::Request& request,
                                                std::string_view context) {
  auto r = client->send(request);
  if (r) return std::move(*r);
  if (r.error().kind == http::ErrorKind::Cancelled) return std::unexpected(std::string(kCancelled));
  return std::unexpected(format_error_chain(context, r.error()));
}

void log_response(std::string_view what, const http::Response& response) {
  log::debug(kLogTarget, "{} received with status {} over {} from {}", what, http::status_text(response.status),
             response.http_version, strip_url_for_log(response.effective_url));
}

std::string error_body(const http::Response& response, std::string_view context) {
  if (response.body_error) return format_error_chain(context, *response.body_error);
  return http::body_text(response);
}

}  // namespace velto::llm_client::detail
