/*
 * Carries out one exchange: send_request builds the HTTP request from the spec, sends it through
 * the client that http_client supplies and sorts the outcome into a Success or a CloudError. A
 * failure before the reply's head is complete becomes network_error(); after that the status
 * decides, and the text of a refusal comes from reply_error_kind. The one piece of shared state is
 * the client source, which has to be set before the request that should use it.
 */
#include "quib_cloud/request.hpp"

#include <mutex>

#include "fmt/format.h"
#include "llm_client/llm_client.hpp"
#include "logging/log.hpp"
#include "quib_cloud/config.hpp"
#include "quib_cloud/identity.hpp"
#include "quib_cloud/runtime.hpp"
#include "settings/settings.hpp"

namespace velto::quib_cloud {

namespace http = platform::http;

namespace {

// Guards g_source; an empty g_source stands for the shared client.
std::mutex g_source_mu;
ClientSource g_source;

// One byte outside the range refuses the whole text: a name with the UTF-8 letter 0xC3 0xBC fails,
// an empty one passes.
bool printable_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// The transport error's text without the request's address.
std::string transport_text(const http::Error& e, std::string_view url, std::string_view base) {
  std::string text = e.description;
  // The full URL goes first because it begins with base: with base erased first, the path would
  // stay behind and the URL would no longer match.
  for (std::string_view needle : {url, base}) {
    // An empty needle is found at 0 every time and erasing it removes nothing, so the loop below
    // would not end.
    if (needle.empty()) continue;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle))
      text.erase(at, needle.size());
  }
  return text;
}

}  // namespace

std::string reply_error_kind(std::string_view body) {
  auto v = json::Value::parse(body);
  if (!v) return "unknown";
  const json::Value* member = v->find("error");
  if (!member || !member->is_string()) return "unknown";
  return *member->as_string();
}

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
  }
  return "GET";
}

void set_client_source(ClientSource source) {
  std::lock_guard lock(g_source_mu);
  g_source = std::move(source);
}

std::expected<std::shared_ptr<http::Client>, std::string> http_client() {
  ClientSource source;
  {
    // Only the copy is made under the lock; the source runs after its release, so a slow one does
    // not hold up set_client_source.
    std::lock_guard lock(g_source_mu);
    source = g_source;
  }
  if (source) return source();
  return llm_client::shared_http_client();
}

std::string user_agent() { return fmt::format("{}{}{}{}", "Quibquibquib", "/0.3.0 (", "Windows", ")"); }

std::expected<Success, CloudError> send_request(const RequestSpec& spec) {
  auto c = http_client();
  if (!c) return std::unexpected(network_error());
  const std::string base = base_url();
  http::Request req;
  req.method = spec.method == Method::Get ? http::Method::Get
               : spec.method == Method::Post ? http::Method::Post
                                             : http::Method::Put;
  req.url = base + spec.path;
  req.timeout = kRequestTimeout;
  req.clock = clock_ptr();
  req.cancel = spec.cancel;
  req.headers.push_back({"User-Agent", user_agent()});
  if (auto name = device_name(); name && printable_ascii(*name)) req.headers.push_back({"x-device-name", *name});
  if (spec.device_token) req.headers.push_back({"Authorization", "Bearer " + *spec.device_token});
  if (spec.session_token) req.headers.push_back({"x-session-token", *spec.session_token});
  if (spec.body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = spec.body->text;
  }

  req.max_body_bytes = kMaxReplyBody;
  // Whether the reply's head arrived whole (a connection that ends inside
  // the head is no reply).
  bool head_seen = false;
  req.on_head = [&](int, const http::Headers&) { head_seen = true; };

  auto sent = (*c)->send(req);
  if (!sent) {
    if (sent.error().kind == http::ErrorKind::Cancelled) return std::unexpected(network_error());
    log::warn(kLogTarget, "Quibquibquib cloud request to {} failed: {}", spec.path,
              transport_text(sent.error(), req.url, base));
    return std::unexpected(network_error());
  }
  if (!head_seen) {
    // The connection ended inside the reply's head: no reply arrived.
    log::warn(kLogTarget, "Quibquibquib cloud request to {} failed: {}", spec.path,
              "the connection closed before the reply's head was complete");
    return std::unexpected(network_error());
  }
  const auto reply_status = static_cast<std::uint16_t>(sent->status);
  if (sent->status >= 200 && sent->status <= 299) {
    if (sent->body_error) return std::unexpected(CloudError{"bad_response", reply_status});
    return Success{reply_status, std::move(sent->body)};
  }
  // A body cut short is not searched for an error text. A whole body {"error":"busy"} with status
  // 503 gives CloudError{"busy", 503}.
  const std::string kind = sent->body_error ? std::string("unknown") : reply_error_kind(sent->body);
  log::debug(kLogTarget, "Quibquibquib cloud {} \u2192 {} {}", spec.path, http::status_text(sent->status), kind);
  return std::unexpected(CloudError{kind, reply_status});
}

}  // namespace velto::quib_cloud
