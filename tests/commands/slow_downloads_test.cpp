// Downloads wait without holding the command pool: with four model
// downloads trickling in from a slow hub on this machine, the history, the
// model selection and the model list still answer, and the downloads answer
// once cancelled. The program's real set-up and dispatcher; the hub is a
// loopback server named through HF_ENDPOINT.
#include <gtest/gtest.h>

#include <future>

#include "commands/running_program.hpp"
#include "commands/slow_hub.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

using namespace velto;
using namespace std::chrono_literals;
using test::outcome_text;


TEST(SlowDownloads, OtherCommandsAnswerWhileFourDownloadsRun) {
  test::TempDir home("commands-downloads");
  test::SlowHub hub;
  test::use_test_home(home.path(), hub.base());
  test::RunningProgram program(home.path());
  ASSERT_TRUE(program.app);

  // Four catalog models that come from the hub.
  const auto listed = program.call("get_available_models");
  ASSERT_TRUE(listed) << listed.error();
  auto models = json::Value::parse(*listed);
  ASSERT_TRUE(models && models->as_array());
  std::vector<std::string> ids;
  for (const auto& m : *models->as_array()) {
    const json::Value* source = m.find("source");
    if (ids.size() < 4 && source && source->find("HuggingFace") && !*m.find("is_downloaded")->as_bool())
      ids.push_back(*m.find("id")->as_string());
  }
  ASSERT_EQ(ids.size(), 4u) << *listed;

  std::vector<std::future<platform::shell::CommandOutcome>> downloads;
  for (const auto& id : ids)
    downloads.push_back(std::async(std::launch::async, [&program, id] {
      return program.call_from("main", "download_model", R"({"modelId":")" + id + "\"}", 120s);
    }));
  ASSERT_TRUE(test::eventually([&] { return hub.streaming() >= 4; }, 60s)) << "streams: " << hub.streaming();
  for (const auto& id : ids) {
    auto info = program.call("get_model_info", R"({"modelId":")" + id + "\"}");
    ASSERT_TRUE(info) << info.error();
    EXPECT_NE(info->find("\"is_downloading\":true"), std::string::npos) << *info;
  }

  // Meanwhile the other commands answer (how fast is measured in bench/).
  struct Case {
    const char* command;
    std::string args;
    std::string reply_start;
  };
  const Case cases[] = {
      {"get_history_entries", R"({"cursor":null,"limit":10})", R"({"entries":[],"has_more":false})"},
      {"set_active_model", R"({"modelId":")" + ids[0] + "\"}", "!Model not downloaded: " + ids[0]},
      {"get_available_models", "{}", "["},
  };
  for (const auto& k : cases) {
    const auto got = outcome_text(program.call_from("main", k.command, k.args, 10s));
    EXPECT_TRUE(got.starts_with(k.reply_start)) << k.command << ": " << got;
  }
  for (auto& d : downloads) EXPECT_EQ(d.wait_for(0s), std::future_status::timeout) << "still downloading";

  // Cancelled downloads end, and their commands answer null.
  for (const auto& id : ids)
    EXPECT_EQ(outcome_text(program.call("cancel_download", R"({"modelId":")" + id + "\"}")), "null");
  for (auto& d : downloads) {
    ASSERT_EQ(d.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(outcome_text(d.get()), "null");
  }
}
