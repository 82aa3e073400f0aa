// The start-up warm-up asks the transcription manager for its compute devices
// and leaves the shared HTTP client built; its thread is owned and joined.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/warm_up.hpp"
#include "llm_client/llm_client.hpp"
#include "platform/shell/fake/fake_shell.hpp"
#include "logging/log.hpp"
#include "transcription/support.hpp"

namespace {

TEST(WarmUp, AsksTheEngineForItsDevicesAndBuildsTheHttpClient) {
  velto::test::Harness h;
  auto shell = std::make_shared<velto::platform::shell::FakeShell>();
  velto::platform::shell::AppHandle app(shell);
  app.state().manage<velto::transcription::TranscriptionManager>(h.tm);
  velto::app::warm_up_thread_body(app);
  EXPECT_GE(h.engine->list_devices_calls.load(), 1);
  EXPECT_TRUE(velto::llm_client::shared_http_client().has_value());
}

bool thread_named(const std::string& name) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) return true;
  }
  return false;
}

// The owner waits for the thread and joins it; a device probe that outlasts
// the bound leaves the thread running, with a warning, rather than holding the
// end of the run.
TEST(WarmUp, TheThreadIsJoinedOrLeftWithAWarningAfterItsBound) {
  struct Case {
    const char* name;
    bool probe_returns;
  } cases[] = {{"the probe answers", true}, {"the probe is stuck", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velto::test::Harness h;
    std::promise<void> inside, release;
    auto released = release.get_future().share();
    auto entered = std::make_shared<std::once_flag>();
    h.engine->during_list_devices = [&inside, released, entered] {
      std::call_once(*entered, [&] { inside.set_value(); });
      released.wait();
    };
    velto::log::Capture cap;
    velto::app::WarmUp owner(h.tm);
    ASSERT_TRUE(owner.started());
    ASSERT_EQ(inside.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(thread_named("warm-up"));
    if (c.probe_returns) {
      release.set_value();
      EXPECT_TRUE(owner.finish(std::chrono::seconds(10)));
      EXPECT_FALSE(thread_named("warm-up")) << "joined";
      EXPECT_FALSE(cap.contains("The warm-up thread did not end"));
    } else {
      EXPECT_FALSE(owner.finish(std::chrono::milliseconds(20)));
      EXPECT_TRUE(cap.contains(velto::log::Level::Warn, "The warm-up thread did not end within 0.0 s; it is left running"));
      release.set_value();  // the left thread ends on its own, before the harness goes
      for (int i = 0; i < 1000 && thread_named("warm-up"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(thread_named("warm-up"));
    }
  }
}

}  // namespace
