// Dictations with post-processing on the product's own provider: the real
// dictation (with recording fakes for the microphone, the engine and the
// paste), the program's outlets for post-processing and the notice it leaves
// behind, and the loopback cloud service.
#include <gtest/gtest.h>

#include "actions/forwarding_outlets.hpp"
#include "cloud_env.hpp"
#include "dictation/fakes.hpp"
#include "lib/outlets.hpp"
#include "quib_cloud/call.hpp"

using namespace velto;
using namespace velto::actions;
using namespace velto::actions::testing;
using test::Reply;

namespace {

// The fakes' outlets, except post-processing and the pending cloud notice,
// which are the program's.
class ProgramPostProcessing final : public ForwardingOutlets {
 public:
  ProgramPostProcessing(std::shared_ptr<Outlets> inner, platform::shell::AppHandle app)
      : ForwardingOutlets(std::move(inner)), app_(std::move(app)) {}
  // Runs the program's own post-processing, with dependencies built from the app handle on each
  // call, so the text goes to the cloud provider chosen in the settings instead of to the fake's
  // canned step.
  PostProcessOutput post_process(const std::string& text, bool requested, const FocusedApp& app) override {
    return post_process_timeout(app::post_process_deps(app_), text, requested, app);
  }
  std::optional<actions::NoticeCode> take_pending_ai_notice() override { return quib_cloud::take_pending_notice(); }

 private:
  platform::shell::AppHandle app_;
};

// Drives one whole dictation: the first toggle starts it, the second ends it, and the wait for
// "locked" keeps the second from arriving too early. It returns void because the ASSERT macros
// need that; a failed wait leaves only this helper, and the caller's checks still run.
void dictate_with_post_processing(World& w) {
  w.start();
  w.toggle("transcribe_with_post_process");
  ASSERT_TRUE(eventually([&] { return w.phases("locked") == 1; }));
  w.toggle("transcribe_with_post_process");
  ASSERT_TRUE(eventually([&] { return w.completes() == 1; }, std::chrono::seconds(60)));
}

}  // namespace

TEST(CloudTidiedDictation, Outcomes) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: the service's own tidy; "down": stopped
    bool down;
    // The text expected in the paste. When the tidy fails this is the raw transcript: a 422
    // "too_long" still pastes "hello world", with a notice beside it.
    std::string delivered;
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases = {
      {"tidied", std::nullopt, false, "Hello world.", std::nullopt},
      {"too long", Reply::error(422, "too_long"), false, "hello world", "notice:PostProcessFailed"},
      {"incomplete", Reply::error(422, "incomplete"), false, "hello world", "notice:AiIncomplete"},
      {"service down", std::nullopt, true, "hello world", "notice:AiUnavailable"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so a scripted reply or a stopped service does not carry over to
    // the next one.
    test::CloudEnv env;
    env.register_device();
    settings::update([](settings::AppSettings& s) {
      s.post_process_provider_id = "quibquibquib";
      s.custom_words = {"Velto"};
      s.format_by_app = false;
      s.selected_language = "auto";
      s.app_language = "en";
    });
    if (c.reply) env.service().script("POST", "/v1/tidy", *c.reply);
    // Stopped after the device is registered, so this case is a registered device whose service is
    // gone.
    if (c.down) env.service().stop();
    World w(std::string("cloud-") + c.name);
    // The wrapper must be in place before the dictation starts. Pastes and history still land in
    // w.out, which the checks below read.
    w.outlets = std::make_shared<ProgramPostProcessing>(w.out, env.app());
    dictate_with_post_processing(w);
    EXPECT_EQ(w.out->pasted_texts(), std::vector<std::string>{c.delivered}) << c.name;
    if (!c.down) {
      const auto sent = env.service().exchanges("POST", "/v1/tidy");
      ASSERT_EQ(sent.size(), 1u) << c.name;
      // Compared as one string, so key order and spacing count too. "Velto" comes from
      // custom_words above.
      EXPECT_EQ(sent[0].body,
                R"({"corrections":[],"format_version":1,"language":"en","text":"hello world","words":["Velto"]})")
          << c.name;
    }
    const auto notices = w.j.with_prefix("notice:");
    if (c.notice) {
      EXPECT_EQ(notices, std::vector<std::string>{*c.notice}) << c.name;
      // The warning follows the paste.
      const auto lines = w.j.lines();
      // If "paste" is absent, the first find gives end() and the comparison fails as well.
      EXPECT_LT(std::find(lines.begin(), lines.end(), "paste"), std::find(lines.begin(), lines.end(), *c.notice))
          << c.name;
    } else {
      EXPECT_TRUE(notices.empty()) << c.name;
      // Fatal, because the next line indexes the first entry.
      ASSERT_EQ(w.out->history.size(), 1u);
      EXPECT_EQ(w.out->history[0].post_processed_text, std::optional<std::string>(c.delivered));
    }
  }
}
