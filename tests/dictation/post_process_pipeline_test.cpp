// Dictations with post-processing through the real step and a loopback
// provider: the provider receives the transcript under the chosen prompt and
// its reply is delivered; when it fails, the transcript is delivered and the
// warning follows the paste.
#include <gtest/gtest.h>

#include "actions/post_process.hpp"
#include "fakes.hpp"
#include "support/http_peer.hpp"

using namespace velto::actions;
using namespace velto::actions::testing;
using velto::test::Peer;

namespace {

// Routes the world's post-processing through the real `post_process_timeout` call. The id "custom"
// ties everything together: the selected provider, its model and its key are all looked up by it,
// so changing it in one place breaks the set-up.
void use_provider(World& w, const std::string& base) {
  velto::settings::PostProcessProvider p;
  p.id = "custom";
  p.label = "Custom";
  p.base_url = base;
  velto::settings::AppSettings s;
  s.post_process_provider_id = "custom";
  s.post_process_providers = {p};
  s.post_process_models["custom"] = "local-model";
  s.post_process_api_keys["custom"] = "sk-local";
  // `${output}` marks where the transcript goes, so "hello world" reaches the provider as "Tidy
  // this: hello world".
  s.post_process_prompts = {{"tidy", "Tidy", "Tidy this: ${output}"}};
  s.post_process_selected_prompt_id = "tidy";
  PostProcessDeps deps;
  // The settings are captured by value, as `deps` is below, because both locals are gone by the
  // time a dictation calls the function.
  deps.settings = [s] { return s; };
  w.out->post_process_fn = [deps](const std::string& text, bool requested, const FocusedApp& app) {
    return post_process_timeout(deps, text, requested, app);
  };
}

void dictate_with_post_processing(World& w) {
  w.start();
  w.toggle("transcribe_with_post_process");
  // The second toggle ends the recording, so it must wait until the first has brought the
  // dictation to the locked phase.
  ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
  w.toggle("transcribe_with_post_process");
  ASSERT_TRUE(eventually([&] { return w.completes() == 1; }));
}

TEST(PostProcessedDictation, TheProvidersReplyIsDelivered) {
  Peer peer;
  peer.then_status(200, R"({"choices":[{"message":{"content":"Hello, world."},"finish_reason":"stop"}]})");
  World w("pp-provider");
  use_provider(w, peer.base() + "/v1");
  dictate_with_post_processing(w);
  // Fatal on purpose: the next line indexes the first request.
  ASSERT_EQ(peer.count(), 1u);
  const auto req = peer.requests()[0];
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-local");
  // The whole body is compared as one string, so field order and spacing count too.
  EXPECT_EQ(req.body,
            R"({"model":"local-model","messages":[{"role":"user","content":"Tidy this: hello world"}],"stream":false,)"
            R"("reasoning_effort":"none"})");
  EXPECT_EQ(w.out->pasted_texts(), std::vector<std::string>{"Hello, world."});
  ASSERT_EQ(w.out->history.size(), 1u);
  // History keeps the raw transcript beside the processed text, and the prompt below with its
  // placeholder unfilled.
  EXPECT_EQ(w.out->history[0].transcription_text, "hello world");
  EXPECT_EQ(w.out->history[0].post_processed_text, std::optional<std::string>("Hello, world."));
  EXPECT_EQ(w.out->history[0].post_process_prompt, std::optional<std::string>("Tidy this: ${output}"));
  EXPECT_FALSE(w.j.has("notice:PostProcessFailed"));
}

TEST(PostProcessedDictation, AFailingProviderDeliversTheTranscriptAndWarns) {
  Peer peer;
  peer.then_status(503, "overloaded");
  World w("pp-failing");
  use_provider(w, peer.base() + "/v1");
  dictate_with_post_processing(w);
  EXPECT_EQ(peer.count(), 1u);
  EXPECT_EQ(w.out->pasted_texts(), std::vector<std::string>{"hello world"});
  EXPECT_FALSE(w.out->history.at(0).post_processed_text);
  EXPECT_TRUE(w.j.has("notice:PostProcessFailed"));
  // The warning comes after the paste.
  const auto lines = w.j.lines();
  // A missing "paste" would yield `end()` and fail the comparison below. A missing notice would
  // pass it, which is why its presence is checked first.
  auto paste = std::find(lines.begin(), lines.end(), "paste");
  auto notice = std::find(lines.begin(), lines.end(), "notice:PostProcessFailed");
  EXPECT_LT(paste, notice);
}

}  // namespace
