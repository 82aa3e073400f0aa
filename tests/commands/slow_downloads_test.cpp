// Downloads wait without holding the command pool: with four model
// downloads trickling in from a slow hub on this machine, the history, the
// model selection and the model list still answer, and the downloads answer
// once cancelled. The program's real set-up and dispatcher; the hub is a
// loopback server named through HF_ENDPOINT.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <httplib.h>

#include "commands/running_program.hpp"
#include "support/temp_dir.hpp"

using namespace velto;
using namespace std::chrono_literals;
using test::outcome_text;

namespace {

// A model hub that announces a 100 MiB file and then sends it a kilobyte at
// a time, as long as it runs.
class SlowHub {
 public:
  SlowHub() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~SlowHub() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Files whose content is being sent.
  int streaming() const { return streaming_; }
  std::set<std::string> paths() const {
    std::lock_guard<std::mutex> lk(mu_);
    return paths_;
  }

 private:
  static constexpr std::uint64_t kSize = 100ull << 20;

  void serve(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      paths_.insert(req.path);
    }
    res.set_header("X-Repo-Commit", std::string(40, '0'));
    res.set_header("ETag", "\"" + std::string(64, 'a') + "\"");
    const std::string range = req.get_header_value("Range");
    if (range == "bytes=0-0") {
      res.status = 206;
      res.set_header("Content-Range", "bytes 0-0/" + std::to_string(kSize));
      res.set_content("x", "application/octet-stream");
      return;
    }
    res.status = 206;
    res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
      ++streaming_;
      const std::string piece(1024, 'x');
      while (!stopping_ && sink.is_writable()) {
        if (!sink.write(piece.data(), piece.size())) break;
        std::this_thread::sleep_for(100ms);
      }
      --streaming_;
      return false;
    });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> streaming_{0};
  mutable std::mutex mu_;
  std::set<std::string> paths_;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

}  // namespace

TEST(SlowDownloads, OtherCommandsAnswerWhileFourDownloadsRun) {
  test::TempDir home("commands-downloads");
  SlowHub hub;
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
  ASSERT_TRUE(eventually([&] { return hub.streaming() >= 4; }, 60s)) << "streams: " << hub.streaming();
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
