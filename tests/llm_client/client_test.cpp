// The provider header set, the error text, URL log forms, request bodies and
// reply readers of the language-model client (no network).
#include <gtest/gtest.h>

#include "llm_client/llm_client.hpp"
#include "logging/log.hpp"

namespace llm = velto::llm_client;
namespace http = velto::platform::http;
namespace json = velto::json;
using velto::PostProcessApiFormat;
using velto::settings::PostProcessProvider;

namespace {

PostProcessProvider provider(std::string id, PostProcessApiFormat format, std::string base = "https://api.example.com/v1") {
  PostProcessProvider p;
  p.id = std::move(id);
  p.label = "Label";
  p.base_url = std::move(base);
  p.api_format = format;
  return p;
}

std::vector<std::string> names(const http::Headers& h) {
  std::vector<std::string> out;
  for (const auto& x : h) out.push_back(x.name + ": " + x.value);
  return out;
}

TEST(ProviderHeaders, ByFormatAndKey) {
  using V = std::vector<std::string>;
  const V base{"Content-Type: application/json", "User-Agent: Quibquibquib/1.0", "X-Title: Quibquibquib"};
  struct Case {
    PostProcessApiFormat format;
    std::string key;
    V extra;
  } cases[] = {
      {PostProcessApiFormat::Openai, "", {}},
      {PostProcessApiFormat::Anthropic, "", {}},
      {PostProcessApiFormat::Openai, " k ", {"Authorization: Bearer  k "}},
      {PostProcessApiFormat::Anthropic, "k", {"x-api-key: k", "anthropic-version: 2023-06-01"}},
      {PostProcessApiFormat::Openai, "a\tb", {"Authorization: Bearer a\tb"}},
      {PostProcessApiFormat::Openai, "caf\xC3\xA9", {"Authorization: Bearer caf\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    auto r = llm::build_headers(provider("p", c.format), c.key);
    ASSERT_TRUE(r.has_value()) << r.error();
    V want = base;
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(names(r->second), want) << c.key;
    EXPECT_TRUE(r->first);
  }
}

TEST(ProviderHeaders, ControlBytesInKeyAreRefused) {
  for (std::string key : {std::string("a\nb"), std::string("a\rb"), std::string("a\x7F"), std::string("a\0b", 3)}) {
    auto o = llm::build_headers(provider("p", PostProcessApiFormat::Openai), key);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error(), "Invalid authorization header value: failed to parse header value");
    auto a = llm::build_headers(provider("p", PostProcessApiFormat::Anthropic), key);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), "Invalid API key header value: failed to parse header value");
  }
}

TEST(SharedClient, SameInstanceEveryTime) {
  auto a = llm::shared_http_client();
  auto b = llm::shared_http_client();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
}

TEST(SharedClient, FailedBuildIsTriedAgain) {
  int builds = 0;
  llm::ClientSlot slot([&]() -> std::expected<llm::ClientHandle, http::Error> {
    if (++builds == 1) {
      http::Error e;
      e.kind = http::ErrorKind::Builder;
      e.description = "no TLS back end";
      return std::unexpected(e);
    }
    return http::make_client(llm::shared_client_options());
  });
  velto::log::Capture cap;
  auto first = slot.get();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "Failed to build HTTP client (kind: builder): no TLS back end");
  EXPECT_TRUE(cap.contains(velto::log::Level::Error, first.error()));
  auto second = slot.get();
  auto third = slot.get();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->get(), third->get());
  EXPECT_EQ(builds, 2);
}

TEST(ErrorText, KindsUrlAndCauses) {
  http::Error refused;
  refused.kind = http::ErrorKind::Request;
  refused.connect = true;
  refused.url = "http://user:pw@127.0.0.1:9/v1/chat/completions?key=s#f";
  refused.causes = {"Couldn't connect to server", "Connection refused (os error 111)"};
  EXPECT_EQ(llm::error_chain_text("HTTP request failed", refused),
            "HTTP request failed (kind: connect, request, url: http://127.0.0.1:9/v1/chat/completions): caused by: "
            "Couldn't connect to server -> Connection refused (os error 111)");

  http::Error bare;
  bare.kind = http::ErrorKind::Builder;
  bare.description = "builder failed";
  EXPECT_EQ(llm::error_chain_text("C", bare), "C (kind: builder): builder failed");

  http::Error with_url;
  with_url.kind = http::ErrorKind::Body;
  with_url.timeout = true;
  with_url.url = "https://h/p";
  with_url.description = "ignored";
  EXPECT_EQ(llm::error_chain_text("C", with_url), "C (kind: timeout, body, url: https://h/p)");

  http::Error none;
  none.kind = http::ErrorKind::Cancelled;
  none.description = "d";
  EXPECT_EQ(llm::error_chain_text("C", none), "C (kind: unknown): d");

  http::Error deep;
  deep.kind = http::ErrorKind::Request;
  for (int i = 0; i < 20; ++i) deep.causes.push_back("c" + std::to_string(i));
  const std::string t = llm::error_chain_text("C", deep);
  EXPECT_NE(t.find("c15"), std::string::npos);
  EXPECT_EQ(t.find("c16"), std::string::npos);
  EXPECT_EQ(t.rfind("C (kind: request): caused by: c0 -> c1 -> ", 0), 0u);
}

TEST(ErrorText, DecodeErrorsNeverShowCausesNorInput) {
  auto parsed = llm::read_chat_response(R"({"choices":[{"message":{"content":"secret words"},"finish_reason":7}]})");
  ASSERT_FALSE(parsed.has_value());
  http::Error e = llm::decode_error(parsed.error());
  e.causes = {"should not appear"};
  const std::string t = llm::error_chain_text("Failed to parse API response", e);
  EXPECT_EQ(t.rfind("Failed to parse API response (kind: decode): error decoding response body: invalid type, expected a string at line 1", 0), 0u) << t;
  EXPECT_EQ(t.find("caused by"), std::string::npos);
  auto quoted = llm::read_chat_response(R"({"choices":[{"message":"dictated text"}]})");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(llm::decode_error(quoted.error()).description,
            "error decoding response body: invalid type, expected a map at line 1 column 38");
}

TEST(UrlForLog, KeepsSchemeHostPortPath) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://user:pass@api.example.com:8443/v1/models?key=abc#frag", "https://api.example.com:8443/v1/models"},
      {"http://127.0.0.1:5000/v1/chat/completions", "http://127.0.0.1:5000/v1/chat/completions"},
      {"https://api.example.com", "https://api.example.com/"},
      {"/models", "<invalid URL>"},
      {"", "<invalid URL>"},
      {"not a url", "<invalid URL>"},
  };
  for (const auto& c : cases) EXPECT_EQ(llm::url_for_log(c.in), c.out) << c.in;
}

TEST(KeyTransport, PlainHttpOnlyToLoopback) {
  struct Case {
    std::string url, key;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8080/v1/models", "k", true},   {"http://127.1.2.3/v1", "k", true},
      {"http://localhost:1234/v1", "k", true},          {"http://[::1]:80/v1", "k", true},
      {"https://api.example.com/v1", "k", true},        {"http://api.example.com/v1", "", true},
      {"http://api.example.com/v1", "k", false},        {"HTTP://10.0.0.2/v1", "k", false},
      {"http://user:pw@api.example.com/v1?x=1", "k", false},
      // Anything but https, or http to a loopback address, is refused too:
      // no scheme (libcurl would guess http), other schemes, no URL at all.
      {"models.example.invalid:18081/v1", "k", false},  {"localhost:8080/v1", "k", false},
      {"127.0.0.1:8080/v1", "k", false},                {"ftp://127.0.0.1/v1", "k", false},
      {"file:///etc/passwd", "k", false},               {"", "k", false},
      {"HTTPS://API.example.com/v1", "k", true},        {"models.example.invalid:18081/v1", "", true},
  };
  for (const auto& c : cases) {
    auto r = llm::check_key_transport(c.url, c.key);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
  }
  auto r = llm::check_key_transport("http://user:pw@api.example.com/v1?x=1", "k");
  EXPECT_EQ(r.error(), "Refusing to send the API key to http://api.example.com/v1 over plain http; use an https address");
}

TEST(ReasoningFields, ChosenByBaseUrlThenId) {
  const std::string none_effort = R"({"model":"m","messages":[],"stream":false,"reasoning_effort":"none"})";
  const std::string router = R"({"model":"m","messages":[],"stream":false,"reasoning":{"effort":"none","exclude":true}})";
  const std::string thinking = R"({"model":"m","messages":[],"stream":false,"thinking":{"type":"disabled"}})";
  struct Case {
    std::string id, base, body;
  } cases[] = {
      {"custom", "https://my.host/v1", none_effort},
      {"openrouter", "https://openrouter.ai/api/v1", router},
      {"openrouter", "https://API.DeepSeek.com/v1", thinking},
      {"custom", "https://proxy/https://api.deepseek.com", thinking},
  };
  for (const auto& c : cases) {
    auto f = llm::reasoning_off_fields(provider(c.id, PostProcessApiFormat::Openai, c.base));
    EXPECT_EQ(llm::chat_request_body("m", {}, std::nullopt, f), c.body) << c.id << " " << c.base;
  }
}

TEST(ChatBody, StructuredModeWritesTheSchemaInKeyOrder) {
  const std::string body = llm::chat_request_body(
      "m", {{"system", "Fix it"}, {"user", "hi \"there\""}}, llm::transcription_schema(), llm::ReasoningFields{});
  EXPECT_EQ(body,
            R"({"model":"m","messages":[{"role":"system","content":"Fix it"},{"role":"user","content":"hi \"there\""}],)"
            R"("stream":false,"response_format":{"type":"json_schema","json_schema":{"name":"transcription_output",)"
            R"("strict":true,"schema":{"additionalProperties":false,"properties":{"transcription":{"description":)"
            R"("The cleaned and processed transcription text","type":"string"}},"required":["transcription"],)"
            R"("type":"object"}}}})");
}

TEST(ChatReply, Reading) {
  struct Case {
    std::string body;
    bool ok;
    std::size_t choices;
    std::optional<std::string> content;
  } cases[] = {
      {R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop"},{"message":{"content":"b"}}],"x":1})", true, 2, "a"},
      {R"({"choices":[]})", true, 0, std::nullopt},
      {R"({"choices":[{"message":{"content":null}}]})", true, 1, std::nullopt},
      {R"({"choices":[{"message":{}}]})", true, 1, std::nullopt},
      {R"({"choices":[{"message":{"content":""}}]})", true, 1, ""},
      {R"([[[["a"],null]]])", true, 1, "a"},
      {R"({"choices":[{}]})", false, 0, std::nullopt},
      {R"({"id":"x"})", false, 0, std::nullopt},
      {R"({"choices":[],"choices":[]})", false, 0, std::nullopt},
      {R"({"choices":[]} x)", false, 0, std::nullopt},
      {R"({"choices":{}})", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = llm::read_chat_response(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body << (r ? "" : " " + r.error().to_string());
    if (!r) continue;
    ASSERT_EQ(r->choices.size(), c.choices) << c.body;
    if (c.choices) {
      EXPECT_EQ(r->choices[0].content, c.content) << c.body;
    }
  }
  EXPECT_EQ(llm::read_chat_response(R"({"choices":[{}]})").error().message, "missing field `message`");
}

TEST(MessagesFormat, BodyAndReplyText) {
  EXPECT_EQ(llm::messages_request_body("m", "p \xE2\x9C\x93"),
            R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"p )" "\xE2\x9C\x93" R"("}]})");
  struct Case {
    std::string body;
    bool ok;
    std::optional<std::string> text;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"A"},{"type":"tool_use","id":1},{"text":"B","type":"text"}],"stop_reason":"end_turn"})", true, "AB"},
      {R"({"content":[{"type":"thinking","thinking":"x"}]})", true, std::nullopt},
      {R"({"content":[],"stop_reason":null})", true, std::nullopt},
      {R"({"content":[{"type":"text","text":""}]})", true, std::nullopt},
      {R"({"content":[{"text":"A"}]})", false, std::nullopt},
      {R"({"content":[{"type":"text"}]})", false, std::nullopt},
      {R"({"content":{}})", false, std::nullopt},
      {R"({"stop_reason":"end_turn"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = llm::read_messages_response(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(llm::collect_text_blocks(*r), c.text) << c.body;
    }
  }
}

TEST(ModelNames, FromEveryReplyShape) {
  struct Case {
    std::string reply;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"data":[{"id":"b"},{"id":"a","name":"x"},{"id":5,"name":"n"},{"id":5},"s",{"name":"b"},{"id":"b"}]})",
       {"b", "a", "n", "b", "b"}},
      {R"(["x",1,"y",null,{"id":"z"}])", {"x", "y"}},
      {R"({"models":["a"]})", {}},
      {R"({"data":{"id":"a"}})", {}},
      {R"("a")", {}},
      {R"(3)", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) {
    auto v = json::Value::parse(c.reply);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(llm::model_names_from_reply(*v), c.names) << c.reply;
  }
}

TEST(StatusText, ReasonPhrases) {
  EXPECT_EQ(http::status_text(400), "400 Bad Request");
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(http::status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http::status_text(599), "599");
  EXPECT_EQ(llm::without_reply_body("API request failed with status 400 Bad Request: {\"echo\":\"x\"}"),
            "API request failed with status 400 Bad Request");
  EXPECT_EQ(llm::without_reply_body("HTTP request failed (kind: request)"), "HTTP request failed (kind: request)");
}

}  // namespace
