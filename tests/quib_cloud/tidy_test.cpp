// The cloud tidy: the request body built from the settings, and the outcome
// of a tidy against the loopback service, through the post-processing step.
#include <gtest/gtest.h>

#include "actions/post_process.hpp"
#include "cloud_env.hpp"
#include "logging/log.hpp"
#include "quib_cloud/call.hpp"
#include "quib_cloud/tidy.hpp"

using namespace velto;
using quib_cloud::CloudStore;
using test::Reply;

namespace {

// Checks the body of a cloud tidy request first, then whole tidies against a loopback service.
// plain_settings is the shared baseline: the body tests change one setting at a time, and run_tidy
// hands the same settings to the post-processing step. Each service test creates its CloudEnv,
// gives it a device token and prepares the reply before it calls run_tidy, because the request
// goes out during that call. Results are read from the step's output, the pending notice, the
// service's recorded exchanges and the shell's events.
settings::AppSettings plain_settings() {
  settings::AppSettings s;
  s.custom_words = {" \xE8\xA9\x9E\xE8\xAA\x9E ", "", "  ", "\xE8\xA9\x9E\xE8\xAA\x9E"};  // " 詞語 ", "", "  ", "詞語"
  s.chinese_script = ChineseScript::AsTranscribed;
  s.selected_language = " en ";
  s.app_language = "fr";
  s.format_by_app = false;
  return s;
}

// An empty name stands for an application whose executable isn't known; the category is set either
// way, so the two can be tested apart.
actions::FocusedApp app_named(std::optional<std::string> name, actions::AppCategory c = actions::AppCategory::Chat) {
  actions::FocusedApp a;
  a.exe_name = std::move(name);
  a.category = c;
  return a;
}

}  // namespace

TEST(TidyBody, PlainSettings) {
  const auto body = quib_cloud::tidy_request_body(plain_settings(), " hi ", {}, app_named("code.exe"));
  // Comparing the whole text fixes the member order and what is left out. The four custom words
  // become two: the blank ones go, the padded one is trimmed, and the resulting duplicate stays.
  // The language " en " is trimmed too, but the text " hi " keeps its spaces. An empty corrections
  // list is still sent, and code.exe doesn't appear because format_by_app is off.
  EXPECT_EQ(body.to_string(),
            "{\"corrections\":[],\"format_version\":1,\"language\":\"en\",\"text\":\" hi \","
            "\"words\":[\"\xE8\xA9\x9E\xE8\xAA\x9E\",\"\xE8\xA9\x9E\xE8\xAA\x9E\"]}");
}

TEST(TidyBody, LanguageRule) {
  struct Case {
    ChineseScript script;
    std::string selected, app_language, language;
  };
  // A fixed Chinese script wins over the selected language, and both traditional scripts give
  // zh-TW. With AsTranscribed the selected language is trimmed and used, unless it is blank or
  // exactly "auto", when the application language is taken as it stands: " fr " keeps its spaces.
  // The comparison with "auto" respects case, so " AUTO " is sent as "AUTO".
  const std::vector<Case> cases = {
      {ChineseScript::TraditionalHk, "en", "fr", "zh-TW"},
      {ChineseScript::TraditionalTw, "auto", "fr", "zh-TW"},
      {ChineseScript::Simplified, "de", "fr", "zh-CN"},
      {ChineseScript::AsTranscribed, "  ja\t", "fr", "ja"},
      {ChineseScript::AsTranscribed, "auto", " fr ", " fr "},
      {ChineseScript::AsTranscribed, "auto", "", ""},
      {ChineseScript::AsTranscribed, "   ", "pt-BR", "pt-BR"},
      {ChineseScript::AsTranscribed, "Auto", "fr", "Auto"},
      {ChineseScript::AsTranscribed, " AUTO ", "fr", "AUTO"},
  };
  for (const auto& c : cases) {
    settings::AppSettings s;
    s.chinese_script = c.script;
    s.selected_language = c.selected;
    s.app_language = c.app_language;
    EXPECT_EQ(quib_cloud::tidy_language(s), c.language) << c.selected;
  }
}

TEST(TidyBody, ApplicationMembersOnlyWhenFormattingByApplication) {
  auto s = plain_settings();
  s.format_by_app = true;
  struct Case {
    std::optional<std::string> exe;
    actions::AppCategory category;
    std::string starts;
  };
  // The name is sent if it has at most 64 characters, here lower-case letters, digits, dots,
  // underscores and hyphens. A capital, a space, a non-ASCII letter or a 65th character drops the
  // name but leaves the category in place.
  const std::vector<Case> cases = {
      {"code.exe", actions::AppCategory::Chat, R"({"app":"code.exe","category":"chat",)"},
      {std::nullopt, actions::AppCategory::Other, R"({"category":"other",)"},
      {"Code.exe", actions::AppCategory::Email, R"({"category":"email",)"},
      {"my app", actions::AppCategory::Document, R"({"category":"document",)"},
      {"caf\xC3\xA9.exe", actions::AppCategory::Chat, R"({"category":"chat",)"},
      {std::string(65, 'a'), actions::AppCategory::Chat, R"({"category":"chat",)"},
      {std::string(64, 'a'), actions::AppCategory::Chat, "{\"app\":\"" + std::string(64, 'a') + "\","},
      {"a_b-c.1", actions::AppCategory::Chat, R"({"app":"a_b-c.1","category":"chat",)"},
  };
  for (const auto& c : cases) {
    const std::string body = quib_cloud::tidy_request_body(s, "t", {}, app_named(c.exe, c.category)).to_string();
    // A prefix is enough because members are written in alphabetical order: a body that opens with
    // "category" can't have an "app" member.
    EXPECT_TRUE(body.starts_with(c.starts)) << body;
  }
  s.format_by_app = false;
  // The same kind of application that was named in the first row must leave no trace once the
  // setting is off.
  const std::string off = quib_cloud::tidy_request_body(s, "t", {}, app_named("code.exe")).to_string();
  EXPECT_EQ(off.find("\"app\""), std::string::npos);
  EXPECT_EQ(off.find("\"category\""), std::string::npos);
}

TEST(TidyBody, CorrectionsAndHints) {
  quib_cloud::Hooks h;
  h.select_hints = [](std::string_view text, const std::vector<std::string>& words) {
    std::vector<quib_cloud::Hint> out;
    for (const auto& w : words) out.emplace_back(std::string(text.substr(0, 1)), w);
    for (int i = 0; i < 12; ++i) out.emplace_back("x", "y");  // more than ten
    return out;
  };
  quib_cloud::set_hooks(h);
  auto s = plain_settings();
  s.custom_words = {"Velto"};
  const auto body = quib_cloud::tidy_request_body(s, "velto rocks", {{"teh", "the"}, {"a", "b"}}, {});
  // The hooks outlive this test, so they are reset before the first ASSERT, which would otherwise
  // leave the test early with the selector still installed.
  quib_cloud::set_hooks({});
  const json::Value* corrections = body.find("corrections");
  ASSERT_TRUE(corrections);
  EXPECT_EQ(corrections->to_string(), R"([["teh","the"],["a","b"]])");
  const json::Value* hints = body.find("hints");
  ASSERT_TRUE(hints);
  // Thirteen hints came in and ten go out, taken from the front, so the one made from the real
  // word is still first.
  ASSERT_EQ(hints->as_array()->size(), 10u);
  EXPECT_EQ((*hints->as_array())[0].to_string(), R"(["v","Velto"])");
  // No hints: no member at all.
  const auto none = quib_cloud::tidy_request_body(s, "velto", {}, {});
  EXPECT_FALSE(none.find("hints"));
}

// ---- Against the service ---------------------------------------------------------

namespace {

// What a dictation would see after a tidy: the step's output, and the notice that was waiting for
// the paste step, if there was one.
struct Tidied {
  actions::PostProcessOutput out;
  std::optional<actions::NoticeCode> notice;
};

// One run of the post-processing step with the cloud provider, as a
// dictation runs it, then the paste step's take of the notice.
Tidied run_tidy(const std::string& text, actions::KnownCorrections corrections = {}) {
  actions::PostProcessDeps deps;
  deps.settings = [] {
    auto s = plain_settings();
    s.post_process_provider_id = "quibquibquib";
    return s;
  };
  // The list is captured by value, so the callback holds its own copy and doesn't depend on the
  // parameter.
  deps.known_corrections = [corrections] { return corrections; };
  deps.cloud_tidy = quib_cloud::cloud_tidy();
  Tidied t;
  t.out = actions::post_process_timeout(deps, text, true, {});
  // Taking the notice also clears it, so this must come after the step has run, and a second take
  // finds nothing.
  t.notice = quib_cloud::take_pending_notice();
  return t;
}

}  // namespace

TEST(CloudTidy, TheServicesTextReplacesTheTranscriptAndThePagesHearOfIt) {
  test::CloudEnv env;
  env.register_device();
  // The reply has a zero-width space after the comma. The expected final text lacks it, so the
  // service's answer is cleaned before it replaces the transcript.
  env.service().set_tidy([](const std::string&) { return "Hello,\u200B world."; });
  const auto t = run_tidy("hello world", {{"wrld", "world"}});
  EXPECT_EQ(t.out.final_text, "Hello, world.");
  EXPECT_FALSE(t.out.ai_failed);
  EXPECT_FALSE(t.notice);
  const auto sent = env.service().exchanges("POST", "/v1/tidy");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            "{\"corrections\":[[\"wrld\",\"world\"]],\"format_version\":1,\"language\":\"en\",\"text\":\"hello world\","
            "\"words\":[\"\xE8\xA9\x9E\xE8\xAA\x9E\",\"\xE8\xA9\x9E\xE8\xAA\x9E\"]}");
  std::size_t changed = 0;
  // Each comparison adds 0 or 1, so an event of the right name with another payload isn't counted.
  for (const auto& e : env.shell().events()) changed += e.name == "quib-cloud-changed" && e.payload == "null";
  EXPECT_EQ(changed, 1u);
}

TEST(CloudTidy, FailureTable) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: the service is down
    std::string warning;
    std::optional<actions::NoticeCode> notice;
  };
  // The error kind picks the notice: too_long and refused give PostProcessFailed, incomplete gives
  // AiIncomplete, and the other rows give AiUnavailable. A 200 reply without a text member is
  // logged as bad_response, and a service that can't be reached as network with status 0.
  const std::vector<Case> cases = {
      {"too long", Reply::error(422, "too_long"), "AI tidy failed: too_long (422)", actions::NoticeCode::PostProcessFailed},
      {"refused", Reply::error(422, "refused"), "AI tidy failed: refused (422)", actions::NoticeCode::PostProcessFailed},
      {"incomplete", Reply::error(422, "incomplete"), "AI tidy failed: incomplete (422)", actions::NoticeCode::AiIncomplete},
      {"no text", Reply::json(200, R"({"tidied":"x"})"), "AI tidy failed: bad_response (200)", actions::NoticeCode::AiUnavailable},
      {"other kind", Reply::error(503, "ai_disabled"), "AI tidy failed: ai_disabled (503)", actions::NoticeCode::AiUnavailable},
      {"service down", std::nullopt, "AI tidy failed: network (0)", actions::NoticeCode::AiUnavailable},
  };
  for (const auto& c : cases) {
    // A new environment for each row keeps a stopped service, a scripted reply or a recorded event
    // from reaching the next one.
    test::CloudEnv env;
    env.register_device();
    if (c.reply)
      env.service().script("POST", "/v1/tidy", *c.reply);
    else
      env.service().stop();
    // The capture has to exist before the tidy runs, or the warning would be missed.
    log::Capture logs;
    const auto t = run_tidy("hello world");
    EXPECT_EQ(t.out.final_text, "hello world") << c.name;
    EXPECT_TRUE(t.out.ai_failed) << c.name;
    EXPECT_TRUE(logs.contains(log::Level::Warn, c.warning)) << c.name;
    EXPECT_EQ(t.notice, c.notice) << c.name;
    // run_tidy has already taken the notice, so this second take shows that a notice is delivered
    // once.
    EXPECT_FALSE(quib_cloud::take_pending_notice()) << c.name;
    for (const auto& e : env.shell().events()) EXPECT_NE(e.name, "quib-cloud-changed") << c.name;
  }
}

TEST(CloudTidy, AnEmptyTextWithOtherMembersIsAFailureWithoutAStoredNotice) {
  test::CloudEnv env;
  env.register_device();
  // The "no text" row above lacks the text member and stores AiUnavailable. Here the member is
  // present but empty: the transcript is kept and ai_failed is set, yet no notice is stored.
  env.service().script("POST", "/v1/tidy", Reply::json(200, R"({"text":"","extra":1})"));
  const auto t = run_tidy("hello world");
  EXPECT_EQ(t.out.final_text, "hello world");
  EXPECT_TRUE(t.out.ai_failed);
  // The paste step then falls back to PostProcessFailed.
  EXPECT_FALSE(t.notice);
}

TEST(CloudTidy, AStaleDeviceTokenIsRenewedAndTheSecondReplyDecides) {
  test::CloudEnv env;
  // The service didn't issue this token, so it turns the first tidy away. The client then
  // registers and sends the tidy again.
  CloudStore::set_device_token("stale");
  const auto t = run_tidy("hello world");
  EXPECT_EQ(t.out.final_text, "Hello world.");
  EXPECT_EQ(env.service().sequence(),
            (std::vector<std::string>{"POST /v1/tidy", "POST /v1/device/register", "POST /v1/tidy"}));
  // Entries 0 and 2 are the two tidies around the registration; the resend must carry the same
  // body.
  EXPECT_EQ(env.service().exchanges()[0].body, env.service().exchanges()[2].body);
}

TEST(CloudTidy, ANewTidyClearsTheNoticeOfAnEarlierOne) {
  test::CloudEnv env;
  env.register_device();
  // Planted as if an earlier tidy had failed and no paste had taken the notice. Without the
  // clearing, run_tidy would hand back AiIncomplete for a tidy that succeeded.
  quib_cloud::set_pending_notice(actions::NoticeCode::AiIncomplete);
  const auto t = run_tidy("hello world");
  EXPECT_FALSE(t.out.ai_failed);
  EXPECT_FALSE(t.notice);
}

TEST(CloudTidy, ASuccessStartsTheRulesRefresh) {
  test::CloudEnv env;
  env.register_device();
  int refreshes = 0;
  quib_cloud::Hooks h;
  h.refresh_rules_if_stale = [&] { ++refreshes; };
  quib_cloud::set_hooks(h);
  (void)run_tidy("hello");
  // Read straight after the step returns, so the hook must have been called by then.
  EXPECT_EQ(refreshes, 1);
  env.service().script("POST", "/v1/tidy", Reply::error(422, "too_long"));
  (void)run_tidy("hello");
  // Still 1: the failed tidy didn't ask for a refresh.
  EXPECT_EQ(refreshes, 1);
}
