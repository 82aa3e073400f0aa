// The whole program in its normal mode on a private desktop, with the pulse
// fixture's pipe source as the default microphone: two forwarded
// "--toggle-transcription" launches (real second processes) around flite
// speech record, transcribe with the bundled model and hand the text to
// delivery, while the main window's page receives the recording states.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/desktop_session.hpp"
#include "shell/desktop_windows.hpp"
#include "shell/dictation_home.hpp"
#include "shell/program_run.hpp"
#include "lib/outlets.hpp"
#include "platform/process/process.hpp"
#include "pulse/pulse_helpers.hpp"
#include "settings/settings.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "utils/clock.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velto;
namespace pt = velto::pulse_testing;

TEST(SpeechEndToEnd, ForwardedTogglesAroundSpeechDeliverTheTextAndThePageSeesTheRecording) {
  auto desktop = test::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  (*desktop)->apply_to_environment();
  test::TempDir home("speech-e2e");
  test::use_dictation_home(home.path());

  auto delivered = std::make_shared<std::promise<std::string>>();
  auto delivered_text = delivered->get_future();
  std::vector<std::string> failures;
  std::string page_events;

  auto deliver_here = [delivered](const platform::shell::AppHandle& app) {
    auto once = std::make_shared<std::once_flag>();
    app.state().manage(std::make_shared<app::TextDelivery>(app::TextDelivery{[delivered, once](const std::string& t) {
      std::call_once(*once, [&] { delivered->set_value(t); });
      return actions::PasteResult(false);
    }}));
  };
  const int status = test::run_program(home.path(), deliver_here, [&](const platform::shell::AppHandle&, test::MainPage& page) {
    auto forward = [&] {
      platform::process::SpawnOptions so;
      so.program = (fs::path(VELTO_BINARY_DIR) / "velto").string();
      so.args = {"--toggle-transcription"};
      so.pipe_stdin = so.pipe_stdout = so.pipe_stderr = false;
      auto c = platform::process::Child::spawn(so);
      if (!c) return false;
      auto& clock = utils::real_clock();
      auto st = c->wait_until(clock, clock.now() + 10s);
      return st && *st && (*st)->success();
    };
    auto phases = [&] { return page.call("return window.__phases ?? [];"); };
    if (!test::eventually([&] { return page.call("return !!document.querySelector('[data-route]');") == "true"; }, 60s))
      return failures.push_back("main page not ready");
    // The page's channel delivers the recording states; the test listens on
    // it as the page's views do.
    if (page.call("window.__phases = []; await window.__VELTO__.listen('recording-state-event',"
                  " e => window.__phases.push(e.payload.phase)); return true;") != "true")
      return failures.push_back("cannot listen on the main page");
    const auto speech = pt::make_speech(home.path().string(), "the quick brown fox jumps over the lazy dog", 16000);
    auto samples = speech.pipe_48k_stereo;
    // Half a second of silence after the speech; every sample is written
    // before the second toggle, so the feeder never waits on a source that
    // stopped reading.
    samples.resize(samples.size() + 48000 * 2 / 2, 0);
    const std::uint64_t all_frames = samples.size() / 2;
    pt::PipeFeeder feeder(pt::fixture_dir() + "/run/pipe", 1.0);
    if (!forward()) return failures.push_back("first forwarded toggle failed");
    if (!test::eventually([&] { return phases().find("started") != std::string::npos; }, 30s))
      return failures.push_back("no recording start reached the page: " + phases());
    feeder.feed(samples);
    if (!test::eventually([&] { return feeder.frames_written() >= all_frames; }, 30s))
      return failures.push_back("speech not fed");
    if (!forward()) return failures.push_back("second forwarded toggle failed");
    if (delivered_text.wait_for(90s) != std::future_status::ready)
      return failures.push_back("no text reached delivery; page saw " + phases());
    std::fprintf(stderr, "text delivered\n");
    feeder.stop();
    test::eventually([&] { return phases().find("stopped") != std::string::npos; }, 10s);
    page_events = phases();
    std::fprintf(stderr, "page events read\n");
  });
  std::fprintf(stderr, "event loop ended\n");
  EXPECT_EQ(status, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
  if (delivered_text.valid() && delivered_text.wait_for(0s) == std::future_status::ready) {
    const std::string text = delivered_text.get();
    int found = 0;
    for (const char* w : {"quick", "brown", "fox", "jumps", "lazy", "dog"}) found += text.find(w) != std::string::npos;
    EXPECT_GE(found, 3) << text;
  }
  EXPECT_NE(page_events.find("started"), std::string::npos) << page_events;
  EXPECT_NE(page_events.find("stopped"), std::string::npos) << page_events;
}
