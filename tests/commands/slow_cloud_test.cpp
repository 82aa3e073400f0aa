// Cloud calls wait without holding the command pool: with four sign-in
// starts waiting on a slow cloud service, the model list and the history
// still answer, and the sign-ins answer once the service does. The
// program's real set-up and dispatcher; the service is the loopback cloud
// service named through VELTO_CLOUD_URL.
#include <gtest/gtest.h>

#include <future>

#include "cloud_service/cloud_service.hpp"
#include "commands/running_program.hpp"
#include "support/temp_dir.hpp"

using namespace velto;
using namespace std::chrono_literals;
using test::outcome_text;

TEST(SlowCloud, OtherCommandsAnswerWhileFourCloudCallsWait) {
  test::TempDir home("commands-cloud");
  test::use_test_home(home.path());
  auto service = test::CloudService::start();
  ASSERT_TRUE(service);
  ::setenv("VELTO_CLOUD_URL", service->base_url().c_str(), 1);
  service->script("POST", "/v1/login/start", test::Reply::hold_head(), 4);
  test::RunningProgram program(home.path());
  ASSERT_TRUE(program.app);

  std::vector<std::future<platform::shell::CommandOutcome>> logins;
  for (int i = 0; i < 4; ++i)
    logins.push_back(std::async(std::launch::async, [&program] {
      return program.call_from("main", "quib_cloud_login", "{}", 120s);
    }));
  ASSERT_TRUE(service->wait_held(4, 60s)) << "the four sign-ins did not reach the service";

  // Meanwhile the quick commands answer (how fast is measured in bench/).
  struct Case {
    const char* command;
    const char* args;
    const char* reply_start;
  };
  const Case cases[] = {
      {"get_available_models", "{}", "["},
      {"get_history_entries", R"({"cursor":null,"limit":10})", R"({"entries":[],"has_more":false})"},
  };
  for (const auto& k : cases) {
    const auto got = outcome_text(program.call_from("main", k.command, k.args, 10s));
    EXPECT_TRUE(got.starts_with(k.reply_start)) << k.command << ": " << got;
  }
  for (auto& l : logins) EXPECT_EQ(l.wait_for(0s), std::future_status::timeout) << "still waiting on the service";

  service->release();
  for (auto& l : logins) EXPECT_EQ(l.wait_for(60s), std::future_status::ready);
  ::unsetenv("VELTO_CLOUD_URL");
}
