// Post-processing of a transcription: the prompt helpers, the checks before
// a request, the three request paths against a loopback provider, and the
// 60-second limit on a virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "actions/post_process.hpp"
#include "support/http_peer.hpp"
#include "logging/log.hpp"

using namespace velto::actions;
using velto::PostProcessApiFormat;
using velto::log::Capture;
using velto::log::Level;
using velto::settings::AppSettings;
using velto::settings::PostProcessProvider;
using velto::test::Peer;
using namespace std::chrono_literals;

namespace {

TEST(PromptHelpers, Variables) {
  const KnownCorrections corrections{{"teh", "the"}, {"recieve", "receive"}};
  // Words are trimmed, blank ones dropped and the rest joined, so " A ", "", "  ", "B" gives two
  // entries. With nothing to list, both variables turn into the same fixed text instead of leaving
  // a gap in the prompt. ${output} is left alone here, since the transcription is put in later.
  // The literal before "B" is split because B is a hex digit and would otherwise be read into the
  // escape.
  struct Case {
    std::string prompt;
    std::vector<std::string> words;
    KnownCorrections corrections;
    std::string out;
  } cases[] = {
      {"Words: ${custom_words}", {" A ", "", "  ", "B"}, {}, "Words: A\xE3\x80\x81" "B"},
      {"Words: ${custom_words}", {}, {}, "Words: \xEF\xBC\x88\xE7\x84\xA1\xEF\xBC\x89"},
      {"${custom_words}|${custom_words}", {"x"}, {}, "x|x"},
      {"Fix:\n${known_corrections}", {}, corrections, "Fix:\nteh \xE2\x86\x92 the\nrecieve \xE2\x86\x92 receive"},
      {"Fix: ${known_corrections}", {}, {}, "Fix: \xEF\xBC\x88\xE7\x84\xA1\xEF\xBC\x89"},
      {"Plain ${output}", {"x"}, corrections, "Plain ${output}"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_prompt_variables(c.prompt, c.words, c.corrections), c.out) << c.prompt;
  // The system prompt is the template without ${output} and without the blanks around it, because
  // in that mode the transcription travels in a message of its own.
  EXPECT_EQ(system_prompt_from_template("  Clean this up:\n${output}\n  "), "Clean this up:");
}

TEST(PromptHelpers, ThinkBlocksAndInvisibleCharacters) {
  // A block is removed only when it opens the text, whitespace before it aside, and it ends at the
  // first closing tag: in the second row "b</think>c" remains. An unclosed tag or one further in
  // may be part of the dictated text, so it stays. Whitespace after the block is kept, as the "\n"
  // of the first row shows.
  struct Case {
    std::string in, out;
  } think[] = {
      {"<think>reasoning</think>\nDone", "\nDone"},
      {"  \n<think>a</think>b</think>c", "b</think>c"},
      {"<think>never closed", "<think>never closed"},
      {"  Done <think>x</think>", "  Done <think>x</think>"},
      {"<think></think>", ""},
  };
  for (const auto& c : think) EXPECT_EQ(strip_think_block(c.in), c.out) << c.in;
  // Three neighbouring code points and the byte order mark are dropped, while the very next code
  // point, e2 80 8e, stays: the match is by exact character and not by range.
  EXPECT_EQ(strip_invisible_chars("Hi\xE2\x80\x8B there\xE2\x80\x8C\xE2\x80\x8D\xEF\xBB\xBF \xE2\x80\x8E!"),
            "Hi there \xE2\x80\x8E!");
  // Blank text counts as no answer. Other text is returned with its outer spaces, so this is a
  // test for content and not a trim.
  EXPECT_EQ(non_empty_or_fallback(" \n "), std::nullopt);
  EXPECT_EQ(non_empty_or_fallback(" x "), std::optional<std::string>(" x "));
}

// The label is copied from the member after the argument has been moved into it; reading `id`
// there would give a moved-from string. With label and id equal, a log line that quotes the
// provider reads the same from either.
PostProcessProvider provider(std::string id, std::string base, bool structured = false,
                             PostProcessApiFormat f = PostProcessApiFormat::Openai) {
  PostProcessProvider p;
  p.id = std::move(id);
  p.label = p.id;
  p.base_url = std::move(base);
  p.supports_structured_output = structured;
  p.api_format = f;
  return p;
}

// A configuration that passes every check: provider, model, key and selected prompt are all there
// and refer to each other by id. Tests for failures start from this and break one link.
AppSettings configured(const PostProcessProvider& p, const std::string& prompt = "Fix: ${output}") {
  AppSettings s;
  s.post_process_provider_id = p.id;
  s.post_process_providers = {p};
  s.post_process_models[p.id] = "m";
  s.post_process_api_keys[p.id] = "k";
  s.post_process_prompts = {{"p1", "Fix", prompt}};
  s.post_process_selected_prompt_id = "p1";
  return s;
}

// The settings are captured by value, so changing the caller's object later has no effect on the
// run. The cloud tidy and the learned corrections stay unset, and a test that needs them fills
// them in.
PostProcessDeps deps_for(AppSettings s, std::shared_ptr<velto::utils::Clock> clock = velto::utils::real_clock_ptr()) {
  PostProcessDeps d;
  d.settings = [s] { return s; };
  d.clock = std::move(clock);
  return d;
}

std::string chat_reply(const std::string& content_json) {
  return R"({"choices":[{"message":{"content":)" + content_json + R"(},"finish_reason":"stop"}]})";
}

TEST(PostProcess, NotRequestedReadsNothing) {
  PostProcessDeps d;
  // Reading the settings fails the test, which proves that an unrequested run returns before it
  // touches them.
  d.settings = []() -> AppSettings { ADD_FAILURE() << "settings read"; return {}; };
  auto out = post_process_timeout(d, "hello", false, {});
  EXPECT_EQ(out.final_text, "hello");
  EXPECT_FALSE(out.post_processed_text || out.post_process_prompt || out.ai_failed);
}

TEST(PostProcess, BlankTranscriptionIsSkippedAndMisconfigurationFails) {
  Peer peer;
  const auto p = provider("custom", peer.base());
  // Nothing was said, so there is nothing to process: the run is skipped without being reported as
  // a failure, unlike the cases below.
  EXPECT_FALSE(post_process_timeout(deps_for(configured(p)), "   ", true, {}).ai_failed);

  // Each change breaks one thing in a working configuration. A model of " " counts as missing. The
  // id "quibquibquib" is not in the provider list either, yet it gets its own message, because it
  // selects the cloud tidy, which deps_for leaves unset.
  struct Case {
    std::string name;
    std::function<void(AppSettings&)> change;
    std::string log;
  } cases[] = {
      {"no provider", [](AppSettings& s) { s.post_process_provider_id = "gone"; },
       "Post-processing enabled but no provider is selected"},
      {"no model", [](AppSettings& s) { s.post_process_models["custom"] = " "; },
       "Post-processing skipped because provider 'custom' has no model configured"},
      {"no prompt", [](AppSettings& s) { s.post_process_selected_prompt_id.reset(); },
       "Post-processing skipped because no prompt is selected"},
      {"deleted prompt", [](AppSettings& s) { s.post_process_selected_prompt_id = "p9"; },
       "Post-processing skipped because prompt 'p9' was not found"},
      {"blank prompt", [](AppSettings& s) { s.post_process_prompts[0].prompt = " \n"; },
       "Post-processing skipped because the selected prompt is empty"},
      {"cloud tidy unavailable", [](AppSettings& s) { s.post_process_provider_id = "quibquibquib"; },
       "Post-processing skipped because the cloud tidy service is not available"},
  };
  for (const auto& c : cases) {
    // A new capture and a new copy of the settings for each row keep an earlier row's message or
    // change from satisfying this one.
    Capture cap;
    AppSettings s = configured(p);
    c.change(s);
    auto out = post_process_timeout(deps_for(s), "hello", true, {});
    EXPECT_TRUE(out.ai_failed) << c.name;
    EXPECT_EQ(out.final_text, "hello") << c.name;
    EXPECT_TRUE(cap.contains(Level::Debug, c.log)) << c.name;
  }
  // Counted once after all rows: neither the blank text nor any of the broken configurations led
  // to a request.
  EXPECT_EQ(peer.count(), 0u);
}

TEST(PostProcess, SingleMessageMode) {
  Peer peer;
  peer.then_status(200, chat_reply(R"("<think>r</think>\nDone\u200b")"));
  // The slash at the end of the base must not double in the target, which is checked below as
  // "/openai/v1/chat/completions".
  const auto p = provider("groq", peer.base() + "/openai/v1/");
  auto out = post_process_timeout(deps_for(configured(p)), "hello", true, {});
  EXPECT_EQ(out.final_text, "\nDone");
  EXPECT_EQ(out.post_processed_text, std::optional<std::string>("\nDone"));
  // The reported prompt is the template with its variable, not the text that was sent.
  EXPECT_EQ(out.post_process_prompt, std::optional<std::string>("Fix: ${output}"));
  EXPECT_FALSE(out.ai_failed);
  auto req = peer.requests().at(0);
  EXPECT_EQ(req.target, "/openai/v1/chat/completions");
  EXPECT_EQ(req.body, R"({"model":"m","messages":[{"role":"user","content":"Fix: hello"}],"stream":false})");

  // A prompt without the variable is sent alone.
  peer.then_status(200, chat_reply(R"("x")"));
  (void)post_process_timeout(deps_for(configured(p, "Say hi")), "hello", true, {});
  EXPECT_EQ(peer.requests().at(1).body, R"({"model":"m","messages":[{"role":"user","content":"Say hi"}],"stream":false})");
}

TEST(PostProcess, StructuredModeAndItsFallback) {
  Peer peer;
  // Replies are served in this order. The first two runs take one each, and the third run takes
  // both the 400 and the plain reply after it. The structured content is a JSON object inside a
  // JSON string, hence the double escaping.
  peer.then_status(200, chat_reply(R"("{\"transcription\":\"Hi\u200b there\"}")"));
  peer.then_status(200, chat_reply(R"("{\"transcription\":5}")"));
  peer.then_status(400, "schema not supported");
  peer.then_status(200, chat_reply(R"("Plain")"));
  const auto p = provider("openai", peer.base(), true);
  const auto s = configured(p, "Clean: ${output}");
  EXPECT_EQ(post_process_timeout(deps_for(s), "hi there", true, {}).final_text, "Hi there");
  auto req = peer.requests().at(0);
  // The template "Clean: ${output}" is split: what remains of it becomes the system message, and
  // the bare transcription becomes the user message.
  EXPECT_NE(req.body.find(R"("messages":[{"role":"system","content":"Clean:"},{"role":"user","content":"hi there"}])"),
            std::string::npos);
  EXPECT_NE(req.body.find(R"("json_schema":{"name":"transcription_output","strict":true,"schema":{"additionalProperties":false,)"),
            std::string::npos);
  // A member of the wrong type: the raw reply is used.
  EXPECT_EQ(post_process_timeout(deps_for(s), "hi there", true, {}).final_text, R"({"transcription":5})");
  // A rejected structured request falls back to one single-message request.
  Capture cap;
  auto out = post_process_timeout(deps_for(s), "hi there", true, {});
  EXPECT_EQ(out.final_text, "Plain");
  // Two runs with one request and one run with two make four, so the fallback is tried once. The
  // assertion also guards the index 3 below.
  ASSERT_EQ(peer.count(), 4u);
  EXPECT_EQ(peer.requests()[3].body, R"({"model":"m","messages":[{"role":"user","content":"Clean: hi there"}],"stream":false})");
  EXPECT_TRUE(cap.contains(Level::Warn, "Structured output failed for provider 'openai': API request failed with status 400 "
                                        "Bad Request. Falling back to legacy mode."));
  // The provider's reply body could quote the user's text back, so it must stay out of the records
  // up to Info; the warning above carries just the status.
  for (const auto& r : cap.records())
    if (r.level <= Level::Info) {
      EXPECT_EQ(r.message.find("schema not supported"), std::string::npos) << r.message;
    }
}

TEST(PostProcess, MessagesFormatAndFailures) {
  Peer peer;
  // One reply per run: a normal end, an answer cut at the token limit, and one with nothing but
  // whitespace.
  peer.then_status(200, R"({"content":[{"type":"text","text":"Polished"}],"stop_reason":"end_turn"})");
  peer.then_status(200, R"({"content":[{"type":"text","text":"cut"}],"stop_reason":"max_tokens"})");
  peer.then_status(200, R"({"content":[{"type":"text","text":"  \n"}]})");
  // Both slashes at the end of the base are dropped, giving "/v1/messages".
  const auto p = provider("anthropic", peer.base() + "/v1//", false, PostProcessApiFormat::Anthropic);
  auto ok = post_process_timeout(deps_for(configured(p)), "hello", true, {});
  EXPECT_EQ(ok.final_text, "Polished");
  EXPECT_EQ(peer.requests().at(0).target, "/v1/messages");
  EXPECT_EQ(peer.requests().at(0).body, R"({"model":"m","max_tokens":4096,"messages":[{"role":"user","content":"Fix: hello"}]})");
  Capture cap;
  // The status is 200 and there is text, but half a transcription would lose words unnoticed. The
  // stop reason "max_tokens" therefore turns the reply into a failure, and the original text is
  // kept.
  auto cut = post_process_timeout(deps_for(configured(p)), "hello", true, {});
  EXPECT_EQ(cut.final_text, "hello");
  EXPECT_TRUE(cut.ai_failed);
  EXPECT_TRUE(cap.contains(Level::Error, "LLM post-processing failed for provider 'anthropic': Response was truncated at "
                                         "the 4096 token limit. Falling back to original transcription."));
  auto blank = post_process_timeout(deps_for(configured(p)), "hello", true, {});
  EXPECT_TRUE(blank.ai_failed);
  EXPECT_EQ(blank.final_text, "hello");
  // The processed text is left unset rather than blank, so a caller can tell that there is no
  // result to use.
  EXPECT_FALSE(blank.post_processed_text);
  EXPECT_TRUE(cap.contains(Level::Warn, "Post-processing returned an empty response. Falling back to original transcription."));
}

TEST(PostProcess, SlowProviderHitsTheLimitAndTheRequestIsDropped) {
  Peer peer;
  peer.then_stall();
  auto clock = std::make_shared<velto::utils::VirtualClock>();
  Capture cap;
  // The run blocks until it has an answer or reaches its limit, so it needs a thread of its own
  // while this one moves the clock.
  auto pending = std::async(std::launch::async, [&] {
    return post_process_timeout(deps_for(configured(provider("custom", peer.base())), clock), "hello", true, {});
  });
  // The request must be in flight before the clock moves. Time advanced earlier might pass before
  // the limit starts to count, and 59 + 1 seconds would then fall short of 60.
  ASSERT_TRUE(peer.wait_stalled(1));
  // At 59 virtual seconds the run must still be waiting, and one more second reaches the limit.
  // The 200 ms and 10 s are real time: the first gives a premature end a chance to show, the
  // second bounds the wait if the limit does not fire.
  clock->advance(59s);
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  clock->advance(1s);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto out = pending.get();
  EXPECT_TRUE(out.ai_failed);
  EXPECT_EQ(out.final_text, "hello");
  EXPECT_TRUE(cap.contains(Level::Warn, "Post-processing timed out after 60s; pasting the original transcription"));
  peer.release();
}

TEST(PostProcess, AnAbandonedRunDropsItsRequestAtOnce) {
  Peer peer;
  peer.then_stall();
  // Written here and read on the other thread through the predicate, so it has to be atomic.
  std::atomic<bool> wanted{true};
  auto pending = std::async(std::launch::async, [&] {
    return post_process_timeout(deps_for(configured(provider("custom", peer.base()))), "hello", true, {},
                                [&] { return wanted.load(); });
  });
  ASSERT_TRUE(peer.wait_stalled(1));
  // While the text is still wanted the run keeps waiting. This one uses the real clock, so an end
  // within the next 2 seconds can only come from the predicate and not from the 60-second limit.
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  wanted = false;
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  auto out = pending.get();
  EXPECT_EQ(out.final_text, "hello");
  EXPECT_FALSE(out.post_processed_text);
  peer.release();
}

// Answers at once with a recognisable prefix and keeps the corrections it was given, so a test can
// check both directions of the interface without a network.
struct FakeTidy final : CloudTidy {
  PostProcessResult tidy(const AppSettings&, const std::string& text, const KnownCorrections& corrections,
                         const FocusedApp&, const velto::platform::http::CancelToken&) override {
    seen = corrections;
    return PostProcessResult::processed("Tidy " + text);
  }
  KnownCorrections seen;
};

TEST(PostProcess, CloudTidyGoesThroughItsInterfaceWithTheLearnedCorrections) {
  AppSettings s = configured(provider("custom", "https://x"));
  s.post_process_provider_id = "quibquibquib";
  auto d = deps_for(s);
  // The test keeps its own pointer beside the one in the dependencies, because it reads `seen`
  // after the run.
  auto tidy = std::make_shared<FakeTidy>();
  d.cloud_tidy = tidy;
  d.known_corrections = [] { return KnownCorrections{{"teh", "the"}}; };
  EXPECT_EQ(post_process_timeout(d, "hello", true, {}).final_text, "Tidy hello");
  EXPECT_EQ(tidy->seen, (KnownCorrections{{"teh", "the"}}));
}

}  // namespace
