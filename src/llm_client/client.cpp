// The shared client, the header set, the error text and the URL log forms.
#include <set>

#include "fmt/format.h"
#include "llm_client/llm_client.hpp"
#include "logging/log.hpp"

namespace velto::llm_client {

http::ClientOptions shared_client_options() {
  http::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(10);
  o.idle_timeout = std::chrono::seconds(30);
  o.tcp_keepalive = std::chrono::seconds(15);
  return o;
}

// Builds the client on first use and hands the same one to later callers. The lock is held while
// building, so concurrent first callers wait for a single build. A failure is not stored, so the
// next call tries again.
std::expected<ClientHandle, std::string> ClientSlot::get() {
  std::lock_guard<std::mutex> g(mu_);
  if (client_) return client_;
  auto built = builder_();
  if (!built) return std::unexpected(format_error_chain("Failed to build HTTP client", built.error()));
  client_ = std::move(*built);
  return client_;
}

std::expected<ClientHandle, std::string> shared_http_client() {
  // The local static gives the whole process one slot, and its initialization is thread-safe.
  static ClientSlot HTTP_CLIENT([] { return http::make_client(shared_client_options()); });
  return HTTP_CLIENT.get();
}

// Builds the client ahead of the first request. The result can be ignored because a failure is
// logged on the way and a later call builds again.
void warm_up_http_client() { (void)shared_http_client(); }

// Returns the shared client together with the headers of one request. An empty key adds no
// authentication header.
std::expected<std::pair<ClientHandle, http::Headers>, std::string> build_headers(
    const settings::PostProcessProvider& provider, const std::string& api_key) {
  auto client = shared_http_client();
  if (!client) return std::unexpected(client.error());
  http::Headers h;
  // Five is the largest set: three common headers plus "x-api-key" and "anthropic-version".
  h.reserve(5);
  h.push_back({"Content-Type", "application/json"});
  const std::string agent = fmt::format("{}/1.0", kProductName);
  if (auto e = http::invalid_header_value(agent)) return std::unexpected("Invalid user agent: " + *e);
  h.push_back({"User-Agent", agent});
  h.push_back({"X-Title", std::string(kProductName)});
  if (!api_key.empty()) {
    if (provider.api_format == PostProcessApiFormat::Anthropic) {
      if (auto e = http::invalid_header_value(api_key)) return std::unexpected("Invalid API key header value: " + *e);
      h.push_back({"x-api-key", api_key});
      h.push_back({"anthropic-version", std::string(kAnthropicVersion)});
    } else {
      std::string bearer = "Bearer " + api_key;
      // Checked here so that a bad key gives a clear message before anything is sent.
      if (auto e = http::invalid_header_value(bearer))
        return std::unexpected("Invalid authorization header value: " + *e);
      h.push_back({"Authorization", std::move(bearer)});
    }
  }
  return std::make_pair(std::move(*client), std::move(h));
}

// Builds one line from the error's flags, URL and causes. A request error with connect and timeout
// set and two causes reads "HTTP request failed (kind: connect, request, timeout, url: ...):
// caused by: a -> b".
std::string error_chain_text(std::string_view context, const http::Error& error) {
  using K = http::ErrorKind;
  std::vector<std::string_view> kinds;
  if (error.kind == K::Builder) kinds.push_back("builder");
  if (error.connect) kinds.push_back("connect");
  if (error.kind == K::Request) kinds.push_back("request");
  if (error.kind == K::Redirect) kinds.push_back("redirect");
  if (error.timeout) kinds.push_back("timeout");
  if (error.kind == K::Status) kinds.push_back("status");
  if (error.kind == K::Body) kinds.push_back("body");
  if (error.kind == K::Decode) kinds.push_back("decode");
  if (error.kind == K::Upgrade) kinds.push_back("upgrade");
  std::string text = fmt::format("{} (kind: {}", context, kinds.empty() ? "unknown" : fmt::format("{}", fmt::join(kinds, ", ")));
  if (error.url) text += ", url: " + url_for_log(*error.url);
  text += ')';
  std::size_t gathered = 0;
  // Causes of a decode error are left out of the text.
  if (error.kind != K::Decode) {
    for (const auto& cause : error.causes) {
      if (gathered == kMaxCauses) break;
      text += gathered == 0 ? ": caused by: " : " -> ";
      text += cause;
      ++gathered;
    }
  }
  // The description is used only when neither a cause nor a URL says more; errors from
  // decode_error take this path.
  if (gathered == 0 && !error.url) text += ": " + error.description;
  return text;
}

// Logs the text as well as returning it, so callers pass it on without logging it again.
std::string format_error_chain(std::string_view context, const http::Error& error) {
  std::string text = error_chain_text(context, error);
  log::error(kLogTarget, "{}", text);
  return text;
}

http::Error decode_error(const json::Error& error) {
  // The reader's messages may quote the offending value ("invalid type:
  // string \"...\""); only the kind of fault and its position are kept.
  std::string message = error.message;
  if (error.kind == json::ErrorKind::InvalidType || error.kind == json::ErrorKind::InvalidValue ||
      error.kind == json::ErrorKind::UnknownVariant) {
    const auto colon = message.find(':');
    // Searched from the end because the quoted value could contain the same words. For instance,
    // 'invalid type: string "abc", expected a sequence' becomes "invalid type, expected a
    // sequence"; with no expected part, only the head remains.
    const auto expected = message.rfind(", expected ");
    std::string head = message.substr(0, colon);
    message = expected != std::string::npos && expected > colon ? head + message.substr(expected) : head;
  }
  json::Error safe = error;
  safe.message = message;
  http::Error e;
  e.kind = http::ErrorKind::Decode;
  e.description = "error decoding response body: " + safe.to_string();
  return e;
}

// An address that cannot be parsed is replaced by a fixed text, so its raw form does not reach the
// log.
std::string url_for_log(std::string_view url) {
  auto form = http::log_form(url);
  return form ? *form : std::string("<invalid URL>");
}

// Decides whether a key may go to this address: https passes, plain http passes only for a
// loopback host, and anything else is refused, an unreadable address included. Without a key there
// is nothing to protect, so any address passes.
std::expected<void, std::string> check_key_transport(std::string_view url, const std::string& api_key) {
  if (api_key.empty()) return {};
  // Read as libcurl reads it, without guessing a scheme: an address without
  // one ("host:port/v1") is not sent anywhere.
  auto sh = http::scheme_host(url);
  if (sh && sh->scheme == "https") return {};
  if (sh && sh->scheme == "http") {
    if (http::is_loopback_host(sh->host)) return {};
    return std::unexpected(fmt::format("Refusing to send the API key to {} over plain http; use an https address",
                                       url_for_log(url)));
  }
  return std::unexpected(fmt::format("Refusing to send the API key to {}; use an https address", url_for_log(url)));
}

// Removes every trailing slash, so "host/v1//" becomes "host/v1" and a path that begins with a
// slash can be appended.
std::string trim_base_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

// Cuts the text made by api_status_error after the status, dropping the provider's reply. The
// prefix and the ": " separator must match the format used there. Other texts come back unchanged,
// as does one without a separator, since the search then yields npos.
std::string without_reply_body(std::string_view error_text) {
  constexpr std::string_view kStatusPrefix = "API request failed with status ";
  if (!error_text.starts_with(kStatusPrefix)) return std::string(error_text);
  const auto sep = error_text.find(": ", kStatusPrefix.size());
  return std::string(error_text.substr(0, sep));
}

// ---- Rejected-endpoint memory ----------------------------------------------------

namespace {
// Keys of endpoints that rejected reasoning fields, kept in memory for the life of the process and
// never removed here. Hold mu for each access to keys.
struct RejectedEndpoints {
  std::mutex mu;
  std::set<std::string, std::less<>> keys;
};
RejectedEndpoints& rejected_endpoints() {
  static RejectedEndpoints REASONING_REJECTED_ENDPOINTS;
  return REASONING_REJECTED_ENDPOINTS;
}
}  // namespace

bool reasoning_rejected_before(const std::string& key) {
  auto& r = rejected_endpoints();
  std::lock_guard<std::mutex> g(r.mu);
  return r.keys.contains(key);
}

// Adding a key that is already present changes nothing, so two requests may report the same
// rejection.
void remember_reasoning_rejection(const std::string& key) {
  auto& r = rejected_endpoints();
  std::lock_guard<std::mutex> g(r.mu);
  r.keys.insert(key);
}

}  // namespace velto::llm_client
