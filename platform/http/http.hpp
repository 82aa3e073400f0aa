#pragma once
// HTTP client: one small set of operations over a connection pool.
//
// A Client sends one request per call; any number of threads may call send()
// on one Client at once. Idle connections are kept and reused by later
// requests; DNS answers and TLS sessions are shared. The Linux backing is libcurl (linux/curl_client.cpp).
//
// Contracts:
//   send  - any thread; blocks for the whole exchange (connect, request,
//           reply head and body). Bounded by the client's connect limit, the
//           request's own `timeout` (measured on the request's clock) and the
//           request's cancel token; a request with neither timeout nor token
//           on a peer that stalls after connecting is bounded only by the
//           caller's own deadline (which then cancels through the token).
//           Returns the reply, or an Error describing why none arrived. A
//           reply whose head arrived but whose body could not be read in full
//           is returned with `body_error` set (the status is still usable).
//
// Only http and https URLs are fetched; a URL without a scheme, or with any
// other, is refused (kind Builder) before anything is sent.
//
// A URL whose host is under the reserved top-level domain "invalid" (RFC 2606,
// RFC 6761: `reserved_origin`) fails at once as unreachable, exactly as a
// name that does not resolve (kind Request, `connect` set, "Could not
// resolve host: <host>" among the causes), without a name lookup, a proxy or
// a connection: the build's stand-in addresses for services nobody runs
// (the cloud service, updates, model files) are such names.
//
// Redirects are never followed: a 3xx reply is returned as it came, so
// request headers (credentials) never travel to another host. A caller that
// follows one itself resolves its Location (`resolve_url`) and asks
// `redirect_allowed` (or, for file downloads, `download_redirect_refusal`)
// first.
//
// Bodies: a reply body kept in Response::body is capped (Request::
// max_body_bytes, 16 MiB unless the request says otherwise), and a request
// may ask for a minimum speed of its body once the head is in (low_speed).
//
// Streaming: a request with `on_body` set receives the body in pieces as they
// arrive instead of in Response::body; returning false from `on_body` stops
// the transfer (reported as cancelled). `on_head` sees the status and headers
// before the first body piece. This is the shape for resumable downloads
// (Range request header, 206/416 replies, progress, cancellation).
//
// Header values are checked by the caller (`invalid_header_value`) before a
// request is built; the backing refuses a request whose header carries a line
// break as a builder error rather than send it. A request carries only the
// headers its caller gives (besides Host, Accept and the body's length): a
// POST or PUT without a Content-Type header is sent without one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.hpp"

namespace velto::platform::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
// In insertion order; names compared without regard to ASCII case.
using Headers = std::vector<Header>;
// The first value of `name` (ASCII case-insensitive), or none.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Limits of a client, fixed when it is built.
struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10000};
  // A pooled connection idle for longer than this is closed, not reused.
  std::chrono::milliseconds idle_timeout{30000};
  // TCP keep-alive probes start after this much silence.
  std::chrono::milliseconds tcp_keepalive{15000};
};

// A cancel flag shared between the caller and a request in flight.
using CancelToken = std::shared_ptr<std::atomic<bool>>;
inline CancelToken make_cancel_token() { return std::make_shared<std::atomic<bool>>(false); }

enum class Method { Get, Post, Put };

// The body limit of a request that sets none: 16 MiB.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{16} << 20;

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  std::string body;  // POST and PUT only
  // Whole-exchange limit, from connecting until the body is read; measured
  // on `clock` (the real clock when null).
  std::optional<std::chrono::milliseconds> timeout;
  std::shared_ptr<utils::Clock> clock;
  CancelToken cancel;
  // The most bytes of a reply body kept in Response::body (a streamed body
  // is not counted). A longer body, or one announced longer, is not read
  // further: the reply comes back with `body_error` set.
  std::size_t max_body_bytes = kDefaultMaxBody;
  // Once the reply head has arrived, the body must bring at least
  // `min_bytes` in every `window` (measured on `clock`) until it ends;
  // otherwise the transfer stops with a time-out (`body_error`, timeout
  // set). Unset: a slow body is bounded only by `timeout` and `cancel`.
  struct LowSpeed {
    std::size_t min_bytes = 0;
    std::chrono::milliseconds window{0};
  };
  std::optional<LowSpeed> low_speed;
  // Streaming (optional): see the header comment.
  std::function<void(int status, const Headers& headers)> on_head;
  std::function<bool(std::string_view piece)> on_body;
};

// The parts of an error a caller reports.
enum class ErrorKind { Builder, Request, Redirect, Status, Body, Decode, Upgrade, Cancelled };

struct Error {
  ErrorKind kind = ErrorKind::Request;
  bool connect = false;  // the cause is a failure to establish the connection
  bool timeout = false;  // a time-out anywhere along the way
  std::optional<std::string> url;  // the request URL when the error concerns one
  // The chain of causes, direct cause first.
  std::vector<std::string> causes;
  // The error's own one-line description.
  std::string description;
};

struct Response {
  int status = 0;
  std::string http_version;  // "HTTP/1.1", "HTTP/2.0", ...
  std::string effective_url;
  Headers headers;
  std::string body;  // empty when the request streamed its body
  // Set when the head arrived but reading the body failed.
  std::optional<Error> body_error;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual std::expected<Response, Error> send(const Request& request) = 0;
};

// The HTTP library's process-wide set-up (libcurl's global initialisation,
// which also sets up its TLS library). It is not safe beside other threads
// and must not be running while the process ends: the program calls it on
// the main thread before any thread starts. Later calls (make_client makes
// one, for programs that did not) return the first result at once.
std::expected<void, std::string> init_library();

// Builds a libcurl-backed client. Fails (kind Builder) when libcurl cannot
// be opened ("Failed to load libcurl.so.4", the loader's reason as a cause)
// or initialised.
std::expected<std::shared_ptr<Client>, Error> make_client(const ClientOptions& options);

// The standard reason phrase of a status ("Not Found"), or "" when unknown.
std::string_view reason_phrase(int status);
// "404 Not Found"; just the number for a status without a phrase.
std::string status_text(int status);

// Why `value` cannot be a header value (bytes 0-8, 10-31 and 127 are
// refused; tab and bytes from 128 up are allowed), or none when it can.
std::optional<std::string> invalid_header_value(std::string_view value);

// The charset named by a Content-Type value ("utf-8" when none is named).
std::string content_type_charset(std::optional<std::string_view> content_type);
// The body as UTF-8 text under the reply's charset: UTF-8 (invalid sequences
// replaced by U+FFFD), ISO-8859-1/US-ASCII (widened); other charsets are
// read as UTF-8.
std::string body_text(const Response& response);

// URL parts for log texts. `log_form` keeps scheme, host, port and path and
// drops user, password, query and fragment; none when `url` is not an
// absolute URL.
std::optional<std::string> log_form(std::string_view url);
// The lower-cased scheme and host of an absolute URL.
struct SchemeHost {
  std::string scheme;
  std::string host;  // without brackets for IPv6
};
std::optional<SchemeHost> scheme_host(std::string_view url);
// Whether a redirect from `from` to `to` may be followed: only to http or
// https, and never from https to plain http.
bool redirect_allowed(std::string_view from, std::string_view to);
// A loopback host: "localhost", 127.0.0.0/8, ::1.
bool is_loopback_host(std::string_view host);
// A name under the reserved top-level domain "invalid": "invalid" itself or
// any name ending in ".invalid", in any case, with or without the final dot.
bool is_reserved_host(std::string_view host);
// Whether an absolute URL's host is such a name (false for text that is not
// an absolute URL).
bool reserved_origin(std::string_view url);

// `reference` (a Location value: absolute, or relative to `base`) as an
// absolute URL, or none when it cannot be read.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);
// Why a file download may not follow a redirect from `from` to `to`, or none
// when it may: the next address is https, or plain http on this computer
// (a loopback host), and an https address never leads to plain http.
std::optional<std::string> download_redirect_refusal(std::string_view from, std::string_view to);
// The statuses whose Location a download follows: 301, 302, 303, 307, 308.
bool is_followed_redirect(int status);

}  // namespace velto::platform::http
