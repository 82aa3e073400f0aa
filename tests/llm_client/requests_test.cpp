// The three provider requests against loopback peers: exact request bodies
// and headers, the reasoning retry and its memory, error statuses, broken
// replies, time limits, redirects and key handling.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "llm_client/llm_client.hpp"
#include "support/http_peer.hpp"
#include "logging/log.hpp"

namespace llm = velto::llm_client;
namespace http = velto::platform::http;
using velto::PostProcessApiFormat;
using velto::settings::PostProcessProvider;
using velto::test::Captured;
using velto::test::Peer;
using namespace std::chrono_literals;

namespace {

// The fixture searches the captured log records for this exact text, so it must be a string that
// ordinary log messages would not contain. Tests that pass "k" as the key get nothing from that
// search; use kKey where a leak into the log matters.
constexpr const char* kKey = "sk-test-9d1f0c";

// The id matters beyond lookup: in these tests "custom" gets a reasoning_effort field, while
// "openrouter" gets a reasoning object. The label is derived from it, so "openai" becomes "openai
// label", the text the missing-key error quotes.
PostProcessProvider provider(const std::string& id, const std::string& base,
                             PostProcessApiFormat f = PostProcessApiFormat::Openai) {
  PostProcessProvider p;
  p.id = id;
  p.label = id + " label";
  p.base_url = base;
  p.api_format = f;
  return p;
}

// The request's header names that the client chose (transport headers the
// library always adds, and the peer's own bookkeeping, left out).
std::set<std::string> chosen_headers(const Captured& c) {
  // The lookup is case-sensitive and these names are lower case, so the filter depends on Captured
  // holding header names in lower case, as do the expected strings in the tests.
  static const std::set<std::string> kTransport{"host", "accept", "content-length", "remote_addr", "remote_port",
                                                "local_addr", "local_port"};
  std::set<std::string> out;
  for (const auto& [k, v] : c.headers)
    if (!kTransport.contains(k)) out.insert(k + ": " + v);
  return out;
}

// The content is pasted between the quotes as it stands. A caller whose text holds quotes or
// backslashes must escape them for JSON first, as StructuredRequestWithoutKeyOrReasoning does.
std::string choice(const std::string& content, const std::string& finish = "stop") {
  return R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":")" + content +
         R"("},"finish_reason":")" + finish + R"("}]})";
}

// Every record made while a test runs; none may carry the key.
class Requests : public ::testing::Test {
 protected:
  // Runs after the test body has returned, when its locals are gone. A future from std::async
  // waits in its destructor, so records from such background requests are already in by now.
  void TearDown() override {
    for (const auto& r : cap.records()) EXPECT_EQ(r.message.find(kKey), std::string::npos) << r.message;
  }
  // A member rather than a local: it exists before the body starts and outlives it, so TearDown
  // can still read the records.
  velto::log::Capture cap;
};

TEST_F(Requests, ChatCompletionRequestBytesAndHeaders) {
  Peer peer;
  peer.then_status(200, choice("Fixed."));
  // The base ends in three slashes, yet the target below is /v1/chat/completions: trailing slashes
  // are trimmed before the path is joined on.
  auto r = llm::send_chat_completion(provider("custom", peer.base() + "/v1///"), "k", "m", std::nullopt, "hi",
                                     std::nullopt, true);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The result has two layers. The outer one fails with an error text; the inner optional is empty
  // when the call succeeded but the reply held no text.
  EXPECT_EQ(*r, std::optional<std::string>("Fixed."));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].body, R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,"reasoning_effort":"none"})");
  EXPECT_EQ(chosen_headers(reqs[0]), (std::set<std::string>{"content-type: application/json",
                                                            "user-agent: Quibquibquib/1.0", "x-title: Quibquibquib",
                                                            "authorization: Bearer k"}));
  EXPECT_EQ(reqs[0].header("accept"), "*/*");
  // With an Expect header the client could hold the body back until an interim reply came, adding
  // a round trip or a wait.
  EXPECT_FALSE(reqs[0].has("expect"));
  EXPECT_TRUE(cap.contains(velto::log::Level::Debug,
                           "Chat completion response received with status 200 OK over HTTP/1.1 from " + peer.base() +
                               "/v1/chat/completions"));
}

// A peer that takes one connection, keeps the exact bytes of the request
// and answers with `reply`.
class RawPeer {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back. The socket is listening before the constructor returns, so a client may connect at once.
  // The thread starts last, when the port and the members it uses are all set up.
  explicit RawPeer(std::string reply) : reply_(std::move(reply)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 1);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes an accept still waiting when no client ever came; without it the join would
  // hang. The descriptor is closed only after the join, so the thread cannot be left using a
  // number that has been given to another file.
  ~RawPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Complete once the client has its reply, because serve stores the bytes before it writes the
  // answer. Called earlier, it may return an empty string.
  std::string request() {
    std::lock_guard<std::mutex> g(mu_);
    return bytes_;
  }

 private:
  // Serves a single connection and then ends, so each request in a test needs its own RawPeer.
  void serve() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // Bounds each read to ten seconds. If a client sends less than it announced, the read fails,
    // the loop ends with what has come so far, and the destructor's join can finish.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    // npos is the largest size_t, so the loop keeps reading until the end of the head is found and
    // the real total is known.
    std::size_t need = std::string::npos;
    while (got.size() < need) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      const auto end = got.find("\r\n\r\n");
      // The total is worked out once, when the blank line first appears. The search covers all of
      // the bytes so far, since the four-character mark may be split between two reads.
      if (need == std::string::npos && end != std::string::npos) {
        const auto cl = got.find("Content-Length: ");
        // With the blank line at offset 100 and a Content-Length of 20, the total is 100 + 4 + 20
        // = 124. The 16 skips the header name, colon and space, and stoul stops at the carriage
        // return. Requiring cl < end ignores the same words inside a body; a GET without the
        // header ends at its blank line.
        need = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(got.substr(cl + 16)) : 0);
      }
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      // Stored before the reply goes out; the other way round, a test could get its answer and
      // compare bytes that were not there yet.
      bytes_ = got;
    }
    // The exact length and the close tell the client that the reply is whole and that this
    // connection cannot be used again, which matters because nobody accepts a second one.
    const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(reply_.size()) + "\r\nConnection: close\r\n\r\n" + reply_;
    (void)!::write(fd, out.data(), out.size());
    ::close(fd);
  }

  std::string reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string bytes_;
};

// Compares the raw text, so it also pins header order, letter case and the single blank line,
// which the set built by chosen_headers cannot show.
TEST_F(Requests, ExactRequestBytesOfBothFormats) {
  {
    RawPeer raw(choice("ok"));
    auto r = llm::send_chat_completion(provider("openrouter", raw.base() + "/api/v1/"), "k", "m", std::nullopt, "hi",
                                       std::nullopt, true);
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::string body =
        R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,"reasoning":{"effort":"none","exclude":true}})";
    EXPECT_EQ(raw.request(), "POST /api/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(raw.port()) +
                                 "\r\nAccept: */*\r\nContent-Type: application/json\r\nUser-Agent: Quibquibquib/1.0\r\n"
                                 "X-Title: Quibquibquib\r\nAuthorization: Bearer k\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  {
    RawPeer raw(R"({"content":[{"type":"text","text":"ok"}]})");
    // The messages format puts the key in x-api-key and sends a version header with it, in place
    // of Authorization. Its body has a max_tokens field and no stream field.
    auto r = llm::send_messages_request(provider("anthropic", raw.base() + "/v1", PostProcessApiFormat::Anthropic), "k",
                                        "m", "Fix: hi");
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::string body = R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"Fix: hi"}]})";
    EXPECT_EQ(raw.request(), "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(raw.port()) +
                                 "\r\nAccept: */*\r\nContent-Type: application/json\r\nUser-Agent: Quibquibquib/1.0\r\n"
                                 "X-Title: Quibquibquib\r\nx-api-key: k\r\nanthropic-version: 2023-06-01\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  {
    RawPeer raw(R"(["a"])");
    velto::settings::AppSettings s;
    s.post_process_providers = {provider("custom", raw.base() + "/v1")};
    // No key is stored for "custom" here, and the listing goes out without an Authorization
    // header. It is a GET, so it has no Content-Length either.
    auto r = llm::fetch_post_process_models_in(s, "custom");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(raw.request(), "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(raw.port()) +
                                 "\r\nAccept: */*\r\nContent-Type: application/json\r\nUser-Agent: Quibquibquib/1.0\r\n"
                                 "X-Title: Quibquibquib\r\n\r\n");
  }
}

TEST_F(Requests, OneConnectionServesSuccessiveRequests) {
  Peer peer;
  // One reply is queued for three requests, so the test relies on the peer repeating its last
  // answer when the queue runs out. Other tests here do the same.
  peer.then_status(200, choice("a"));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(llm::send_chat_completion(provider("groq", peer.base()), "k", "m", std::nullopt, "hi", std::nullopt, false));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The peer records the client's source port. A fresh connection would normally come from another
  // port, so the same one on the first and third request means the connection was kept open.
  EXPECT_EQ(reqs[0].header("remote_port"), reqs[2].header("remote_port"));
}

TEST_F(Requests, ConcurrentRequestsShareTheClient) {
  Peer peer;
  peer.then([](const httplib::Request& req, httplib::Response& res) {
    // Echo the user text back so every caller can check it got its own reply.
    const auto at = req.body.find("\"content\":\"") + 11;
    // The 11 skips the length of "content":" with its quotes and colon. Reading up to the next
    // quote is enough because the texts sent here contain nothing that JSON would escape.
    const std::string text = req.body.substr(at, req.body.find('"', at) - at);
    res.set_content(R"({"choices":[{"message":{"content":")" + text + R"("}}]})", "application/json");
  });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Each text is unique, such as "t2-4", so a reply handed to the wrong caller fails the
        // comparison instead of passing unnoticed.
        const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = llm::send_chat_completion(provider("groq", peer.base()), "k", "m", std::nullopt, text, std::nullopt, false);
        if (r && *r && **r == text) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Six threads with five requests each make 30. Errors, empty replies and swapped texts all lower
  // the same count.
  EXPECT_EQ(good.load(), 30);
}

TEST_F(Requests, StructuredRequestWithoutKeyOrReasoning) {
  Peer peer;
  // The doubled escapes leave \" in the JSON sent, which the client's parser turns back into plain
  // quotes. That is why the expected text below has no backslashes.
  peer.then_status(200, choice("{\\\"transcription\\\":\\\"x\\\"}"));
  // The empty key means that no Authorization header is sent at all, rather than one with an empty
  // value. The system text becomes a message of its own ahead of the user's.
  auto r = llm::send_chat_completion(provider("groq", peer.base()), "", "m", std::string("sys"), "hi",
                                     llm::transcription_schema(), false);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(**r, R"({"transcription":"x"})");
  auto req = peer.requests().at(0);
  // Field order is part of the check. Keys inside the schema come out sorted, from
  // additionalProperties to type, while the outer fields keep a chosen order, with model before
  // messages.
  EXPECT_EQ(req.body,
            R"({"model":"m","messages":[{"role":"system","content":"sys"},{"role":"user","content":"hi"}],"stream":false,)"
            R"("response_format":{"type":"json_schema","json_schema":{"name":"transcription_output","strict":true,)"
            R"("schema":{"additionalProperties":false,"properties":{"transcription":{"description":"The cleaned and )"
            R"(processed transcription text","type":"string"}},"required":["transcription"],"type":"object"}}}})");
  EXPECT_EQ(chosen_headers(req), (std::set<std::string>{"content-type: application/json",
                                                        "user-agent: Quibquibquib/1.0", "x-title: Quibquibquib"}));
}

TEST_F(Requests, ReasoningRejectionIsRetriedOnceAndRemembered) {
  Peer peer;
  // The body serves two checks: it is a reasoning rejection that leads to the retry, and it
  // carries words whose path into the log can be followed.
  peer.then_status(422, R"({"error":"unknown field reasoning_effort; you said: quiet words"})");
  peer.then_status(200, choice("ok"));
  const auto p = provider("custom", peer.base() + "/v1/");
  // What is learned here outlives the call and is found again through a separate provider object.
  // The tests that look at this memory therefore use model names of their own, so that one cannot
  // affect another.
  auto first = llm::send_chat_completion(p, "k", "m-retry", std::nullopt, "hi", std::nullopt, true);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(**first, "ok");
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find("reasoning_effort"), std::string::npos);
  // The retry must equal the first request minus the reasoning field, so the whole body is
  // compared rather than only searched.
  EXPECT_EQ(reqs[1].body, R"({"model":"m-retry","messages":[{"role":"user","content":"hi"}],"stream":false})");
  // The logged base has lost its trailing slash: the provider was given /v1/ and the record says
  // /v1. The trimmed form is what lets a later call with other slashes match.
  EXPECT_TRUE(cap.contains(velto::log::Level::Info,
                           "Retry without reasoning fields succeeded; '" + peer.base() +
                               "/v1' (model 'm-retry') will skip them from now on"));
  // The rejection body (which can echo dictated text) stays out of info records.
  for (const auto& rec : cap.records())
    if (rec.level <= velto::log::Level::Info) {
      // Levels grow with verbosity, so the condition takes in Info and whatever ranks below it but
      // not Debug, where the check after the loop expects these words.
      EXPECT_EQ(rec.message.find("quiet words"), std::string::npos) << rec.message;
    }
  EXPECT_TRUE(cap.contains(velto::log::Level::Debug, "quiet words"));

  // Remembered: the same base (other trailing slashes) and model sends no field.
  auto again = llm::send_chat_completion(provider("custom", peer.base() + "/v1"), "k", "m-retry", std::nullopt, "hi",
                                         std::nullopt, true);
  ASSERT_TRUE(again.has_value());
  // Two requests from the first call plus one now. A fourth would mean that the field had been
  // sent and rejected again.
  ASSERT_EQ(peer.count(), 3u);
  EXPECT_EQ(peer.requests()[2].body.find("reasoning"), std::string::npos);
  // Another model on the same base is not covered.
  (void)llm::send_chat_completion(p, "k", "other-model", std::nullopt, "hi", std::nullopt, true);
  // Index 3 is the first request for the other model. It starts out with the field, so the memory
  // is kept per model and not for the base alone.
  EXPECT_NE(peer.requests()[3].body.find("\"reasoning_effort\":\"none\""), std::string::npos);
}

TEST_F(Requests, StatusErrorsWithoutOrAfterRetry) {
  {
    Peer peer;  // a 400 to the retry: its reply is the error, nothing remembered
    // The two rejections have different bodies, so the error text shows which one was reported:
    // the second, "still bad".
    peer.then_status(400, "no reasoning");
    peer.then_status(400, "still bad");
    peer.then_status(200, choice("ok"));
    const auto p = provider("openrouter", peer.base());
    auto r = llm::send_chat_completion(p, "k", "m-400", std::nullopt, "hi", std::nullopt, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "API request failed with status 400 Bad Request: still bad");
    EXPECT_EQ(peer.count(), 2u);
    EXPECT_EQ(peer.requests()[0].body,
              R"({"model":"m-400","messages":[{"role":"user","content":"hi"}],"stream":false,"reasoning":{"effort":"none","exclude":true}})");
    (void)llm::send_chat_completion(p, "k", "m-400", std::nullopt, "hi", std::nullopt, true);
    // This third request still carries the field. Only a retry that succeeds is remembered; after
    // a failed one, the reasoning field may not have been the cause.
    EXPECT_NE(peer.requests()[2].body.find("\"reasoning\""), std::string::npos);
  }
  {
    Peer peer;  // a 500 is never retried
    peer.then_status(500, "upstream down");
    // The reasoning flag is on, as in the block above, so it is the status alone that rules out a
    // retry: 400 and 422 lead to one in these tests, 500 does not.
    auto r = llm::send_chat_completion(provider("custom", peer.base()), "k", "m", std::nullopt, "hi", std::nullopt, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "API request failed with status 500 Internal Server Error: upstream down");
    EXPECT_EQ(peer.count(), 1u);
  }
  {
    Peer peer;  // without the reasoning flag a 400 is returned at once
    peer.then_status(400, "bad");
    // The flag is off, so there is no field to drop and a second request would be identical to the
    // first.
    auto r = llm::send_chat_completion(provider("custom", peer.base()), "k", "m", std::nullopt, "hi", std::nullopt, false);
    EXPECT_EQ(r.error(), "API request failed with status 400 Bad Request: bad");
    EXPECT_EQ(peer.count(), 1u);
    EXPECT_EQ(peer.requests()[0].body.find("reasoning"), std::string::npos);
  }
}

TEST_F(Requests, ChatReplyOutcomes) {
  // A case ends in one of three ways: a text, success without a text (nullopt and no prefix), or
  // an error that starts with the prefix.
  struct Case {
    std::string body;
    std::optional<std::string> text;
    std::string error_prefix;  // "" when the call succeeds
  } cases[] = {
      {choice("cut", "length"), std::nullopt, "Response was truncated at the provider's output token limit"},
      {R"({"choices":[]})", std::nullopt, ""},
      {R"({"choices":[{"message":{"content":null}}]})", std::nullopt, ""},
      {R"({"choices":[{"message":{"content":""},"finish_reason":null}]})", std::string(), ""},
      {R"({"choices":[{}]})", std::nullopt, "Failed to parse API response (kind: decode): error decoding response body: missing field `message`"},
      {R"(<html>oops</html>)", std::nullopt, "Failed to parse API response (kind: decode)"},
      {R"({"object":"error"})", std::nullopt, "Failed to parse API response (kind: decode)"},
  };
  Peer peer;
  // Replies are used up in order, so both loops must walk the cases the same way and each case
  // must make exactly one request. Passing false for the reasoning flag below keeps a retry from
  // taking the next case's reply.
  for (const auto& c : cases) peer.then_status(200, c.body);
  for (const auto& c : cases) {
    auto r = llm::send_chat_completion(provider("groq", peer.base()), "k", "m", std::nullopt, "hi", std::nullopt, false);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r.has_value()) << c.body << " " << r.error();
      // Compares the optional itself, because null content and empty content differ: the first
      // gives no text, the second an empty string.
      EXPECT_EQ(*r, c.text) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      // rfind with position 0 can match only at the start, so this tests for a prefix. The
      // parser's own wording after it is left open.
      EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
      // Only parse failures are expected in the log at Error level; the truncation message is not
      // looked for there.
      if (c.error_prefix.starts_with("Failed")) {
        EXPECT_TRUE(cap.contains(velto::log::Level::Error, r.error()));
      }
    }
  }
}

TEST_F(Requests, TruncatedBodyAndRefusedConnection) {
  Peer peer;
  // The transfer itself breaks off, so the kind is "body". A reply that arrives whole but cannot
  // be read is reported as "decode", as in ChatReplyOutcomes.
  peer.then_truncated(R"({"choices":[{"message":)");
  auto r = llm::send_chat_completion(provider("groq", peer.base()), "k", "m", std::nullopt, "hi", std::nullopt, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Failed to parse API response (kind: body, url: " + peer.base() + "/chat/completions): caused by: ", 0), 0u)
      << r.error();

  int closed_port = 0;
  {
    Peer gone;
    // The port has to be read while the peer lives. When the block ends the peer is gone and
    // nothing listens there, so the connection attempt below is refused at once instead of timing
    // out.
    closed_port = gone.port();
  }
  auto refused = llm::send_chat_completion(provider("groq", "http://127.0.0.1:" + std::to_string(closed_port) + "/v1"),
                                           "k", "m", std::nullopt, "hi", std::nullopt, false);
  ASSERT_FALSE(refused.has_value());
  // No reply ever came, so the message begins with "HTTP request failed" and not with the parse
  // error used above. The system's own cause text after the prefix is not pinned.
  EXPECT_EQ(refused.error().rfind("HTTP request failed (kind: connect, request, url: http://127.0.0.1:" +
                                      std::to_string(closed_port) + "/v1/chat/completions): caused by: ",
                                  0),
            0u)
      << refused.error();
  EXPECT_TRUE(cap.contains(velto::log::Level::Error, refused.error()));
}

TEST_F(Requests, RedirectsAreNotFollowedAndTheKeyStaysHome) {
  Peer elsewhere;
  // If the redirect were followed, the call would succeed with this text, so a regression shows up
  // as a success as well as in the peer's count.
  elsewhere.then_status(200, choice("leaked"));
  Peer peer;
  const std::string target = elsewhere.base() + "/v1/chat/completions";
  // A client that follows a 307 repeats the same method and body, so the dictated text would go to
  // the second address too. The target string is captured by value, so the handler holds its own
  // copy.
  peer.then([target](const httplib::Request&, httplib::Response& res) { res.set_redirect(target, 307); });
  auto r = llm::send_chat_completion(provider("groq", peer.base() + "/v1"), kKey, "m", std::nullopt, "hi",
                                     std::nullopt, false);
  ASSERT_FALSE(r.has_value());
  // The redirect is treated like any other status that is not a success. Its body is empty, so the
  // message ends right after the colon and space.
  EXPECT_EQ(r.error(), "API request failed with status 307 Temporary Redirect: ");
  EXPECT_EQ(elsewhere.count(), 0u);
  // Shows that the key was really in use: it went to the configured address, and the zero count
  // above is not due to a request sent without it.
  EXPECT_EQ(peer.requests().at(0).header("authorization"), std::string("Bearer ") + kKey);
}

TEST_F(Requests, KeyRefusedOverPlainHttpElsewhere) {
  // Nothing listens there; the refusal comes before any connection.
  auto r = llm::send_chat_completion(provider("custom", "http://provider.invalid/v1"), kKey, "m", std::nullopt, "hi",
                                     std::nullopt, false);
  EXPECT_EQ(r.error(), "Refusing to send the API key to http://provider.invalid/v1/chat/completions over plain http; use an https address");
  auto m = llm::send_messages_request(provider("anthropic", "http://provider.invalid/v1", PostProcessApiFormat::Anthropic),
                                      kKey, "m", "p");
  EXPECT_EQ(m.error(), "Refusing to send the API key to http://provider.invalid/v1/messages over plain http; use an https address");
}

TEST_F(Requests, MessagesFormat) {
  Peer peer;
  // The four replies are used in order by the calls below: a success, a reply cut at the token
  // limit, an unreadable one and a 401. Moving a call changes which reply it gets.
  peer.then_status(200, R"({"id":"m","content":[{"type":"text","text":"Hel"},{"type":"other"},{"type":"text","text":"lo"}],"stop_reason":"end_turn"})");
  peer.then_status(200, R"({"content":[{"type":"text","text":"long"}],"stop_reason":"max_tokens"})");
  peer.then_status(200, R"({"content":[{"text":"no type"}]})");
  peer.then_status(401, R"({"type":"error","error":{"type":"authentication_error"}})");
  const auto p = provider("anthropic", peer.base() + "/v1//", PostProcessApiFormat::Anthropic);
  auto ok = llm::send_messages_request(p, kKey, "m", "Fix: hi");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // Text blocks are joined with nothing between them, "Hel" and "lo", and the block of type
  // "other" is passed over without an error.
  EXPECT_EQ(**ok, "Hello");
  auto req = peer.requests().at(0);
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.body, R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"Fix: hi"}]})");
  EXPECT_EQ(chosen_headers(req), (std::set<std::string>{"content-type: application/json", "user-agent: Quibquibquib/1.0",
                                                        "x-title: Quibquibquib", std::string("x-api-key: ") + kKey,
                                                        "anthropic-version: 2023-06-01"}));
  // Text did arrive, but a stop at the limit makes the whole call an error, so a cut-off result is
  // not taken for a finished one. The 4096 is the max_tokens sent in the request.
  EXPECT_EQ(llm::send_messages_request(p, kKey, "m", "x").error(), "Response was truncated at the 4096 token limit");
  EXPECT_EQ(llm::send_messages_request(p, kKey, "m", "x").error().rfind("Failed to parse API response (kind: decode)", 0), 0u);
  EXPECT_EQ(llm::send_messages_request(p, kKey, "m", "x").error(),
            R"(API request failed with status 401 Unauthorized: {"type":"error","error":{"type":"authentication_error"}})");
  // Without a key: neither x-api-key nor anthropic-version.
  peer.then_status(200, R"({"content":[]})");
  auto none = llm::send_messages_request(p, "", "m", "x");
  ASSERT_TRUE(none.has_value());
  // An empty content list is a valid reply: the call succeeds and the inner optional stays empty.
  EXPECT_FALSE(none->has_value());
  auto last = peer.requests().back();
  EXPECT_FALSE(last.has("x-api-key"));
  EXPECT_FALSE(last.has("anthropic-version"));
  EXPECT_FALSE(last.has("authorization"));
}

// ---- Model listing ---------------------------------------------------------------------

velto::settings::AppSettings listing_settings(const std::string& base, const std::string& key = kKey) {
  velto::settings::AppSettings s;
  // The entries share one base, so a difference between two requests comes from the provider's id,
  // format or key. The last entry gets no key.
  s.post_process_providers = {provider("openai", base), provider("custom", base),
                              provider("anthropic", base, PostProcessApiFormat::Anthropic),
                              provider("apple_intelligence", base)};
  s.post_process_api_keys["openai"] = key;
  s.post_process_api_keys["anthropic"] = key;
  // Blanks only, on purpose: for "custom" such a key is passed on, while "openai" with a blank key
  // is refused before any request.
  s.post_process_api_keys["custom"] = "   ";
  return s;
}

TEST_F(Requests, ModelListing) {
  Peer peer;
  // Covers each way an entry can be read: a string id is taken, a numeric id falls back to the
  // name, and an entry with neither is dropped. The repeated id shows that duplicates are kept, in
  // reply order.
  peer.then_status(200, R"({"object":"list","data":[{"id":"gpt-b"},{"id":1,"name":"named"},{"x":1},{"id":"gpt-b"}]})");
  // A bare array is accepted as well as an object with data; the number in it is skipped and the
  // strings stay.
  peer.then_status(200, R"(["a",2,"b"])");
  // Here data is an object and not a list. That yields an empty list of names rather than an
  // error.
  peer.then_status(200, R"({"data":{"id":"a"}})");
  peer.then_status(401, "bad key");
  peer.then_status(200, "{not json");
  const auto s = listing_settings(peer.base() + "/v1///");
  auto names = llm::fetch_post_process_models_in(s, "openai");
  ASSERT_TRUE(names.has_value()) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"gpt-b", "named", "gpt-b"}));
  auto req = peer.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v1/models");
  EXPECT_EQ(req.header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(*llm::fetch_post_process_models_in(s, "anthropic"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(peer.requests().at(1).header("x-api-key"), kKey);
  EXPECT_FALSE(peer.requests().at(1).has("authorization"));
  // The blank key goes to "custom" as stored.
  EXPECT_TRUE(llm::fetch_post_process_models_in(s, "custom")->empty());
  // Only the start is compared, because HTTP parsing strips blanks at the end of a header value,
  // so the stored spaces need not reach the peer.
  EXPECT_EQ(peer.requests().at(2).header("authorization").rfind("Bearer", 0), 0u);
  // Fourth reply, then the fifth. Statuses and parse failures have their own wording for model
  // lists, different from the chat errors.
  EXPECT_EQ(llm::fetch_post_process_models_in(s, "openai").error(), "Model list request failed (401 Unauthorized): bad key");
  EXPECT_EQ(llm::fetch_post_process_models_in(s, "openai").error().rfind(
                "Failed to parse model list response (kind: decode): error decoding response body: ", 0),
            0u);
}

TEST_F(Requests, ModelListingRefusalsMakeNoConnection) {
  Peer peer;
  // The base points to a live peer, so the zero count at the end means that no request was made,
  // not that one failed on the way.
  auto s = listing_settings(peer.base());
  EXPECT_EQ(llm::fetch_post_process_models_in(s, "nope").error(), "Provider 'nope' not found");
  EXPECT_EQ(llm::fetch_post_process_models_in(s, "apple_intelligence").error(),
            "Apple Intelligence is only available on Apple silicon Macs running macOS 15 or later.");
  // Space and tab together count as no key. The error names the provider by its label, not its id.
  s.post_process_api_keys["openai"] = " \t ";
  EXPECT_EQ(llm::fetch_post_process_models_in(s, "openai").error(),
            "API key is required for openai label. Please add an API key to list available models.");
  // A line break inside a header value would end the header early and let the rest pass as another
  // one, so the value is rejected before sending. Each format's error names its own header.
  s.post_process_api_keys["openai"] = "abc\ndef";
  EXPECT_EQ(llm::fetch_post_process_models_in(s, "openai").error(),
            "Invalid authorization header value: failed to parse header value");
  s.post_process_api_keys["anthropic"] = "abc\ndef";
  EXPECT_EQ(llm::fetch_post_process_models_in(s, "anthropic").error(),
            "Invalid API key header value: failed to parse header value");
  EXPECT_EQ(peer.count(), 0u);
}

TEST_F(Requests, AnAddressWithoutSchemeIsRefusedBeforeAnyConnection) {
  // libcurl alone would take these for http. The name cannot resolve: had a
  // connection been tried, the error would say so.
  const std::string remote = "models.example.invalid:18081/v1";
  auto chat = llm::send_chat_completion(provider("custom", remote), kKey, "m", std::nullopt, "hi", std::nullopt, false);
  ASSERT_FALSE(chat.has_value());
  EXPECT_EQ(chat.error().rfind("Refusing to send the API key to ", 0), 0u) << chat.error();
  auto messages = llm::send_messages_request(provider("anthropic", remote, PostProcessApiFormat::Anthropic), kKey, "m", "p");
  ASSERT_FALSE(messages.has_value());
  EXPECT_EQ(messages.error().rfind("Refusing to send the API key to ", 0), 0u) << messages.error();
  // Listing models applies the same rule as the two sending calls, so the three ways to use a key
  // are covered.
  auto listing = llm::fetch_post_process_models_in(listing_settings(remote), "openai");
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().rfind("Refusing to send the API key to ", 0), 0u) << listing.error();

  // Nor is one sent to this computer without a scheme, with or without a key.
  Peer peer;
  // A good reply is ready, so if either request below got through it would succeed and fail the
  // test.
  peer.then_status(200, choice("reached"));
  const std::string local = "127.0.0.1:" + std::to_string(peer.port()) + "/v1";
  auto keyed = llm::send_chat_completion(provider("custom", local), kKey, "m", std::nullopt, "hi", std::nullopt, false);
  // Without a scheme the address does not parse, so the message has a placeholder where the
  // address would be. Even loopback is refused, since its exemption needs a readable host.
  EXPECT_EQ(keyed.error(), "Refusing to send the API key to <invalid URL>; use an https address");
  auto keyless = llm::send_chat_completion(provider("custom", local), "", "m", std::nullopt, "hi", std::nullopt, false);
  ASSERT_FALSE(keyless.has_value());
  // With no key to protect, the call gets past the key check and fails one step later, while the
  // request is being built.
  EXPECT_EQ(keyless.error().rfind("HTTP request failed (kind: builder", 0), 0u) << keyless.error();
  EXPECT_EQ(peer.count(), 0u);
}

TEST_F(Requests, SilentPeerTimesOutAfterFifteenSeconds) {
  Peer peer;
  peer.then_stall();
  const auto s = listing_settings(peer.base());
  // The request measures its limit on this clock, so fifteen seconds pass without the test waiting
  // for them.
  auto clock = std::make_shared<velto::utils::VirtualClock>();
  auto pending = std::async(std::launch::async, [&] { return llm::fetch_post_process_models_in(s, "openai", clock); });
  // Waits until the peer holds the request. Moving the clock sooner could use up the 14 seconds
  // before the request had started counting.
  ASSERT_TRUE(peer.wait_stalled(1));
  clock->advance(14s);
  // This wait is real time: it gives the client a chance to notice the new clock reading and
  // wrongly give up at 14 seconds.
  EXPECT_EQ(pending.wait_for(1500ms), std::future_status::timeout);
  clock->advance(1s);
  // The last virtual second brings the total to 15. The ten real seconds are only an upper bound
  // for the thread to wake and finish.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Failed to fetch models (kind: request, timeout, url: " + peer.base() + "/models)", 0), 0u)
      << r.error();
  // Frees the stalled handler, which would otherwise still be waiting when the peer is torn down.
  peer.release();
}

TEST_F(Requests, AnOversizedReplyIsNotReadPastItsLimit) {
  // 400 MB of reply, sent without announcing its length.
  constexpr std::uint64_t kHuge = 400ull << 20;
  // Counts what the peer hands over, summed over the chat and listing requests. Socket buffers
  // take some bytes the client never reads, so the test compares it with the full size and not
  // with the 16777216-byte limit.
  std::atomic<std::uint64_t> sent{0};
  Peer peer;
  auto huge = [&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    // A chunked reply has no Content-Length, so the client can find out the size only by counting
    // as it reads.
    res.set_chunked_content_provider("application/json", [&](std::size_t offset, httplib::DataSink& sink) {
      static const std::string block(65536, ' ');
      // Reached only if a client reads the whole reply, in which case sent has grown to kHuge and
      // the comparison below fails.
      if (offset >= kHuge) {
        sink.done();
        return true;
      }
      sent += block.size();
      return sink.write(block.data(), block.size());
    });
  };
  peer.then(huge);
  auto chat = llm::send_chat_completion(provider("custom", peer.base()), "k", "m", std::nullopt, "hi", std::nullopt, false);
  ASSERT_FALSE(chat.has_value());
  EXPECT_EQ(chat.error(), "Failed to parse API response (kind: body, url: " + peer.base() +
                              "/chat/completions): caused by: reply body larger than 16777216 bytes");
  auto listing = llm::fetch_post_process_models_in(listing_settings(peer.base()), "openai");
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error(), "Failed to parse model list response (kind: body, url: " + peer.base() +
                                 "/models): caused by: reply body larger than 16777216 bytes");
  EXPECT_LT(sent.load(), kHuge);
  // One that announces its length is refused before its body is read.
  peer.then([](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(kHuge, "application/json", [](std::size_t, std::size_t length, httplib::DataSink& sink) {
      static const std::string block(65536, ' ');
      // The smaller of the two keeps the last write within the length announced.
      return sink.write(block.data(), std::min(block.size(), length));
    });
  });
  auto announced = llm::send_messages_request(provider("anthropic", peer.base(), PostProcessApiFormat::Anthropic),
                                              kKey, "m", "p");
  ASSERT_FALSE(announced.has_value());
  EXPECT_EQ(announced.error(), "Failed to parse API response (kind: body, url: " + peer.base() +
                                   "/messages): caused by: reply body larger than 16777216 bytes");
}

TEST_F(Requests, ADrippingProviderIsGivenUpByTheLowSpeedLimit) {
  // The head comes at once, then one byte every 50 ms (of real time) for as
  // long as the client reads.
  std::atomic<bool> stop{false};
  std::atomic<int> dripped{0};
  Peer peer;
  peer.then([&](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      // Returning false makes the server give up the reply, so the handler ends even if the client
      // is still reading.
      if (stop) return false;
      std::this_thread::sleep_for(50ms);
      ++dripped;
      return sink.write(" ", 1);
    });
  });
  auto clock = std::make_shared<velto::utils::VirtualClock>();
  auto pending = std::async(std::launch::async, [&] {
    // The nullptr stands where CancelledRequestEndsQuietly passes its token, so only the speed
    // limit or a time limit can end this request.
    return llm::send_chat_completion(provider("custom", peer.base()), "k", "m", std::nullopt, "hi", std::nullopt,
                                     false, nullptr, clock);
  });
  // Ends the drip before the request is waited for at the end, whatever
  // happens below.
  struct Stop {
    std::atomic<bool>& flag;
    // Locals are destroyed in reverse order, so this runs before the destructor of pending, which
    // waits for the request. When an assertion leaves the test early, the drip must already be
    // stopping or that wait could go on.
    ~Stop() { flag = true; }
  } stop_at_end{stop};
  // Waits up to two real seconds for the first byte, so the virtual time below counts against the
  // body and not against connecting.
  for (int i = 0; i < 200 && dripped == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(dripped.load(), 0) << "the provider never started";
  // Virtual seconds pass while the drip goes on; the request gives up after
  // ten of them with too few bytes, far inside the post-processing bound.
  for (int i = 0; i < 40 && pending.wait_for(100ms) != std::future_status::ready; ++i) clock->advance(1s);
  // Each virtual second lasts about 100 ms, enough for some two dripped bytes. Ten of them bring
  // about 20, far below the 1024 that the limit asks for.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "the drip still holds the request";
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to parse API response (kind: timeout, body, url: " + peer.base() +
                           "/chat/completions): caused by: reply body too slow: fewer than 1024 bytes in 10 s");
}

TEST_F(Requests, CancelledRequestEndsQuietly) {
  Peer peer;
  peer.then_stall();
  auto cancel = http::make_cancel_token();
  auto pending = std::async(std::launch::async, [&] {
    // The reasoning flag is on and the model name is used nowhere else, so the memory check at the
    // end can only be about this request.
    return llm::send_chat_completion(provider("custom", peer.base()), "k", "m-cancel", std::nullopt, "hi",
                                     std::nullopt, true, cancel);
  });
  // The token is set only once the peer holds the request, so this tests ending one in flight and
  // not one that never started.
  ASSERT_TRUE(peer.wait_stalled(1));
  cancel->store(true);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(pending.get().has_value());
  // The memory's key is the base and the model joined by a bar. A cancelled request says nothing
  // about the reasoning field, so it must leave no entry that would drop the field later.
  EXPECT_FALSE(llm::reasoning_rejected_before(peer.base() + "|m-cancel"));
  peer.release();
}

}  // namespace
