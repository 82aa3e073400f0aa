// The HTTP layer against loopback peers: streamed bodies, stopping a
// transfer, ranges, and the text helpers.
#include <gtest/gtest.h>

#include "support/http_peer.hpp"
#include "platform/http/http.hpp"

namespace http = velto::platform::http;
using velto::test::Peer;

namespace {

std::shared_ptr<http::Client> client() {
  auto c = http::make_client(http::ClientOptions{});
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST(HttpClient, StreamsTheBodyInPiecesAfterTheHead) {
  Peer peer;
  const std::string big(300 * 1024, 'x');
  // The peer answers a Range request with 206 and the part by itself.
  peer.then([&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
  int head_status = 0;
  std::size_t received = 0, pieces = 0;
  http::Request req;
  req.url = peer.base() + "/model.bin";
  req.on_head = [&](int status, const http::Headers&) { head_status = status; };
  req.on_body = [&](std::string_view piece) {
    EXPECT_EQ(head_status, 200);
    received += piece.size();
    ++pieces;
    return true;
  };
  auto r = client()->send(req);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(received, big.size());
  EXPECT_GT(pieces, 1u);

  http::Request ranged;
  ranged.url = peer.base() + "/model.bin";
  ranged.headers = {{"Range", "bytes=1000-1009"}};
  auto part = client()->send(ranged);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(http::find_header(part->headers, "content-range"), std::optional<std::string_view>("bytes 1000-1009/307200"));
  EXPECT_EQ(part->body, std::string(10, 'x'));
}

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
  EXPECT_EQ(peer.count(), 0u);
  http::Request ok;
  ok.url = "HTTP://" + host + "/v1/models";
  EXPECT_TRUE(client()->send(ok).has_value());
}

TEST(HttpText, RedirectsNeverLeadFromHttpsToPlainHttp) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {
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
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {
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
  for (const auto& c : cases)
    EXPECT_EQ(!http::download_redirect_refusal(c.from, c.to).has_value(), c.allowed) << c.from << " -> " << c.to;
}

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
  for (const auto& c : cases) EXPECT_EQ(http::resolve_url(c.base, c.location).value_or("(none)"), c.resolved) << c.location;
}

TEST(HttpText, CharsetAndBodyText) {
  EXPECT_EQ(http::content_type_charset(std::nullopt), "utf-8");
  EXPECT_EQ(http::content_type_charset("text/plain"), "utf-8");
  EXPECT_EQ(http::content_type_charset("text/plain; Charset=\"ISO-8859-1\""), "iso-8859-1");
  http::Response latin;
  latin.headers = {{"Content-Type", "text/plain; charset=iso-8859-1"}};
  latin.body = "caf\xE9";
  EXPECT_EQ(http::body_text(latin), "caf\xC3\xA9");
  http::Response broken;
  broken.body = "a\xFF" "b";
  EXPECT_EQ(http::body_text(broken), "a\xEF\xBF\xBD" "b");
}

TEST(HttpText, LoopbackHosts) {
  for (auto h : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1"}) EXPECT_TRUE(http::is_loopback_host(h)) << h;
  for (auto h : {"10.0.0.1", "example.com", "localhost.example.com", "::2", "128.0.0.1", ""})
    EXPECT_FALSE(http::is_loopback_host(h)) << h;
}

}  // namespace
