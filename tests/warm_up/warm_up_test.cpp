// The start-up warm-up asks the transcription manager for its compute devices
// and leaves the shared HTTP client built.
#include <gtest/gtest.h>

#include "lib/warm_up.hpp"
#include "llm_client/llm_client.hpp"
#include "platform/shell/fake/fake_shell.hpp"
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

}  // namespace
