/*
 * Builds the tidy request from the settings, the text and the focused application, sends it and
 * hands the tidied text back. tidy_text is the path that all of this runs along: it asks
 * tidy_request_body for the body, which draws on safe_app_name, tidy_language and the hint hook,
 * then turns a failed call into a log line and a pending notice. The provider class wraps that
 * path for the post-processing step. State is shared through the notice slot and the hooks, which
 * are looked up again on each request.
 */
#include "quib_cloud/tidy.hpp"

#include "logging/log.hpp"
#include "quib_cloud/call.hpp"
#include "quib_cloud/replies.hpp"
#include "quib_cloud/runtime.hpp"
#include "text/text_util.hpp"

namespace velto::quib_cloud {

json::Value pair_list(const std::vector<std::pair<std::string, std::string>>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const auto& [a, b] : list) out.emplace_back(json::Array{json::Value(a), json::Value(b)});
  return json::Value(std::move(out));
}

namespace {

actions::NoticeCode notice_for(const std::string& kind) {
  if (kind == "refused" || kind == "too_long") return actions::NoticeCode::PostProcessFailed;
  if (kind == "incomplete") return actions::NoticeCode::AiIncomplete;
  return actions::NoticeCode::AiUnavailable;
}

class CloudTidyProvider final : public actions::CloudTidy {
 public:
  actions::PostProcessResult tidy(const settings::AppSettings& settings, const std::string& text,
                                  const actions::KnownCorrections& corrections, const actions::FocusedApp& app,
                                  const platform::http::CancelToken& cancel) override {
    auto tidied = tidy_text(settings, text, corrections, app, cancel);
    // A cancelled tidy ends here too: tidy_text gives nothing in both cases, and only the pending
    // notice tells a failure from a cancellation.
    if (!tidied) return actions::PostProcessResult::failed();
    // Invisible characters are stripped only on this path; a direct caller of tidy_text gets the
    // reply's text as it came.
    return actions::PostProcessResult::processed(actions::strip_invisible_chars(*tidied));
  }
};

}  // namespace

std::optional<std::string> safe_app_name(const actions::FocusedApp& app) {
  if (!app.exe_name) return std::nullopt;
  const std::string& name = *app.exe_name;
  if (name.empty() || name.size() > 64) return std::nullopt;
  for (char c : name) {
    // Upper-case letters and spaces fail the whole name instead of being replaced: "editor.exe" is
    // sent, while "Editor.exe" or "my editor.exe" leaves "app" out of the body.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return name;
}

// A chosen Chinese script wins over the selected language: TraditionalHk with "en" selected still
// gives "zh-TW". With AsTranscribed, " en " gives "en" and "auto" gives the interface language.
std::string tidy_language(const settings::AppSettings& s) {
  switch (s.chinese_script) {
    case ChineseScript::Simplified: return "zh-CN";
    case ChineseScript::TraditionalTw:
    case ChineseScript::TraditionalHk: return "zh-TW";
    case ChineseScript::AsTranscribed: break;
  }
  const std::string_view selected = text_util::trim(s.selected_language);
  if (selected.empty() || selected == "auto") return s.app_language;
  return std::string(selected);
}

json::Value tidy_request_body(const settings::AppSettings& s, const std::string& text,
                              const Corrections& corrections, const actions::FocusedApp& app) {
  std::vector<std::string> words;
  for (auto w : text_util::trimmed_non_blank(s.custom_words)) words.emplace_back(w);
  json::Value body;
  body.set("text", text);
  json::Array word_list;
  for (const auto& w : words) word_list.emplace_back(w);
  body.set("words", json::Value(std::move(word_list)));
  body.set("corrections", pair_list(corrections));
  body.set("language", tidy_language(s));
  body.set("format_version", 1u);
  if (s.format_by_app) {
    body.set("category", std::string(actions::category_wire_name(app.category)));
    if (auto name = safe_app_name(app)) body.set("app", *name);
  }
  if (auto select = hooks().select_hints) {
    // The hook gets the trimmed list, the same strings that go out as "words", so that a hint can
    // name its word exactly as the service sees it.
    auto hints = select(text, words);
    if (hints.size() > 10) hints.resize(10);
    if (!hints.empty()) body.set("hints", pair_list(hints));
  }
  return body;
}

std::optional<std::string> tidy_text(const settings::AppSettings& settings, const std::string& text,
                                     const Corrections& corrections, const actions::FocusedApp& app,
                                     const platform::http::CancelToken& cancel) {
  // Cleared before the call, so a notice left by an earlier tidy can't be taken for the outcome of
  // this one.
  set_pending_notice(std::nullopt);
  auto reply = call<TidyResponse>(Method::Post, "/v1/tidy", tidy_request_body(settings, text, corrections, app),
                                  cancel);
  // Checked before the reply is looked at: a cancelled tidy logs nothing and stores no notice, and
  // a reply that still came in is dropped without an event. The token may be null, which is the
  // default.
  if (cancel && cancel->load()) return std::nullopt;
  if (!reply) {
    log::warn(kLogTarget, "AI tidy failed: {}", error_text(reply.error()));
    set_pending_notice(notice_for(reply.error().error));
    return std::nullopt;
  }
  emit_cloud_changed();
  if (auto refresh = hooks().refresh_rules_if_stale) refresh();
  return std::move(reply->text);
}

std::shared_ptr<actions::CloudTidy> cloud_tidy() { return std::make_shared<CloudTidyProvider>(); }

}  // namespace velto::quib_cloud
