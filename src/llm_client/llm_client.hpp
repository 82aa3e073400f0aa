#pragma once
// The language-model client: what every request to a rewriting provider has
// in common, and the three requests the program makes.
//
//   shared_http_client      - the one process-wide HTTP client (built on first
//                             use; a failed build is tried again next time).
//   build_headers           - the client and the header set for one provider
//                             request (authorisation by the provider's format).
//   format_error_chain      - the one text form of a failed HTTP operation,
//                             logged once at error level where it is made.
//   strip_url_for_log /
//   url_for_log             - URLs in logs: no user, password, query, fragment.
//   send_chat_completion    - chat-completions request (reasoning switch with
//                             one retry and a remembered skip).
//   send_messages_request   - messages-format request.
//   fetch_post_process_models - the provider's model list (a command body).
//
// Every request blocks its calling thread (run it on a task thread). Each
// takes an optional cancel token: a caller that gives up (its own deadline)
// sets it, the transfer stops within about a second and no state changes.
// Reply bodies are read up to kReplyBodyLimit; a rewrite whose reply body
// falls below kReplyLowSpeed is given up.
//
// Safety rules of this client: provider requests never follow redirects; an
// API key is never sent over plain http except to a loopback address (the
// request is refused before connecting); reply bodies of rejected requests,
// which can echo dictated text, reach the log at debug level only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "platform/http/http.hpp"
#include "settings/settings.hpp"
#include "utils/clock.hpp"

namespace velto::llm_client {

namespace http = velto::platform::http;

inline constexpr std::string_view kLogTarget = "velto_app_lib::llm_client";
inline constexpr std::string_view kProductName = "Quibquibquib";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::uint32_t kMessagesMaxTokens = 4096;
inline constexpr std::chrono::seconds kModelListTimeout{15};
inline constexpr std::size_t kMaxCauses = 16;
// Every provider reply (model lists and rewrites) is read up to 16 MiB; a
// longer one fails as a body error.
inline constexpr std::size_t kReplyBodyLimit = std::size_t{16} << 20;
// Once a rewrite's reply has begun, its body must bring at least 1 KiB in
// every 10 s, so a provider that drips its answer is given up long before
// the post-processing bound.
inline constexpr http::Request::LowSpeed kReplyLowSpeed{1024, std::chrono::milliseconds(10000)};

using ClientHandle = std::shared_ptr<http::Client>;

// ---- Shared client ---------------------------------------------------------------

// The client limits of the shared client: connect 10 s, idle 30 s, TCP
// keep-alive 15 s, no overall or read limit.
http::ClientOptions shared_client_options();

// A slot that holds one client once a build has succeeded. A failed build
// stores nothing, so the next get() builds again.
class ClientSlot {
 public:
  using Builder = std::function<std::expected<ClientHandle, http::Error>()>;
  explicit ClientSlot(Builder builder) : builder_(std::move(builder)) {}
  // The stored client, building it first when the slot is empty; the error
  // text of context "Failed to build HTTP client" when the build fails.
  std::expected<ClientHandle, std::string> get();

 private:
  Builder builder_;
  std::mutex mu_;
  ClientHandle client_;
};

// The process-wide client (HTTP_CLIENT).
std::expected<ClientHandle, std::string> shared_http_client();

// Builds the shared client ahead of the first request (libcurl's global
// set-up happens here); start-up calls it once. Failures are logged and
// retried on the first request.
void warm_up_http_client();

// ---- Headers, errors, URLs ------------------------------------------------------------

// The client and the header set of one provider request: Content-Type,
// User-Agent, X-Title, then x-api-key and anthropic-version (anthropic format)
// or Authorization (openai format) when the key is not empty. Fails with
// "Invalid user agent: {e}", "Invalid API key header value: {e}" or
// "Invalid authorization header value: {e}" before anything is sent.
std::expected<std::pair<ClientHandle, http::Headers>, std::string> build_headers(
    const settings::PostProcessProvider& provider, const std::string& api_key);

// "{context} (kind: {kinds}{, url: ...}){: caused by: a -> b | : description}",
// written once as an error-level record.
std::string format_error_chain(std::string_view context, const http::Error& error);
// The same text without the log record.
std::string error_chain_text(std::string_view context, const http::Error& error);

// A decode failure of a reply body (kind decode; the parser's position, never
// the input).
http::Error decode_error(const json::Error& error);

// The log form of a URL; "<invalid URL>" when `url` is not absolute.
std::string url_for_log(std::string_view url);
// Log form of an already valid URL (the same rule; kept under the name
// callers use for a URL that has been parsed).
inline std::string strip_url_for_log(std::string_view parsed_url) { return url_for_log(parsed_url); }

// Lets a non-empty key travel only to an https address, or over plain http
// to a loopback address: plain http elsewhere is refused with "Refusing to
// send the API key to {url} over plain http; use an https address", any other
// address (no scheme, another scheme, not a URL) with "Refusing to send the
// API key to {url}; use an https address".
std::expected<void, std::string> check_key_transport(std::string_view url, const std::string& api_key);

// `base_url` without its trailing "/"s.
std::string trim_base_url(std::string_view base_url);

// A status error text ("API request failed with status 400 Bad Request: body")
// cut before its body, for info, warning and error records. Other texts are
// returned unchanged.
std::string without_reply_body(std::string_view error_text);

// ---- Chat completions -------------------------------------------------------------------

// The reply text, no text (the reply carries none), or an error text.
using TextResult = std::expected<std::optional<std::string>, std::string>;

struct ReasoningConfig {
  std::optional<std::string> effort;
  std::optional<bool> exclude;
};
struct ReasoningFields {
  std::optional<std::string> reasoning_effort;
  std::optional<ReasoningConfig> reasoning;
  std::optional<json::Value> thinking;
  bool any() const { return reasoning_effort || reasoning || thinking; }
};
struct ChatMessage {
  std::string role;
  std::string content;
};

// The one reasoning-off field for this provider (by base URL, then id).
ReasoningFields reasoning_off_fields(const settings::PostProcessProvider& provider);

// The compact request body, members in wire order; absent optionals left out.
std::string chat_request_body(const std::string& model, const std::vector<ChatMessage>& messages,
                              const std::optional<json::Value>& schema, const ReasoningFields& reasoning);

// The structured-output schema of the post-processing step.
json::Value transcription_schema();

struct ChatChoice {
  std::optional<std::string> content;
  std::optional<std::string> finish_reason;
};
struct ChatCompletionResponse {
  std::vector<ChatChoice> choices;
};
json::Result<ChatCompletionResponse> read_chat_response(std::string_view body);

// Rejected-endpoint memory (REASONING_REJECTED_ENDPOINTS): "{trimmed base}|{model}".
bool reasoning_rejected_before(const std::string& key);
void remember_reasoning_rejection(const std::string& key);

// `clock` measures the low-speed limit (the real clock when null).
TextResult send_chat_completion(const settings::PostProcessProvider& provider, const std::string& api_key,
                                const std::string& model, const std::optional<std::string>& system_prompt,
                                const std::string& user_text, const std::optional<json::Value>& schema,
                                bool disable_reasoning, const http::CancelToken& cancel = nullptr,
                                std::shared_ptr<utils::Clock> clock = nullptr);

// ---- Messages format --------------------------------------------------------------------

struct AnthropicContentBlock {
  std::optional<std::string> text;  // set for a "text" block; other types carry none
  bool is_text = false;
};
struct AnthropicMessagesResponse {
  std::vector<AnthropicContentBlock> content;
  std::optional<std::string> stop_reason;
};
json::Result<AnthropicMessagesResponse> read_messages_response(std::string_view body);
std::string messages_request_body(const std::string& model, const std::string& prompt);
// The texts of every text block joined; none when there is no text.
std::optional<std::string> collect_text_blocks(const AnthropicMessagesResponse& reply);

TextResult send_messages_request(const settings::PostProcessProvider& provider, const std::string& api_key,
                                 const std::string& model, const std::string& prompt,
                                 const http::CancelToken& cancel = nullptr,
                                 std::shared_ptr<utils::Clock> clock = nullptr);

// ---- Model listing ----------------------------------------------------------------------

// Names in reply order from a plain array of strings, or from "data" entries
// ("id", else "name"); none for any other shape.
std::vector<std::string> model_names_from_reply(const json::Value& reply);

// The command "fetch_post_process_models" {"providerId": string} -> array of
// strings: reads the settings afresh.
std::expected<std::vector<std::string>, std::string> fetch_post_process_models(const std::string& provider_id);
// The same on given settings; the 15 s limit is measured on `clock`.
std::expected<std::vector<std::string>, std::string> fetch_post_process_models_in(
    const settings::AppSettings& settings, const std::string& provider_id,
    std::shared_ptr<utils::Clock> clock = utils::real_clock_ptr());

}  // namespace velto::llm_client
