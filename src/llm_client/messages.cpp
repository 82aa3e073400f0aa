// Messages-format requests and replies.
#include "fmt/format.h"
#include "llm_client/exchange.hpp"
#include "llm_client/llm_client.hpp"
#include "llm_client/records.hpp"
#include "logging/log.hpp"

namespace velto::llm_client {

namespace {

// Serves as the element reader that read_messages_response hands to json::read_list, so an error
// here fails the whole reply. A block that is not an object, or whose "type" is missing or not a
// string, is such an error; an unfamiliar type is not.
json::Result<AnthropicContentBlock> read_block(json::Reader& r) {
  // The "type" member decides which members are read; it may come after them,
  // so the block is read as a document first.
  auto v = r.read_value();
  if (!v) return std::unexpected(v.error());
  const json::Object* obj = v->as_object();
  if (!obj) return std::unexpected(r.located(json::Error::invalid_type(v->describe(), "internally tagged enum AnthropicContentBlock")));
  const json::Value* type = v->find("type");
  if (!type) return std::unexpected(r.located(json::Error::missing_field("type")));
  const std::string* tag = type->as_string();
  if (!tag) return std::unexpected(r.located(json::Error::invalid_type(type->describe(), json::expected::kString)));
  AnthropicContentBlock b;
  // A block of another type stays in the list with is_text false and no text. A reply that mixes
  // such blocks with text therefore still parses, and collect_text_blocks passes over them.
  if (*tag != "text") return b;
  b.is_text = true;
  // Once a block calls itself "text", its text must be there and be a string; an empty string is
  // accepted.
  const json::Value* text = v->find("text");
  if (!text) return std::unexpected(r.located(json::Error::missing_field("text")));
  const std::string* s = text->as_string();
  if (!s) return std::unexpected(r.located(json::Error::invalid_type(text->describe(), json::expected::kString)));
  b.text = *s;
  return b;
}

}  // namespace

// Accepts both record forms of read_record: an object with the members in any order and unknown
// ones skipped, or an array of exactly two values, the content list and then the stop reason.
// Anything but whitespace after the record is an error.
json::Result<AnthropicMessagesResponse> read_messages_response(std::string_view body) {
  return detail::read_body<AnthropicMessagesResponse>(
      body, [](json::Reader& r) -> json::Result<AnthropicMessagesResponse> {
        // The order matters in three places: the index i given to the callback, the flags passed
        // to require_fields, and the array form. Moving or adding a name means changing all of
        // them together.
        static constexpr std::array<std::string_view, 2> kFields{"content", "stop_reason"};
        AnthropicMessagesResponse out;
        auto seen = detail::read_record(r, kFields, "struct AnthropicMessagesResponse with 2 elements",
                                        [&](std::size_t i) -> json::Status {
                                          if (i == 1) {
                                            auto v = r.read_optional_string();
                                            if (!v) return std::unexpected(v.error());
                                            out.stop_reason = std::move(*v);
                                            return {};
                                          }
                                          auto list = json::read_list<AnthropicContentBlock>(r, read_block);
                                          if (!list) return std::unexpected(list.error());
                                          out.content = std::move(*list);
                                          return {};
                                        });
        if (!seen) return std::unexpected(seen.error());
        // Only "content" is required. An empty list satisfies it and later yields no text; a
        // missing "stop_reason" leaves the optional empty, which the truncation test in
        // send_messages_request takes as not truncated.
        if (auto s = detail::require_fields(r, *seen, kFields, {true, false}); !s) return std::unexpected(s.error());
        return out;
      });
}

// The whole prompt travels as one user message; there is no separate system text in this format's
// body. The token limit written here is the same constant the truncation error names.
std::string messages_request_body(const std::string& model, const std::string& prompt) {
  return json::to_compact([&](json::Writer& w) {
    w.begin_object();
    json::field_string(w, "model", model);
    json::field_u64(w, "max_tokens", kMessagesMaxTokens);
    w.key("messages");
    w.begin_array();
    w.begin_object();
    json::field_string(w, "role", "user");
    json::field_string(w, "content", prompt);
    w.end_object();
    w.end_array();
    w.end_object();
  });
}

// Blocks are joined without a separator, so "Hel" and "lo" give "Hello". Blocks that hold only
// empty strings count as no text, the same as a reply without text blocks.
std::optional<std::string> collect_text_blocks(const AnthropicMessagesResponse& reply) {
  std::string joined;
  for (const auto& b : reply.content)
    if (b.text) joined += *b.text;
  if (joined.empty()) return std::nullopt;
  return joined;
}

// Runs in a fixed order: headers, key check, exchange, status, decoding, truncation, text. Each
// step returns its own error text, so a later step can rely on the earlier ones having succeeded.
TextResult send_messages_request(const settings::PostProcessProvider& provider, const std::string& api_key,
                                 const std::string& model, const std::string& prompt,
                                 const http::CancelToken& cancel, std::shared_ptr<utils::Clock> clock) {
  const std::string url = trim_base_url(provider.base_url) + "/messages";
  log::debug(kLogTarget, "Sending Anthropic Messages request to: {}", url_for_log(url));
  auto headers = build_headers(provider, api_key);
  if (!headers) return std::unexpected(headers.error());
  // Has to stay ahead of the exchange, since the headers built above already carry the key.
  if (auto ok = check_key_transport(url, api_key); !ok) return std::unexpected(ok.error());

  http::Request req;
  req.method = http::Method::Post;
  req.url = url;
  // Only the header half of the pair is moved out; the client half is still needed for the
  // exchange below.
  req.headers = std::move(headers->second);
  req.body = messages_request_body(model, prompt);
  req.cancel = cancel;
  req.max_body_bytes = kReplyBodyLimit;
  req.low_speed = kReplyLowSpeed;
  req.clock = std::move(clock);
  auto sent = detail::exchange(headers->first, req, "HTTP request failed", "Anthropic Messages response");
  if (!sent) return std::unexpected(sent.error());
  // Tested before decoding, because the body of a rejected request need not have the shape of a
  // message reply.
  if (!detail::is_success(sent->status)) return std::unexpected(detail::api_status_error(*sent));
  auto reply = detail::decode_reply<AnthropicMessagesResponse>(*sent, "Failed to parse API response",
                                                               read_messages_response);
  if (!reply) return std::unexpected(reply.error());
  // A reply cut off at the limit would replace the user's text with a part of it, so it becomes an
  // error and the partial text is dropped.
  if (reply->stop_reason && *reply->stop_reason == "max_tokens")
    return std::unexpected(fmt::format("Response was truncated at the {} token limit", kMessagesMaxTokens));
  return collect_text_blocks(*reply);
}

}  // namespace velto::llm_client
