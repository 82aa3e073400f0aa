/*
 * Carries a provider request from sending to a response or an error text. Transport failures and
 * cancellation come back as errors, whereas a reply with a failing HTTP status is still a
 * response, so callers check the status themselves and turn it into text here.
 */
#include "llm_client/exchange.hpp"

#include "fmt/format.h"
#include "logging/log.hpp"

namespace velto::llm_client::detail {

std::expected<http::Response, std::string> send(const ClientHandle& client, const http::Request& request,
                                                std::string_view context) {
  auto r = client->send(request);
  if (r) return std::move(*r);
  // Returns before format_error_chain, which would log the cancel as an error.
  if (r.error().kind == http::ErrorKind::Cancelled) return std::unexpected(std::string(kCancelled));
  return std::unexpected(format_error_chain(context, r.error()));
}

void log_response(std::string_view what, const http::Response& response) {
  log::debug(kLogTarget, "{} received with status {} over {} from {}", what, http::status_text(response.status),
             response.http_version, strip_url_for_log(response.effective_url));
}

std::expected<http::Response, std::string> exchange(const ClientHandle& client, const http::Request& request,
                                                    std::string_view send_context, std::string_view what) {
  auto r = send(client, request, send_context);
  if (r) log_response(what, *r);
  return r;
}

std::string api_status_error(const http::Response& response) {
  return fmt::format("API request failed with status {}: {}", http::status_text(response.status),
                     error_body(response, "Failed to read API error response"));
}

std::string error_body(const http::Response& response, std::string_view context) {
  // The status can arrive while reading the body fails; the read error then stands in for the body
  // and is logged.
  if (response.body_error) return format_error_chain(context, *response.body_error);
  return http::body_text(response);
}

}  // namespace velto::llm_client::detail
