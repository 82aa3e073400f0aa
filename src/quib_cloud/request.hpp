#pragma once
// The one HTTP exchange with the cloud service.
//
// cloud_request sends METHOD base_url()+path through the process-wide HTTP
// client with a whole-request limit of 40 s (from connecting until the body
// is read, on the client's clock) and these headers, in this order:
//   User-Agent      "Quibquibquib/0.3.0 (Windows)"
//   x-device-name   the computer name, only when every byte is printable
//                   ASCII
//   Authorization   "Bearer " + device token, only with a device token
//   x-session-token the session token, only with one
//   Content-Type    "application/json", only with a body (compact JSON,
//                   object members in ascending byte order of their keys)
// and turns the outcome into the reply or a CloudError:
//   no client, not sent, no reply head within 40 s   "network", 0
//   2xx, body unreadable, over 16 MiB or not the record   "bad_response", status
//   non-2xx whose body is an object with a string "error"   that text, status
//   any other non-2xx   "unknown", status
// A transport failure logs one warning ("Quibquibquib cloud request to
// {path} failed: {why}", never the address); an error reply one debug line.
// Nothing is retried, cached or stored here.
//
// Threads: any thread; blocks for the exchange. A caller that gives up sets
// `cancel`; the transfer then ends within about a second ("network", not
// logged).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "platform/http/http.hpp"
#include "quib_cloud/error.hpp"
#include "quib_cloud/replies.hpp"

namespace velto::quib_cloud {

inline constexpr std::chrono::seconds kRequestTimeout{40};
inline constexpr std::size_t kMaxReplyBody = 16u << 20;

enum class Method { Get, Post, Put };
std::string_view method_name(Method m);

// A request body as compact JSON text. A document value is written with its
// members in byte order; a record's writer keeps the record's member order.
struct JsonBody {
  JsonBody(const json::Value& v) : text(v.to_string(json::Form::Compact)) {}  // NOLINT: a value is a body
  static JsonBody of_text(std::string compact) {
    JsonBody b(json::Value{});
    b.text = std::move(compact);
    return b;
  }
  std::string text;
};

struct RequestSpec {
  Method method = Method::Get;
  std::string path;  // "/v1/..."
  std::optional<std::string> device_token;
  std::optional<std::string> session_token;
  std::optional<JsonBody> body;
  platform::http::CancelToken cancel;
};

// A reply of status 200-299 with its whole body.
struct Success {
  std::uint16_t status = 200;
  std::string body;
};

// The exchange itself; the 2xx body is not decoded yet.
std::expected<Success, CloudError> send_request(const RequestSpec& spec);

// The "error" text of a refusal's body, or "unknown".
std::string reply_error_kind(std::string_view body);

// The exchange and the decoding of a 2xx body as R ("bad_response" when it
// does not decode).
template <class R>
std::expected<R, CloudError> decode_success(const std::expected<Success, CloudError>& sent) {
  if (!sent) return std::unexpected(sent.error());
  if constexpr (std::is_same_v<R, json::Value>) {
    auto v = read_value_reply(sent->body);
    if (!v) return std::unexpected(CloudError{"bad_response", sent->status});
    return std::move(*v);
  } else {
    auto v = read_reply<R>(sent->body);
    if (!v) return std::unexpected(CloudError{"bad_response", sent->status});
    return std::move(*v);
  }
}

template <class R>
std::expected<R, CloudError> cloud_request(const RequestSpec& spec) {
  return decode_success<R>(send_request(spec));
}

// The HTTP client the requests go through (the process-wide shared client
// unless a test sets another), or why there is none.
using ClientSource = std::function<std::expected<std::shared_ptr<platform::http::Client>, std::string>()>;
void set_client_source(ClientSource source);
std::expected<std::shared_ptr<platform::http::Client>, std::string> http_client();

// The User-Agent text.
std::string user_agent();

}  // namespace velto::quib_cloud
