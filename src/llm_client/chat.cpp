// Chat-completions requests and replies.
#include "llm_client/exchange.hpp"
#include "llm_client/llm_client.hpp"
#include "llm_client/records.hpp"
#include "logging/log.hpp"
#include "utils/strings.hpp"

namespace velto::llm_client {

namespace {

// The host name of the DeepSeek API; its endpoints take "thinking" to switch
// reasoning off.
constexpr std::string_view kDeepSeekHost = "api.deepseek.com";

json::Result<std::optional<std::string>> read_optional_text(json::Reader& r) { return r.read_optional_string(); }

// Reads one element of "choices" through two nested records. Each callback receives the index of
// the matched field in its name table, so the order of kFields and the index tests below must
// change together.
json::Result<ChatChoice> read_choice(json::Reader& r) {
  static constexpr std::array<std::string_view, 2> kFields{"message", "finish_reason"};
  static constexpr std::array<std::string_view, 1> kMessageFields{"content"};
  ChatChoice c;
  auto seen = detail::read_record(r, kFields, "struct ChatChoice with 2 elements", [&](std::size_t i) -> json::Status {
    // Index 1 is "finish_reason"; index 0, "message", falls through to the nested record.
    if (i == 1) {
      auto v = read_optional_text(r);
      if (!v) return std::unexpected(v.error());
      c.finish_reason = std::move(*v);
      return {};
    }
    // The inner record has a single field, so its callback ignores the index. The set of seen
    // fields it returns is not checked, so a message without "content" leaves c.content empty and
    // is not an error.
    auto msg = detail::read_record(r, kMessageFields, "struct ChatMessageResponse with 1 element",
                                   [&](std::size_t) -> json::Status {
                                     auto v = read_optional_text(r);
                                     if (!v) return std::unexpected(v.error());
                                     c.content = std::move(*v);
                                     return {};
                                   });
    if (!msg) return std::unexpected(msg.error());
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  // The flags follow kFields: "message" must be present, while "finish_reason" may be missing.
  if (auto s = detail::require_fields(r, *seen, kFields, {true, false}); !s) return std::unexpected(s.error());
  return c;
}

}  // namespace

// Sets exactly one of the three fields, because endpoints differ in how they switch reasoning off.
// The caller falls back to a request with none of them when the endpoint rejects the one chosen
// here.
ReasoningFields reasoning_off_fields(const settings::PostProcessProvider& provider) {
  ReasoningFields f;
  // The host is looked for anywhere in the lower-cased base URL, so the case the user typed does
  // not matter. This test comes first and wins over the provider id.
  if (utils::to_lower_ascii(provider.base_url).find(kDeepSeekHost) != std::string::npos) {
    json::Value thinking;
    thinking.set("type", "disabled");
    f.thinking = std::move(thinking);
  } else if (provider.id == "openrouter") {
    // Ends up in the body as "reasoning":{"effort":"none","exclude":true}.
    f.reasoning = ReasoningConfig{"none", true};
  } else {
    f.reasoning_effort = "none";
  }
  return f;
}

// Describes an object with a single string, "transcription", which must be present and may have no
// siblings. chat_request_body sends it with "strict" set to true, and strict mode expects each
// property to be listed in "required" and "additionalProperties" to be false.
json::Value transcription_schema() {
  json::Value transcription;
  transcription.set("type", "string");
  transcription.set("description", "The cleaned and processed transcription text");
  json::Value properties;
  properties.set("transcription", std::move(transcription));
  json::Value schema;
  schema.set("type", "object");
  schema.set("properties", std::move(properties));
  schema.set("required", json::Array{json::Value("transcription")});
  schema.set("additionalProperties", false);
  return schema;
}

// Writes the JSON body straight into the writer, in a fixed key order. Optional parts are left out
// when unset, not written as null, so an empty ReasoningFields gives a body with no trace of
// reasoning options; the retry in send_chat_completion relies on this.
std::string chat_request_body(const std::string& model, const std::vector<ChatMessage>& messages,
                              const std::optional<json::Value>& schema, const ReasoningFields& reasoning) {
  return json::to_compact([&](json::Writer& w) {
    w.begin_object();
    json::field_string(w, "model", model);
    w.key("messages");
    (void)json::write_list(w, messages, [](json::Writer& mw, const ChatMessage& m) {
      mw.begin_object();
      json::field_string(mw, "role", m.role);
      json::field_string(mw, "content", m.content);
      mw.end_object();
    });
    // Asks for the whole reply as one JSON document, which read_chat_response needs; it cannot
    // read a stream of events.
    json::field_bool(w, "stream", false);
    if (schema) {
      w.key("response_format");
      w.begin_object();
      json::field_string(w, "type", "json_schema");
      w.key("json_schema");
      w.begin_object();
      json::field_string(w, "name", "transcription_output");
      json::field_bool(w, "strict", true);
      json::field_raw_value(w, "schema", *schema);
      w.end_object();
      w.end_object();
    }
    if (reasoning.reasoning_effort) json::field_string(w, "reasoning_effort", *reasoning.reasoning_effort);
    if (reasoning.reasoning) {
      w.key("reasoning");
      w.begin_object();
      if (reasoning.reasoning->effort) json::field_string(w, "effort", *reasoning.reasoning->effort);
      if (reasoning.reasoning->exclude) json::field_bool(w, "exclude", *reasoning.reasoning->exclude);
      w.end_object();
    }
    if (reasoning.thinking) json::field_raw_value(w, "thinking", *reasoning.thinking);
    w.end_object();
  });
}

// "choices" must be present but may be an empty list; send_chat_completion decides what an empty
// list means.
json::Result<ChatCompletionResponse> read_chat_response(std::string_view body) {
  return detail::read_body<ChatCompletionResponse>(body, [](json::Reader& r) -> json::Result<ChatCompletionResponse> {
    static constexpr std::array<std::string_view, 1> kFields{"choices"};
    ChatCompletionResponse out;
    auto seen = detail::read_record(r, kFields, "struct ChatCompletionResponse with 1 element",
                                    [&](std::size_t) -> json::Status {
                                      auto list = json::read_list<ChatChoice>(r, read_choice);
                                      if (!list) return std::unexpected(list.error());
                                      out.choices = std::move(*list);
                                      return {};
                                    });
    if (!seen) return std::unexpected(seen.error());
    if (auto s = detail::require_fields(r, *seen, kFields, {true}); !s) return std::unexpected(s.error());
    return out;
  });
}

// Sends one chat request and returns the text of the first choice. The result has three outcomes:
// text, an empty optional when the reply carries no choice or no content, and an error text. A
// request that went out with reasoning switched off may be sent a second time without those
// fields, but never a third.
TextResult send_chat_completion(const settings::PostProcessProvider& provider, const std::string& api_key,
                                const std::string& model, const std::optional<std::string>& system_prompt,
                                const std::string& user_text, const std::optional<json::Value>& schema,
                                bool disable_reasoning, const http::CancelToken& cancel,
                                std::shared_ptr<utils::Clock> clock) {
  const std::string base = trim_base_url(provider.base_url);
  const std::string url = base + "/chat/completions";
  log::debug(kLogTarget, "Sending chat completion request to: {}", url_for_log(url));

  auto headers = build_headers(provider, api_key);
  if (!headers) return std::unexpected(headers.error());
  // Must stay ahead of the first exchange, since the headers built above already carry the key.
  if (auto ok = check_key_transport(url, api_key); !ok) return std::unexpected(ok.error());

  std::vector<ChatMessage> messages;
  if (system_prompt) messages.push_back({"system", *system_prompt});
  messages.push_back({"user", user_text});

  // The model is part of the key, so a rejection by one model does not affect others at the same
  // address. The trimmed base is used so that "host/v1" and "host/v1/" share one entry.
  const std::string memory_key = base + "|" + model;
  ReasoningFields reasoning;
  // An endpoint known to reject the fields gets the plain body at once, which saves a failing
  // request on each call.
  if (disable_reasoning && !reasoning_rejected_before(memory_key)) reasoning = reasoning_off_fields(provider);

  http::Request req;
  req.method = http::Method::Post;
  req.url = url;
  req.headers = std::move(headers->second);
  req.body = chat_request_body(model, messages, schema, reasoning);
  req.cancel = cancel;
  req.max_body_bytes = kReplyBodyLimit;
  req.low_speed = kReplyLowSpeed;
  req.clock = std::move(clock);
  // Refers into headers, which therefore has to outlive both exchanges; only its second half was
  // moved out above.
  const ClientHandle& client = headers->first;

  auto sent = detail::exchange(client, req, "HTTP request failed", "Chat completion response");
  if (!sent) return std::unexpected(sent.error());
  http::Response response = std::move(*sent);

  // Only 400 and 422 count as a possible complaint about the body, and only if reasoning fields
  // were in it. A 401 or 500, or a 400 to a plain body, goes on to the status error below.
  if (!detail::is_success(response.status) && (response.status == 400 || response.status == 422) &&
      reasoning.any()) {
    // Taken before the retry replaces response. The body goes to the debug log only, while the
    // info line carries just the status.
    const std::string rejection = detail::error_body(response, "Failed to read reasoning rejection response");
    log::info(kLogTarget, "Endpoint rejected request with reasoning disabled (status {}). Retrying without reasoning fields",
              http::status_text(response.status));
    log::debug(kLogTarget, "Endpoint rejected request with reasoning disabled (status {}): {}. Retrying without reasoning fields",
               http::status_text(response.status), rejection);
    // Only the body changes; the address, headers, cancel token and limits of the first attempt
    // are reused.
    req.body = chat_request_body(model, messages, schema, ReasoningFields{});
    auto retried = detail::exchange(client, req, "HTTP retry failed", "Chat completion retry response");
    if (!retried) return std::unexpected(retried.error());
    response = std::move(*retried);
    // The rejection is remembered only after the plain body succeeds. If the retry fails too, the
    // fields were not shown to be the cause, and the next call tries them again.
    if (detail::is_success(response.status)) {
      // A cancel that arrives after the retry has completed still wins: the reply is discarded and
      // nothing is remembered.
      if (cancel && cancel->load()) return std::unexpected(std::string(detail::kCancelled));
      log::info(kLogTarget, "Retry without reasoning fields succeeded; '{}' (model '{}') will skip them from now on",
                url_for_log(base), model);
      remember_reasoning_rejection(memory_key);
    }
  }

  // Judges the last response received, be it the first one or the retry.
  if (!detail::is_success(response.status)) return std::unexpected(detail::api_status_error(response));
  auto reply = detail::decode_reply<ChatCompletionResponse>(response, "Failed to parse API response", read_chat_response);
  if (!reply) return std::unexpected(reply.error());
  if (reply->choices.empty()) return std::optional<std::string>{};
  const ChatChoice& first = reply->choices.front();
  // Partial text is refused even when content is present, so a cut-off transcription is not taken
  // for a complete one. Other finish reasons are not looked at.
  if (first.finish_reason && *first.finish_reason == "length")
    return std::unexpected(std::string("Response was truncated at the provider's output token limit"));
  return first.content;
}

}  // namespace velto::llm_client
