// The provider's model list, for the settings page.
#include "fmt/format.h"
#include "llm_client/exchange.hpp"
#include "llm_client/llm_client.hpp"
#include "logging/log.hpp"
#include "text/text_util.hpp"
#include "utils/quote.hpp"

namespace velto::llm_client {

// Entries that give no name are skipped without an error, and duplicates are kept. For
// {"data":[{"id":"a"},{"id":7,"name":"b"},5]} the result is "a", "b": the numeric id falls through
// to the name, and the bare 5 is passed over.
std::vector<std::string> model_names_from_reply(const json::Value& reply) {
  std::vector<std::string> names;
  if (const json::Array* list = reply.as_array()) {
    for (const auto& v : *list)
      if (const std::string* s = v.as_string()) names.push_back(*s);
    return names;
  }
  // An unexpected shape ends as an empty list, so the caller sees a provider without models and
  // not a failure.
  const json::Value* data = reply.find("data");
  if (!data || !data->is_array()) return names;
  for (const auto& entry : *data->as_array()) {
    if (!entry.is_object()) continue;
    const json::Value* id = entry.find("id");
    if (id && id->is_string()) {
      names.push_back(*id->as_string());
      continue;
    }
    const json::Value* name = entry.find("name");
    if (name && name->is_string()) names.push_back(*name->as_string());
  }
  return names;
}

// The provider and key checks come first, so an unknown provider or a missing key is answered
// without any request.
std::expected<std::vector<std::string>, std::string> fetch_post_process_models_in(
    const settings::AppSettings& s, const std::string& provider_id, std::shared_ptr<utils::Clock> clock) {
  // Points into `s`, so the settings must stay alive and unchanged until the function returns.
  // With repeated ids the first entry wins.
  const settings::PostProcessProvider* provider = nullptr;
  for (const auto& p : s.post_process_providers) {
    if (p.id == provider_id) {
      provider = &p;
      break;
    }
  }
  if (!provider) return std::unexpected(fmt::format("Provider '{}' not found", utils::quote_bounded(provider_id)));
  if (provider->id == "apple_intelligence")
    return std::unexpected(
        std::string("Apple Intelligence is only available on Apple silicon Macs running macOS 15 or later."));
  std::string api_key;
  if (auto it = s.post_process_api_keys.find(provider_id); it != s.post_process_api_keys.end()) api_key = it->second;
  // The trim serves this test only: a key of nothing but spaces counts as missing, while a real
  // key is passed on exactly as stored. The "custom" provider may go without a key.
  if (text_util::trim(api_key).empty() && provider->id != "custom")
    return std::unexpected(fmt::format(
        "API key is required for {}. Please add an API key to list available models.", provider->label));

  const std::string url = trim_base_url(provider->base_url) + "/models";
  log::debug(kLogTarget, "Fetching models from: {}", url_for_log(url));
  auto headers = build_headers(*provider, api_key);
  if (!headers) return std::unexpected(headers.error());
  // Refuses an unsuitable address while nothing has been sent yet; the headers above already hold
  // the key.
  if (auto ok = check_key_transport(url, api_key); !ok) return std::unexpected(ok.error());

  http::Request req;
  req.method = http::Method::Get;
  req.url = url;
  req.headers = std::move(headers->second);
  // This limit covers the request as a whole, where the rewrite request in send_messages_request
  // sets only a low-speed rule.
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kModelListTimeout);
  req.max_body_bytes = kReplyBodyLimit;
  req.clock = std::move(clock);
  auto sent = detail::exchange(headers->first, req, "Failed to fetch models", "Model list response");
  if (!sent) return std::unexpected(sent.error());
  // A rejected request puts the status and the reply's own text into the returned error, so the
  // caller can show why the provider refused.
  if (!detail::is_success(sent->status)) {
    return std::unexpected(fmt::format("Model list request failed ({}): {}", http::status_text(sent->status),
                                       detail::error_body(*sent, "Failed to read model list error")));
  }
  auto value = detail::decode_reply<json::Value>(*sent, "Failed to parse model list response",
                                                 [](std::string_view body) { return json::Value::parse(body); });
  if (!value) return std::unexpected(value.error());
  return model_names_from_reply(*value);
}

// The settings passed here live until the call has finished, which the provider pointer taken
// inside depends on.
std::expected<std::vector<std::string>, std::string> fetch_post_process_models(const std::string& provider_id) {
  return fetch_post_process_models_in(settings::get_settings(), provider_id);
}

}  // namespace velto::llm_client
