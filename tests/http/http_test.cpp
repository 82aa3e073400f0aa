// The HTTP layer against loopback peers: streamed bodies, stopping a
// transfer, ranges, reserved names, and the text helpers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/http_peer.hpp"
#include "platform/http/http.hpp"

namespace http = velto::platform::http;
using velto::test::Peer;

namespace {

// Makes a new client with default options on each call. The tests call it inline, so two sends in
// one test do not share a client object.
std::shared_ptr<http::Client> client() {
  auto c = http::make_client(http::ClientOptions{});
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST(HttpClient, StreamsTheBodyInPiecesAfterTheHead) {
  Peer peer;
  // 300 * 1024 is 307200 bytes, the total that the Content-Range check below expects after the
  // slash.
  const std::string big(300 * 1024, 'x');
  // The peer answers a Range request with 206 and the part by itself.
  peer.then([&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
  // Starts at 0, so the status check in on_body fails if a piece arrives before the head was
  // reported.
  int head_status = 0;
  std::size_t received = 0, pieces = 0;
  http::Request req;
  req.url = peer.base() + "/model.bin";
  req.on_head = [&](int status, const http::Headers&) { head_status = status; };
  req.on_body = [&](std::string_view piece) {
    EXPECT_EQ(head_status, 200);
    received += piece.size();
    ++pieces;
    // True asks for the next piece; false would end the transfer as cancelled, as the next test
    // shows.
    return true;
  };
  auto r = client()->send(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  // With on_body set, the bytes go to the consumer alone and the response's body stays empty. The
  // ranged request below sets no consumer and finds its bytes in body.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(received, big.size());
  EXPECT_GT(pieces, 1u);

  http::Request ranged;
  ranged.url = peer.base() + "/model.bin";
  // Both ends of a byte range are inclusive, so 1000-1009 is ten bytes, not nine.
  ranged.headers = {{"Range", "bytes=1000-1009"}};
  auto part = client()->send(ranged);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(http::find_header(part->headers, "content-range"), std::optional<std::string_view>("bytes 1000-1009/307200"));
  EXPECT_EQ(part->body, std::string(10, 'x'));
}

// Refusing the first piece must turn the whole send into an error of kind Cancelled, so a caller
// cannot take a partly read body for a finished response.
TEST(HttpClient, ABodyConsumerThatStopsCancelsTheTransfer) {
  Peer peer;
  peer.then([](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'y'), "application/octet-stream");
  });
  http::Request req;
  req.url = peer.base() + "/f";
  req.on_body = [](std::string_view) { return false; };
  auto r = client()->send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::ErrorKind::Cancelled);
}

// Sent as it stands, the CR LF in the value would end X-Test and start a second header, "Injected:
// 1". The request has to fail while it is being built, and the peer's count of 0 shows that
// nothing reached it.
TEST(HttpClient, HeaderValuesWithLineBreaksAreNeverSent) {
  Peer peer;
  http::Request req;
  req.url = peer.base() + "/f";
  req.headers = {{"X-Test", "a\r\nInjected: 1"}};
  auto r = client()->send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, http::ErrorKind::Builder);
  EXPECT_EQ(peer.count(), 0u);
}

TEST(HttpClient, OnlyHttpAndHttpsAddressesAreFetched) {
  Peer peer;
  peer.then_status(200, "[]");
  const std::string host = "127.0.0.1:" + std::to_string(peer.port());
  // Without a scheme libcurl would guess one; other schemes reach files and
  // other services.
  const std::vector<std::string> urls{host + "/v1/models", "file:///etc/hostname", "ftp://" + host + "/f",
                                      "dict://" + host + "/d", "gopher://" + host + "/", "telnet://" + host};
  for (const auto& url : urls) {
    http::Request req;
    req.url = url;
    auto r = client()->send(req);
    ASSERT_FALSE(r.has_value()) << url << " was fetched";
    EXPECT_EQ(r.error().kind, http::ErrorKind::Builder) << url;
  }
  // The error kind alone would not show that nothing was sent; the peer's count does, for the URLs
  // that carry its address.
  EXPECT_EQ(peer.count(), 0u);
  http::Request ok;
  // Schemes compare without regard to case, so the upper-case spelling passes the same check.
  ok.url = "HTTP://" + host + "/v1/models";
  EXPECT_TRUE(client()->send(ok).has_value());
}

// The proxy variables of libcurl pointed at a loopback peer for one test:
// any request that is sent at all reaches that peer, whatever its host (a
// proxy is asked without looking the host up).
class ProxyThrough {
 public:
  // Saves and clears every name before setting any. NO_PROXY and no_proxy are cleared but not set
  // again, because an entry there could let a host bypass the peer.
  explicit ProxyThrough(const Peer& proxy) {
    for (const char* name : kNames) {
      // The value is copied into a string before unsetenv, which may invalidate the pointer from
      // getenv. A variable that was not set gets no entry, so the destructor leaves it unset.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      ::setenv(name, proxy.base().c_str(), 1);
  }
  // Clears all the names first, so a variable that did not exist before the test does not keep the
  // peer's address, then puts the saved values back.
  ~ProxyThrough() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // A copy would restore the environment a second time, at the end of its own lifetime.
  ProxyThrough(const ProxyThrough&) = delete;
  ProxyThrough& operator=(const ProxyThrough&) = delete;

 private:
  // HTTP_PROXY is absent because libcurl reads that variable in lower case only.
  static constexpr const char* kNames[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                           "all_proxy",  "NO_PROXY",    "no_proxy"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(HttpClient, AReservedNameFailsAsUnreachableWithoutBeingSent) {
  Peer proxy;
  proxy.then_status(200, "{}");
  // Declared after the peer, so it is destroyed first and the environment is restored while the
  // peer still exists.
  ProxyThrough through(proxy);
  // A name of the real world goes out (to the proxy, unresolved)...
  http::Request control;
  control.url = "http://cloud.example.com/v1/status";
  auto sent = client()->send(control);
  ASSERT_TRUE(sent.has_value()) << sent.error().description;
  // This control proves that requests do reach the proxy. Without it, an unchanged count after the
  // reserved names would prove nothing.
  ASSERT_EQ(proxy.count(), 1u);
  // ... a reserved one fails at once as a name that does not resolve.
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://cloud.velto.invalid/v1/device/register", "cloud.velto.invalid"},
      {"http://x.invalid:8080/", "x.invalid"},
      {"https://INVALID./", "INVALID."},
      {"http://models.velto.invalid/org/m/resolve/main/f.gguf", "models.velto.invalid"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = http::Method::Post;
    req.url = c.url;
    req.body = R"({"text":"what the user said"})";
    auto r = client()->send(req);
    ASSERT_FALSE(r.has_value()) << c.url << " was sent";
    // Kind Request with connect set and timeout clear describes a failed connection, unlike the
    // Builder kind given to a bad header or scheme.
    EXPECT_EQ(r.error().kind, http::ErrorKind::Request) << c.url;
    EXPECT_TRUE(r.error().connect) << c.url;
    EXPECT_FALSE(r.error().timeout) << c.url;
    EXPECT_EQ(r.error().url, std::optional<std::string>(c.url));
    // The causes run from the outside in: first the description itself, then the resolver's
    // message.
    ASSERT_EQ(r.error().causes.size(), 2u) << c.url;
    EXPECT_EQ(r.error().causes[0], r.error().description);
    // The host appears as the URL spells it, without the port: "INVALID." keeps its capitals and
    // final dot, and x.invalid:8080 gives "x.invalid".
    EXPECT_EQ(r.error().causes[1], std::string("Could not resolve host: ") + c.host);
  }
  EXPECT_EQ(proxy.count(), 1u);
}

// A redirect from one address to another, and whether it is followed.
struct RedirectCase {
  const char* from;
  const char* to;
  // The verdict under the rule of the test that lists the case; the two tests below check
  // different functions.
  bool allowed;
};

// Moving up from http to https is allowed, moving down is not, whatever the case of the scheme. A
// target with another scheme, or with none, is refused.
TEST(HttpText, RedirectsNeverLeadFromHttpsToPlainHttp) {
  const RedirectCase cases[] = {
      {"https://hub.example/a", "https://cdn.example/b", true},
      {"http://127.0.0.1:1/a", "http://127.0.0.1:2/b", true},
      {"http://hub.example/a", "https://cdn.example/b", true},
      {"https://hub.example/a", "http://cdn.example/b", false},
      {"HTTPS://hub.example/a", "HTTP://hub.example/b", false},
      {"https://hub.example/a", "file:///etc/passwd", false},
      {"http://hub.example/a", "ftp://cdn.example/b", false},
      {"https://hub.example/a", "cdn.example/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::redirect_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
}

// A file download follows https, and plain http only on this computer.
TEST(HttpText, DownloadsFollowHttpsAndLoopbackHttpOnly) {
  // Plain http is accepted only when both ends are loopback. A step from https to http is refused
  // even when the target is 127.0.0.1.
  const RedirectCase cases[] = {
      {"https://hub.example/a", "https://cdn.example/b", true},
      {"http://127.0.0.1:1/a", "http://127.0.0.1:2/b", true},
      {"http://localhost:1/a", "http://[::1]:2/b", true},
      {"http://127.0.0.1:1/a", "https://cdn.example/b", true},
      {"http://hub.example/a", "http://cdn.example/b", false},
      {"http://127.0.0.1:1/a", "http://cdn.example/b", false},
      {"https://hub.example/a", "http://127.0.0.1:2/b", false},
      {"https://hub.example/a", "ftp://cdn.example/b", false},
      {"https://hub.example/a", "file:///etc/passwd", false},
  };
  // The function returns a refusal when there is one, so an empty result means the redirect may be
  // followed.
  for (const auto& c : cases)
    EXPECT_EQ(!http::download_redirect_refusal(c.from, c.to).has_value(), c.allowed) << c.from << " -> " << c.to;
}

// A full address replaces the base, a leading "//" keeps only its scheme, and a leading "/" keeps
// scheme and host. A bare name replaces the last path segment, so f.gguf becomes other.gguf in the
// same folder.
TEST(HttpText, LocationsResolveAgainstTheirAddress) {
  struct Case {
    const char* base;
    const char* location;
    const char* resolved;
  } cases[] = {
      {"https://hub.example/org/m/resolve/main/f.gguf", "https://cdn.example/x/f?sig=1", "https://cdn.example/x/f?sig=1"},
      {"https://hub.example/org/m/resolve/main/f.gguf", "/api/blobs/f", "https://hub.example/api/blobs/f"},
      {"https://hub.example/org/m/resolve/main/f.gguf", "other.gguf", "https://hub.example/org/m/resolve/main/other.gguf"},
      {"http://127.0.0.1:8/a/b", "//127.0.0.1:9/c", "http://127.0.0.1:9/c"},
  };
  // A location that fails to resolve shows up as "(none)" in the mismatch.
  for (const auto& c : cases) EXPECT_EQ(http::resolve_url(c.base, c.location).value_or("(none)"), c.resolved) << c.location;
}

TEST(HttpText, CharsetAndBodyText) {
  // Both a missing header and one without a charset fall back to utf-8.
  EXPECT_EQ(http::content_type_charset(std::nullopt), "utf-8");
  EXPECT_EQ(http::content_type_charset("text/plain"), "utf-8");
  // The parameter name matches in any case, and the value comes back lower-cased and without its
  // quotes.
  EXPECT_EQ(http::content_type_charset("text/plain; Charset=\"ISO-8859-1\""), "iso-8859-1");
  http::Response latin;
  latin.headers = {{"Content-Type", "text/plain; charset=iso-8859-1"}};
  // E9 is é in ISO-8859-1; converted to UTF-8 it becomes the two bytes C3 A9.
  latin.body = "caf\xE9";
  EXPECT_EQ(http::body_text(latin), "caf\xC3\xA9");
  http::Response broken;
  // FF never occurs in valid UTF-8, so it is replaced by U+FFFD, the bytes EF BF BD. The literal
  // is split because "\xFFb" would be read as one longer hex escape.
  broken.body = "a\xFF" "b";
  EXPECT_EQ(http::body_text(broken), "a\xEF\xBF\xBD" "b");
}

// Hosts under the reserved top-level domain "invalid", and hosts that only
// look like one.
TEST(HttpText, ReservedOrigins) {
  const struct {
    const char* url;
    bool reserved;
  } cases[] = {
      {"https://cloud.velto.invalid", true},
      {"http://x.invalid:8080/", true},
      {"https://INVALID.", true},
      {"https://invalid/v1/status", true},
      {"https://updates.velto.invalid./latest.json", true},
      {"https://user:pw@models.velto.Invalid/f?x=1#y", true},
      {"https://invalid.example.com", false},
      {"https://velto.invalidx/", false},
      {"https://notinvalid/", false},
      {"https://invalid.example.com/x.invalid", false},
      {"https://example.com/?next=https://x.invalid", false},
      {"http://127.0.0.1:9/", false},
      {"https://huggingface.co", false},
      {"cloud.velto.invalid", false},  // not an absolute URL
      {"", false},
  };
  // Only the last label of the host decides. Case, a final dot, a port and user details do not
  // matter, and "invalid" in a path, a query or an earlier label does not count.
  for (const auto& c : cases) EXPECT_EQ(http::reserved_origin(c.url), c.reserved) << c.url;
  for (auto h : {"invalid", "a.b.INVALID", "x.invalid."}) EXPECT_TRUE(http::is_reserved_host(h)) << h;
  // An empty name and a lone dot have no last label to match, and "xinvalid" shows that the whole
  // label must match, not just its ending.
  for (auto h : {"", ".", "invalid.com", "xinvalid", "invalid-x"}) EXPECT_FALSE(http::is_reserved_host(h)) << h;
}

TEST(HttpText, LoopbackHosts) {
  // The whole 127.x.x.x block counts as loopback, not just 127.0.0.1.
  for (auto h : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1"}) EXPECT_TRUE(http::is_loopback_host(h)) << h;
  for (auto h : {"10.0.0.1", "example.com", "localhost.example.com", "::2", "128.0.0.1", ""})
    EXPECT_FALSE(http::is_loopback_host(h)) << h;
}

}  // namespace
